// Links: the tunnel's UDP socket over IPv4 or IPv6 (bound to the local
// port, connected to the peer) and the workers' packet sockets on the
// interface (all protocols, promiscuous, aux data on), and what the two
// links allow the forwarders (current_path, current_merge_limits). All are
// set up on the main thread; at run time the tunnel socket alone changes:
// fragments allowed for one send (allow_fragments), and connected again to
// a learned peer port (learn_peer_port).
#include "orvelin.h"

#include <arpa/inet.h>
#include <linux/filter.h>
#include <linux/if_ether.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Ports follow strtol's rules and are never refused: the value is kept
// whole for the progress lines, its low 16 bits go into the address.
static int read_port(const char *text)
{
	return static_cast<int>(strtol(text, nullptr, 10));
}

static in_port_t port_bits(int port)
{
	return htons(static_cast<std::uint16_t>(port & 0xffff));
}

// The sockets' buffers, as the kernel counts them (ss shows them as rb and
// tb). A full frame costs 2,304 bytes of receive buffer on a veth or a TAP,
// so the kernel's default of 208 KiB holds about 90 of them, and a burst
// from a fast sender overruns it while a worker is busy with the frames
// before. 8 MiB holds some 3,600: a whole TCP send window of Linux's default
// maximum (4 MiB of segments) at full size. The tunnel socket's send buffer
// holds what waits in the interface's queue and its driver, UDP GSO sends of up to
// 64 KiB among them.
constexpr int RECEIVE_BUFFER = 8 << 20;
constexpr int SEND_BUFFER = 8 << 20;
// The tunnel socket takes in what all of the peer's workers send, in bursts
// from several threads at once, and one thread drains it: with several
// workers, bursts of 8 parallel TCP streams overran 8 MiB (a third of the
// super-frames dropped in a burst), and 32 MiB holds them.
constexpr int TUNNEL_RECEIVE_BUFFER = 32 << 20;

// Raises one buffer of a socket to size bytes; setsockopt is given half,
// since the kernel doubles the value for its own bookkeeping. The forcing
// option needs CAP_NET_ADMIN; without it the plain one is cut to
// net.core.rmem_max or wmem_max. A buffer that is already as large is left
// alone, and a refusal is no failure: the socket keeps what it has. But a
// smaller buffer loses bursts, so when what is named buffer ends up
// smaller, one line tells what it got, what was wanted and the setting
// that would give it (the limit is of half, as setsockopt is given).
static void raise_buffer(int sock, int forcing_option, int option, int size, const char *what)
{
	int current = 0;
	socklen_t length = sizeof current;
	if (getsockopt(sock, SOL_SOCKET, option, &current, &length) == 0 && current >= size)
		return;
	const int half = size / 2;
	if (setsockopt(sock, SOL_SOCKET, forcing_option, &half, sizeof half) < 0)
		setsockopt(sock, SOL_SOCKET, option, &half, sizeof half);
	length = sizeof current;
	if (what != nullptr && getsockopt(sock, SOL_SOCKET, option, &current, &length) == 0 && current < size)
		printf("%s %d KiB, wanted %d KiB: raise net.core.%s to %d\n", what, current >> 10, size >> 10,
			option == SO_RCVBUF ? "rmem_max" : "wmem_max", half);
}

// TCP is fitted to the tunnel's path (see path_fit) unless the environment
// says ORVELIN_CLAMP_MSS=off.
static bool clamp_mss_wanted(const char *setting)
{
	return setting == nullptr || strcmp(setting, "off") != 0;
}

// ORVELIN_PATH_MTU, the path MTU in bytes that the operator knows, fixes
// the budget: a whole number from PATH_MTU_MIN (IPv4; 1280 for IPv6, the
// least it guarantees and the kernel takes) to PATH_MTU_MAX. Any other
// value is no setting at all (0): the kernel's path MTU is taken.
constexpr long PATH_MTU_MIN = 576;
constexpr long PATH_MTU_MAX = 65535;

static std::uint32_t path_mtu_wanted(const char *setting, bool ipv6)
{
	if (setting == nullptr || *setting == '\0')
		return 0;
	char *end;
	const long mtu = strtol(setting, &end, 10);
	const long least = ipv6 ? static_cast<long>(BLACK_HOLE_PATH_MTU) : PATH_MTU_MIN;
	return *end == '\0' && mtu >= least && mtu <= PATH_MTU_MAX ? static_cast<std::uint32_t>(mtu) : 0;
}

// An IPv6 address's scope, after its "%": an interface index in decimal, or
// else an interface name, of an interface in this host's network namespace.
// 0 when it names none.
static std::uint32_t read_scope(const char *text)
{
	if (text[0] == '\0' || strspn(text, "0123456789") != strlen(text))
		return if_nametoindex(text);
	errno = 0;
	const unsigned long index = strtoul(text, nullptr, 10);
	char name[IF_NAMESIZE];
	if (errno != 0 || index > UINT32_MAX || if_indextoname(static_cast<unsigned>(index), name) == nullptr)
		return 0;
	return static_cast<std::uint32_t>(index);
}

// The text of an IPv6 address, with a scope ("fe80::1%lan0") or without,
// into address; false when it is none.
static bool read_ipv6_address(const char *text, sockaddr_in6 *address)
{
	const char *percent = strchr(text, '%');
	const std::size_t length = percent == nullptr ? strlen(text) : static_cast<std::size_t>(percent - text);
	char plain[INET6_ADDRSTRLEN];
	if (length >= sizeof plain)
		return false;
	memcpy(plain, text, length);
	plain[length] = '\0';
	if (inet_pton(AF_INET6, plain, &address->sin6_addr) != 1)
		return false;
	if (percent != nullptr) {
		address->sin6_scope_id = read_scope(percent + 1);
		if (address->sin6_scope_id == 0)
			return false;
	}
	return true;
}

// An address argument into address, with the port's low 16 bits: every form
// that inet_aton takes is IPv4 (the dotted forms of one to four numbers,
// decimal, octal or hexadecimal), read as it always was; a text it refuses
// is IPv6 when inet_pton takes it. False for anything else, and for a
// family other than want's (0: either).
static bool read_address(const char *text, int port, sa_family_t want, tunnel_address *address)
{
	memset(address, 0, sizeof *address);
	if (want != AF_INET6 && inet_aton(text, &address->v4.sin_addr) != 0) {
		address->v4.sin_family = AF_INET;
		address->v4.sin_port = port_bits(port);
		address->length = sizeof address->v4;
		return true;
	}
	// An IPv4 form is never taken as IPv6, not even to match the family.
	in_addr ignored;
	if (want == AF_INET || inet_aton(text, &ignored) != 0 || !read_ipv6_address(text, &address->v6))
		return false;
	address->v6.sin6_family = AF_INET6;
	address->v6.sin6_port = port_bits(port);
	address->length = sizeof address->v6;
	return true;
}

// The any-address of the peer's family, for a bind without laddr: 0.0.0.0
// or ::.
static void any_address(sa_family_t family, int port, tunnel_address *address)
{
	memset(address, 0, sizeof *address);
	address->any.sa_family = family;
	if (family == AF_INET6) {
		address->v6.sin6_port = port_bits(port);
		address->v6.sin6_addr = in6addr_any;
		address->length = sizeof address->v6;
	} else {
		address->v4.sin_port = port_bits(port);
		address->v4.sin_addr.s_addr = htonl(INADDR_ANY);
		address->length = sizeof address->v4;
	}
}

static bool is_ipv6()
{
	return g.remote_addr.any.sa_family == AF_INET6;
}

// An address in its usual text form for the progress lines: dotted for
// IPv4, as it always was, and inet_ntop's form for IPv6, its scope after a
// "%" (the interface's name, or its index when it has none). The text lives
// until the next call.
const char *address_text(const tunnel_address &address)
{
	if (address.any.sa_family != AF_INET6)
		return inet_ntoa(address.v4.sin_addr);
	static char text[INET6_ADDRSTRLEN + 1 + IF_NAMESIZE + 10];
	inet_ntop(AF_INET6, &address.v6.sin6_addr, text, INET6_ADDRSTRLEN);
	if (address.v6.sin6_scope_id != 0) {
		char name[IF_NAMESIZE];
		const std::size_t end = strlen(text);
		if (if_indextoname(address.v6.sin6_scope_id, name) != nullptr)
			snprintf(text + end, sizeof text - end, "%%%s", name);
		else
			snprintf(text + end, sizeof text - end, "%%%u", address.v6.sin6_scope_id);
	}
	return text;
}

// The tunnel socket of the peer's family. An IPv6 one takes IPv6 alone
// (IPV6_V6ONLY), so that no IPv4-mapped address is ever bound, connected
// or heard from.
static int open_tunnel_socket()
{
	const int family = is_ipv6() ? AF_INET6 : AF_INET;
	const int sock = socket(family, SOCK_DGRAM, IPPROTO_UDP);
	if (sock >= 0 && family == AF_INET6) {
		const int on = 1;
		setsockopt(sock, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
	}
	return sock;
}

// Every datagram that fits the path is sent whole or not at all: over IPv4
// with the don't-fragment bit, those of UDP GSO sends too (which the
// kernel's default leaves without it), so that a router further on with a
// narrower link answers with "fragmentation needed" and the path MTU is
// learned; over IPv6, where routers never fragment and answer "packet too
// big" in any case, without fragmenting at the source. The few that do not
// fit are sent in fragments one by one (see send_datagram), the socket
// switched for that one send: over IPv4 without the don't-fragment bit at
// all (IP_PMTUDISC_DONT), so that one which the kernel's path MTU still
// takes whole but the budget does not (ORVELIN_PATH_MTU, a black hole) is
// fragmented by the narrow hop, as a router does for a datagram without
// it.
void allow_fragments(bool allowed)
{
	if (is_ipv6()) {
		const int mode = allowed ? IPV6_PMTUDISC_WANT : IPV6_PMTUDISC_DO;
		setsockopt(g.udp_sock, IPPROTO_IPV6, IPV6_MTU_DISCOVER, &mode, sizeof mode);
	} else {
		const int mode = allowed ? IP_PMTUDISC_DONT : IP_PMTUDISC_DO;
		setsockopt(g.udp_sock, IPPROTO_IP, IP_MTU_DISCOVER, &mode, sizeof mode);
	}
}

// With ORVELIN_PEER_PORT=learn the tunnel's datagrams go to the port that
// the peer's own come from, at the configured address: a peer behind a NAT
// router reaches this end from whatever port the router gave it. Any other
// value, or none, keeps the configured port alone.
static bool learn_peer_port_wanted(const char *setting)
{
	return setting != nullptr && strcmp(setting, "learn") == 0;
}

// Where the tunnel socket is connected now: the configured address and
// port, or the port learned since. Only stat_thread changes it, after
// start-up, and it alone sends the status byte.
static tunnel_address peer_now;

// The connected socket takes in only what comes from the port it is
// connected to; to hear of another, a second socket is bound to the same
// local address and port (both with SO_REUSEADDR, which UDP needs for
// that). The kernel hands a datagram to the socket that matches it best:
// the connected one when it comes from the peer's current port, this one
// when it comes from anywhere else.
static void share_local_port(int sock)
{
	const int on = 1;
	if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) < 0)
		err("failed to bind socket");
}

static int open_watch_socket()
{
	const int sock = open_tunnel_socket();
	if (sock < 0)
		err("unable to udp open socket");
	share_local_port(sock);
	if (bind(sock, &g.local_addr.any, g.local_addr.length) < 0)
		err("failed to bind socket");
	return sock;
}

// The IP and UDP headers in front of every datagram: 20 and 8 bytes over
// IPv4, 40 and 8 over IPv6.
constexpr std::size_t IPV4_DATAGRAM_OVERHEAD = 28;
constexpr std::size_t IPV6_DATAGRAM_OVERHEAD = 48;

static std::size_t datagram_overhead()
{
	return is_ipv6() ? IPV6_DATAGRAM_OVERHEAD : IPV4_DATAGRAM_OVERHEAD;
}

static std::size_t datagram_payload_max()
{
	return is_ipv6() ? UDP6_PAYLOAD_MAX : UDP_PAYLOAD_MAX;
}

void open_tunnel_link(int argc, char **argv)
{
	g.lport = read_port(argv[2]);
	g.rport = read_port(argv[4]);

	if (!read_address(argv[3], g.rport, 0, &g.remote_addr))
		err("bad raddr address");
	if (argc == 5)
		any_address(g.remote_addr.any.sa_family, g.lport, &g.local_addr);
	else if (!read_address(argv[5], g.lport, g.remote_addr.any.sa_family, &g.local_addr))
		err("bad laddr address");

	g.udp_sock = open_tunnel_socket();
	if (g.udp_sock < 0)
		err("unable to udp open socket");
	const bool learning = learn_peer_port_wanted(getenv("ORVELIN_PEER_PORT"));
	if (learning)
		share_local_port(g.udp_sock);
	if (bind(g.udp_sock, &g.local_addr.any, g.local_addr.length) < 0)
		err("failed to bind socket");
	printf("binded to local port %s %i.\n", address_text(g.local_addr), g.lport);

	if (connect(g.udp_sock, &g.remote_addr.any, g.remote_addr.length) < 0)
		err("failed to connect socket");
	peer_now = g.remote_addr;
	g.watch_sock = learning ? open_watch_socket() : -1;
	// Datagrams that arrive back to back may then come as one GRO buffer; a
	// kernel without UDP GRO hands them over one by one, as before.
	const int on = 1;
	setsockopt(g.udp_sock, SOL_UDP, UDP_GRO, &on, sizeof on);
	raise_buffer(g.udp_sock, SO_RCVBUFFORCE, SO_RCVBUF, TUNNEL_RECEIVE_BUFFER, "tunnel receive buffer");
	raise_buffer(g.udp_sock, SO_SNDBUFFORCE, SO_SNDBUF, SEND_BUFFER, "tunnel send buffer");
	allow_fragments(false);
	g.clamp_mss = clamp_mss_wanted(getenv("ORVELIN_CLAMP_MSS"));
	g.path_mtu_fixed = path_mtu_wanted(getenv("ORVELIN_PATH_MTU"), is_ipv6());
	g.tunnel_overhead = datagram_overhead();
	g.tunnel_payload_max = datagram_payload_max();
	read_path_mtu();
	printf("will send to %s %i.\n", address_text(g.remote_addr), g.rport);
}

// What fits the tunnel's path now, less the IP and UDP headers of the
// tunnel socket's family (fixed from start-up on).
path_fit current_path()
{
	const std::size_t mtu = g.path_mtu.load(std::memory_order_relaxed);
	const std::size_t overhead = g.tunnel_overhead;
	return {mtu > overhead ? mtu - overhead : 0, g.clamp_mss, g.tunnel_payload_max, overhead};
}

// What may be merged into one super-frame for the interface: within the
// limits that stat_thread last read, and nothing at all when a packet
// socket could take the kernel's own segments of it back in.
merge_limits current_merge_limits()
{
	if (!g.echo_filtered)
		return {0, 0, 0};
	const std::uint32_t gso_max_size = g.limits.gso_max_size.load(std::memory_order_relaxed);
	// The kernel segments in software a super-frame that reaches the limit.
	return {g.limits.mtu.load(std::memory_order_relaxed), gso_max_size > 0 ? gso_max_size - 1u : 0u,
		g.limits.gso_max_segs.load(std::memory_order_relaxed),
		g.udp_super_frames.load(std::memory_order_relaxed) != UDP_SUPER_FRAMES_REFUSED};
}

// The link-status byte to the peer, as an explicit destination (the port
// learned, if any). A byte that cannot be sent is simply followed by the
// next one.
void send_status_byte(std::uint8_t status)
{
	sendto(g.udp_sock, &status, sizeof status, 0, &peer_now.any, peer_now.length);
}

static in_port_t port_of(const tunnel_address &address)
{
	return address.any.sa_family == AF_INET6 ? address.v6.sin6_port : address.v4.sin_port;
}

// Whether a datagram came from the configured address (and, for a scoped
// IPv6 address, over its interface), whatever its port.
static bool from_peer_address(const tunnel_address &from)
{
	const tunnel_address &peer = g.remote_addr;
	if (from.any.sa_family != peer.any.sa_family)
		return false;
	if (!is_ipv6())
		return from.v4.sin_addr.s_addr == peer.v4.sin_addr.s_addr;
	return memcmp(&from.v6.sin6_addr, &peer.v6.sin6_addr, sizeof peer.v6.sin6_addr) == 0
		&& (peer.v6.sin6_scope_id == 0 || from.v6.sin6_scope_id == peer.v6.sin6_scope_id);
}

// Datagrams that the watch socket takes in per second at most; the rest
// wait for the next second, or the kernel drops them once its buffer is
// full.
constexpr int WATCHED_DATAGRAMS_MAX = 64;

// What arrived on the watch socket since the last look (stat_thread's, once
// a second): the last datagram from the peer's address that came from
// another port than the current one moves the tunnel socket there, with a
// connect, so that the raw threads' sends, the fragmenting ones and the
// receives follow it at once. The datagrams themselves are dropped; from
// any other address they are only drained. A connect that fails (no route
// to the peer just then) leaves the socket where it was.
// The tunnel socket connected to another port while the forwarders send
// and receive on it, which the kernel orders with its own lock. Made as a
// plain system call: ThreadSanitizer takes a connect for the making of a
// new descriptor, and every receive waiting on it for a race with that.
static int connect_again(const tunnel_address &address)
{
	return static_cast<int>(syscall(SYS_connect, g.udp_sock, &address.any, address.length));
}

void learn_peer_port()
{
	if (g.watch_sock < 0)
		return;
	in_port_t port = port_of(peer_now);
	for (int i = 0; i < WATCHED_DATAGRAMS_MAX; ++i) {
		tunnel_address from;
		memset(&from, 0, sizeof from);
		socklen_t length = sizeof from.v6;
		std::uint8_t ignored;
		if (recvfrom(g.watch_sock, &ignored, sizeof ignored, MSG_DONTWAIT | MSG_TRUNC, &from.any, &length) < 0)
			break;
		if (from_peer_address(from))
			port = port_of(from);
	}
	if (port == port_of(peer_now))
		return;
	tunnel_address moved = peer_now;
	if (is_ipv6())
		moved.v6.sin6_port = port;
	else
		moved.v4.sin_port = port;
	if (connect_again(moved) < 0)
		return;
	peer_now = moved;
	printf("will send to %s %i.\n", address_text(peer_now), ntohs(port));
}

// How long a black hole, once found, keeps the path MTU down: as long as
// the kernel keeps a path MTU that ICMP taught it (net.ipv4.route.mtu_expires,
// ten minutes). Then full-sized datagrams are tried again.
constexpr std::int64_t BLACK_HOLE_HOLD_NS = 600'000'000'000;

static bool in_black_hole()
{
	const std::int64_t found = g.black_hole_ns.load(std::memory_order_relaxed);
	return found != 0 && monotonic_ns() - found < BLACK_HOLE_HOLD_NS;
}

// The path MTU that the tunnel is fitted to: ORVELIN_PATH_MTU where it is
// set; else the connected tunnel socket's as the kernel knows it (the
// route's or the device's at first, then what ICMP "fragmentation needed"
// or ICMPv6 "packet too big" taught it), at most BLACK_HOLE_PATH_MTU while a
// black hole is held. Read again every second, and at once when a send is
// refused for its size or a black hole is found.
void read_path_mtu()
{
	if (g.path_mtu_fixed != 0) {
		g.path_mtu.store(g.path_mtu_fixed, std::memory_order_relaxed);
		return;
	}
	int mtu = 0;
	socklen_t length = sizeof mtu;
	const int got = is_ipv6() ? getsockopt(g.udp_sock, IPPROTO_IPV6, IPV6_MTU, &mtu, &length)
				  : getsockopt(g.udp_sock, IPPROTO_IP, IP_MTU, &mtu, &length);
	if (got != 0 || mtu <= 0)
		return;
	std::uint32_t fitted = static_cast<std::uint32_t>(mtu);
	if (fitted > BLACK_HOLE_PATH_MTU && in_black_hole())
		fitted = BLACK_HOLE_PATH_MTU;
	g.path_mtu.store(fitted, std::memory_order_relaxed);
}

// A raw_thread found a full-sized TCP segment sent again and again, lost
// on the way without a word: from now on, for BLACK_HOLE_HOLD_NS, the path
// is taken as BLACK_HOLE_PATH_MTU wide.
void note_black_hole()
{
	g.black_hole_ns.store(monotonic_ns(), std::memory_order_relaxed);
	g.path.black_holes.fetch_add(1, std::memory_order_relaxed);
	read_path_mtu();
}

// A super-frame that raw_sock puts onto the interface is segmented by the
// kernel itself wherever the device cannot take it whole (no TSO, more
// segments or bytes than its GSO limits, a qdisc that splits it). Those
// segments carry no owning socket, so the kernel would hand them back to
// raw_sock as outgoing frames, and they would travel back into the tunnel.
// But they keep the firewall mark of the frame they were cut from: every
// frame raw_sock sends carries this interface's mark, and a socket filter
// drops the outgoing frames that carry it. The mark is the interface index
// under a fixed prefix, so that frames that another instance put onto
// another interface and a bridge forwards here still pass. False when the
// socket refuses the mark or the filter; nothing is merged then.
constexpr std::uint32_t OWN_FRAME_MARK_PREFIX = 0x4f520000;

static std::uint32_t own_frame_mark()
{
	return OWN_FRAME_MARK_PREFIX | (static_cast<std::uint32_t>(g.iface_index) & 0xffff);
}

static bool mark_own_frames(int sock)
{
	const std::uint32_t mark = own_frame_mark();
	return setsockopt(sock, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
}

static bool filter_own_frames(int sock)
{
	const std::uint32_t mark = own_frame_mark();
	sock_filter code[] = {
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PKTTYPE)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, PACKET_OUTGOING, 0, 3),
		BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_MARK)),
		BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, mark, 0, 1),
		BPF_STMT(BPF_RET | BPF_K, 0),           // a frame of its own: not taken in
		BPF_STMT(BPF_RET | BPF_K, 0xffffffff),  // any other: taken in whole
	};
	const sock_fprog program = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
	return mark_own_frames(sock) && setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// Sends a netlink request of that type, whose header is the first thing at
// request, and takes its one answer into reply: the answer's header when
// it is of answer_type and holds at least body bytes, else none.
static const nlmsghdr *ask_netlink(void *request, std::size_t length, std::uint16_t type, std::uint16_t answer_type,
	std::size_t body, std::uint8_t *reply, std::size_t room)
{
	nlmsghdr *asked = static_cast<nlmsghdr *>(request);
	asked->nlmsg_len = static_cast<std::uint32_t>(length);
	asked->nlmsg_type = type;
	asked->nlmsg_flags = NLM_F_REQUEST;
	if (g.netlink_sock < 0 || send(g.netlink_sock, request, length, 0) < 0)
		return nullptr;
	const ssize_t received = recv(g.netlink_sock, reply, room, 0);
	const nlmsghdr *header = reinterpret_cast<const nlmsghdr *>(reply);
	if (received < 0 || !NLMSG_OK(header, static_cast<std::size_t>(received)) || header->nlmsg_type != answer_type
		|| header->nlmsg_len < NLMSG_LENGTH(body))
		return nullptr;
	return header;
}

// The interface's GSO limits and its number of transmit queues from its
// netlink link record. The IPv4 limit (Linux 6.3 on) is left out of older
// kernels' headers.
constexpr unsigned short LINK_GSO_IPV4_MAX_SIZE = 63;

static void read_gso_limits()
{
	struct {
		nlmsghdr header;
		ifinfomsg info;
	} request = {};
	request.info.ifi_family = AF_UNSPEC;
	request.info.ifi_index = g.iface_index;
	alignas(nlmsghdr) static std::uint8_t reply[32768];
	const nlmsghdr *header =
		ask_netlink(&request, sizeof request, RTM_GETLINK, RTM_NEWLINK, sizeof(ifinfomsg), reply, sizeof reply);
	if (header == nullptr)
		return;
	int left = static_cast<int>(IFLA_PAYLOAD(header));
	std::uint32_t size = 0;
	for (const rtattr *a = IFLA_RTA(static_cast<const ifinfomsg *>(NLMSG_DATA(header))); RTA_OK(a, left);
		a = RTA_NEXT(a, left)) {
		if (RTA_PAYLOAD(a) < sizeof(std::uint32_t))
			continue;
		std::uint32_t value;
		memcpy(&value, RTA_DATA(a), sizeof value);
		if (a->rta_type == IFLA_GSO_MAX_SEGS)
			g.limits.gso_max_segs.store(value, std::memory_order_relaxed);
		else if (a->rta_type == IFLA_NUM_TX_QUEUES)
			g.limits.tx_queues.store(value, std::memory_order_relaxed);
		else if ((a->rta_type == IFLA_GSO_MAX_SIZE || a->rta_type == LINK_GSO_IPV4_MAX_SIZE)
			&& (size == 0 || value < size))
			size = value;
	}
	if (size != 0)
		g.limits.gso_max_size.store(size, std::memory_order_relaxed);
}

// The kernel's defaults, kept where the interface cannot be asked.
constexpr std::uint32_t DEFAULT_GSO_MAX_SIZE = 65536;
constexpr std::uint32_t DEFAULT_GSO_MAX_SEGS = 65535;

void read_link_limits()
{
	ifreq request;
	memset(&request, 0, sizeof request);
	memcpy(request.ifr_name, g.iface_name, strlen(g.iface_name) + 1);
	if (ioctl(g.workers[0].raw_sock, SIOCGIFMTU, &request) == 0 && request.ifr_mtu > 0)
		g.limits.mtu.store(static_cast<std::uint32_t>(request.ifr_mtu), std::memory_order_relaxed);
	read_gso_limits();
}

// The interface by which the route to the peer leaves, as the kernel's
// routing table has it now, or 0 when it cannot be asked. The tunnel's own
// datagrams must not leave by the bridged interface: the packet socket would
// take every one of them in again and send it again, without end. A scoped
// IPv6 peer (a link-local one) is reached by its scope's interface alone.
static int route_to_peer_interface()
{
	if (is_ipv6() && g.remote_addr.v6.sin6_scope_id != 0)
		return static_cast<int>(g.remote_addr.v6.sin6_scope_id);
	struct {
		nlmsghdr header;
		rtmsg route;
		rtattr destination;
		std::uint8_t address[sizeof(in6_addr)];
	} request = {};
	std::size_t address_length = sizeof(in_addr);
	if (is_ipv6()) {
		address_length = sizeof(in6_addr);
		memcpy(request.address, &g.remote_addr.v6.sin6_addr, address_length);
	} else {
		memcpy(request.address, &g.remote_addr.v4.sin_addr, address_length);
	}
	request.route.rtm_family = static_cast<unsigned char>(g.remote_addr.any.sa_family);
	request.route.rtm_dst_len = static_cast<unsigned char>(8 * address_length);
	request.destination.rta_type = RTA_DST;
	request.destination.rta_len = static_cast<unsigned short>(RTA_LENGTH(address_length));
	static_assert(offsetof(decltype(request), address) == NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(0));
	static_assert(sizeof request == NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(sizeof(in6_addr)));
	alignas(nlmsghdr) std::uint8_t reply[4096];
	const nlmsghdr *header = ask_netlink(&request, NLMSG_LENGTH(sizeof(rtmsg)) + RTA_LENGTH(address_length),
		RTM_GETROUTE, RTM_NEWROUTE, sizeof(rtmsg), reply, sizeof reply);
	if (header == nullptr)
		return 0;
	int left = static_cast<int>(RTM_PAYLOAD(header));
	for (const rtattr *a = RTM_RTA(static_cast<const rtmsg *>(NLMSG_DATA(header))); RTA_OK(a, left);
		a = RTA_NEXT(a, left)) {
		if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= sizeof(int)) {
			int index;
			memcpy(&index, RTA_DATA(a), sizeof index);
			return index;
		}
	}
	return 0;
}

// A packet socket, its failure line given. It takes in nothing until it is
// bound to the interface with all protocols (g.link_addr): one opened with
// a protocol would take in every interface's frames from its start, and
// those of the gap before the bind would stay queued in it.
static int open_packet_socket()
{
	const int sock = socket(AF_PACKET, SOCK_RAW, 0);
	if (sock < 0)
		err("unable to raw open socket");
	return sock;
}

static bool bind_to_interface(int sock)
{
	return bind(sock, reinterpret_cast<const sockaddr *>(&g.link_addr), sizeof g.link_addr) == 0;
}

// What every packet socket on the interface needs beyond its binding and
// its filter, in the order of their failure lines: the aux data on, the
// vnet header on, a large receive buffer. The first tells of a buffer
// smaller than wanted; the others get the same.
static void set_packet_options(int sock, bool first)
{
	const int on = 1;
	if (setsockopt(sock, SOL_PACKET, PACKET_AUXDATA, &on, sizeof on) < 0)
		err("failed to set auxdata");
	// Every frame then comes with the kernel's offload state (how a
	// super-frame would be segmented), and every send must bring one.
	if (setsockopt(sock, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) < 0)
		err("failed to set vnet header");
	raise_buffer(sock, SO_RCVBUFFORCE, SO_RCVBUF, RECEIVE_BUFFER, first ? "interface receive buffer" : nullptr);
}

// The options, then its own frames filtered out (false when they cannot
// be).
static bool set_up_packet_socket(int sock, bool first)
{
	set_packet_options(sock, first);
	return filter_own_frames(sock);
}

void open_interface_link(const char *name)
{
	// A longer name does not fit ifr_name; cutting it could silently bind
	// another interface, so it is refused.
	const std::size_t length = strlen(name);
	if (length > IFACE_NAME_MAX)
		err("interface name too long");

	g.iface_name = static_cast<char *>(allocate(length + 1));
	memcpy(g.iface_name, name, length + 1);
	printf("opening interface %s.\n", g.iface_name);

	const int sock = open_packet_socket();
	g.workers[0].raw_sock = sock;

	ifreq request;
	memset(&request, 0, sizeof request);
	memcpy(request.ifr_name, g.iface_name, length + 1);
	if (ioctl(sock, SIOCGIFINDEX, &request) < 0)
		err("unable to get ifcidx");
	g.iface_index = request.ifr_ifindex;

	memset(&g.link_addr, 0, sizeof g.link_addr);
	g.link_addr.sll_family = AF_PACKET;
	g.link_addr.sll_protocol = htons(ETH_P_ALL);
	g.link_addr.sll_ifindex = g.iface_index;
	if (!bind_to_interface(sock))
		err("failed to bind socket");

	packet_mreq membership;
	memset(&membership, 0, sizeof membership);
	membership.mr_ifindex = g.iface_index;
	membership.mr_type = PACKET_MR_PROMISC;
	if (setsockopt(sock, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &membership, sizeof membership) < 0)
		err("failed to set promisc");

	g.echo_filtered = set_up_packet_socket(sock, true);
	g.netlink_sock = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
	if (route_to_peer_interface() == g.iface_index)
		err("interface carries the tunnel");
	g.limits.gso_max_size.store(DEFAULT_GSO_MAX_SIZE, std::memory_order_relaxed);
	g.limits.gso_max_segs.store(DEFAULT_GSO_MAX_SEGS, std::memory_order_relaxed);
	read_link_limits();
}

// The workers' packet sockets share the interface's frames by flow: all of
// them, the first one's included, join one PACKET_FANOUT group, and the
// kernel hands each frame to the member that a classic BPF program of our
// own names (PACKET_FANOUT_CBPF): the program returns a hash of the frame's
// flow, which the kernel takes modulo the member count. A flow's frames are
// then always taken in by one socket, in order. The kernel's own hash
// (PACKET_FANOUT_HASH) takes a UDP datagram's ports in, but not those of a
// fragment, which has none: a UDP flow whose large datagrams are fragmented
// would be taken in by two sockets and reorder. So the program hashes as
// many NICs' receive hashes do:
//   - TCP (IPv4 that is not a fragment; IPv6 with TCP right after the fixed
//     header), which never fragments: both addresses and both ports;
//   - any other IP packet (UDP, any fragment, ICMP, ...): both addresses
//     alone (for IPv6 not the next header either: a fragment's is 44);
//   - a frame that is not IP (ARP, a frame with a second tag, ...): both
//     link addresses.
// It is not the same both ways, nor need it be. Many UDP flows between the
// same two hosts all go to one worker. The kernel gives the group an id of
// its own, so that other instances' groups never mix with it. A frame that
// a member sends onto the interface is handed to no member: the group
// counts as its sender.
//
// The program runs on the frame as the kernel delivers it: a received
// frame's data starts at its network header, with the outer VLAN tag taken
// off, while an outgoing one's starts at its link header. So it reads the
// protocol from the frame's metadata (SKF_AD_PROTOCOL) and every field
// relative to the network header (SKF_NET_OFF) or the link header
// (SKF_LL_OFF), which are right either way. A load past the frame's end
// ends the program with 0: worker 0 then.
//
// The hash is keyed with g.flow_key and mixes every word non-linearly (xor,
// add a key word, multiply, xor-shift, and a finish of two more rounds), so
// that nobody outside can choose ports that put many flows on one worker.
// The hash stays in X between words; A loads the next.

constexpr std::size_t FANOUT_PROGRAM_MAX = 192;  // 152 are used
constexpr int FANOUT_JUMPS_MAX = 8;
constexpr std::uint32_t GOLDEN_MULTIPLIER = 0x9e3779b1;
constexpr std::uint32_t FINISH_MULTIPLIER_1 = 0x85ebca6b;
constexpr std::uint32_t FINISH_MULTIPLIER_2 = 0xc2b2ae35;
// The flags and fragment offset field of IPv4: more fragments, the offset.
constexpr std::uint32_t IPV4_FRAGMENT_BITS = 0x3fff;

enum fanout_label {
	IPV4,
	IPV6,
	FINISH,
	LABEL_COUNT
};

struct fanout_program {
	sock_filter code[FANOUT_PROGRAM_MAX];
	unsigned short length;
	unsigned short placed[LABEL_COUNT];
	// The unconditional jumps whose distance is known once their label is
	// placed: where each is, and to which label.
	unsigned short jump_at[FANOUT_JUMPS_MAX];
	fanout_label jump_to[FANOUT_JUMPS_MAX];
	int jumps;
	int words;  // words mixed so far on this path: which key word comes next
};

static std::uint32_t key_word(int index)
{
	const std::uint64_t half = index & 2 ? g.flow_key.k1 : g.flow_key.k0;
	return static_cast<std::uint32_t>(index & 1 ? half >> 32 : half);
}

static void put(fanout_program *p, std::uint16_t code, std::uint32_t k)
{
	p->code[p->length++] = BPF_STMT(code, k);
}

static void place(fanout_program *p, fanout_label label)
{
	p->placed[label] = p->length;
	p->words = 0;
}

static void go_to(fanout_program *p, fanout_label label)
{
	p->jump_at[p->jumps] = p->length;
	p->jump_to[p->jumps++] = label;
	put(p, BPF_JMP | BPF_JA, 0);
}

// To label when A meets the test with k, else on.
static void go_to_if(fanout_program *p, std::uint16_t test, std::uint32_t k, fanout_label label)
{
	p->code[p->length++] = BPF_JUMP(BPF_JMP | test | BPF_K, k, 0, 1);
	go_to(p, label);
}

// To label unless A meets the test with k.
static void go_to_unless(fanout_program *p, std::uint16_t test, std::uint32_t k, fanout_label label)
{
	p->code[p->length++] = BPF_JUMP(BPF_JMP | test | BPF_K, k, 1, 0);
	go_to(p, label);
}

// The word in A into the hash in X.
static void mix_word(fanout_program *p)
{
	put(p, BPF_ALU | BPF_XOR | BPF_X, 0);
	put(p, BPF_ALU | BPF_ADD | BPF_K, key_word(++p->words));
	put(p, BPF_ALU | BPF_MUL | BPF_K, GOLDEN_MULTIPLIER);
	put(p, BPF_MISC | BPF_TAX, 0);
	put(p, BPF_ALU | BPF_RSH | BPF_K, 16);
	put(p, BPF_ALU | BPF_XOR | BPF_X, 0);
	put(p, BPF_MISC | BPF_TAX, 0);
}

// The 32 bits at offset (SKF_NET_OFF or SKF_LL_OFF and a distance) into
// the hash.
static void mix_field(fanout_program *p, int offset)
{
	put(p, BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset));
	mix_word(p);
}

static void load_byte(fanout_program *p, int offset)
{
	put(p, BPF_LD | BPF_B | BPF_ABS, static_cast<std::uint32_t>(offset));
}

static void build_fanout_program(fanout_program *p)
{
	put(p, BPF_LDX | BPF_W | BPF_IMM, key_word(0));
	put(p, BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(SKF_AD_OFF + SKF_AD_PROTOCOL));
	go_to_if(p, BPF_JEQ, ETH_P_IP, IPV4);
	go_to_if(p, BPF_JEQ, ETH_P_IPV6, IPV6);
	// Not IP: the destination and source link addresses, 12 bytes.
	for (int at = 0; at < 12; at += 4)
		mix_field(p, SKF_LL_OFF + at);
	go_to(p, FINISH);

	place(p, IPV4);
	mix_field(p, SKF_NET_OFF + 12);  // source address
	mix_field(p, SKF_NET_OFF + 16);  // destination address
	put(p, BPF_LD | BPF_H | BPF_ABS, static_cast<std::uint32_t>(SKF_NET_OFF + 6));
	go_to_if(p, BPF_JSET, IPV4_FRAGMENT_BITS, FINISH);
	load_byte(p, SKF_NET_OFF + 9);
	go_to_unless(p, BPF_JEQ, IPPROTO_TCP, FINISH);
	// Both ports, after a header of 4 x IHL bytes: X holds the length for
	// that one load, the hash waits in M[0].
	put(p, BPF_MISC | BPF_TXA, 0);
	put(p, BPF_ST, 0);
	put(p, BPF_LDX | BPF_B | BPF_MSH, static_cast<std::uint32_t>(SKF_NET_OFF));
	put(p, BPF_LD | BPF_W | BPF_IND, static_cast<std::uint32_t>(SKF_NET_OFF));
	put(p, BPF_LDX | BPF_W | BPF_MEM, 0);
	mix_word(p);
	go_to(p, FINISH);

	place(p, IPV6);
	for (int at = 8; at < 40; at += 4)  // source and destination address
		mix_field(p, SKF_NET_OFF + at);
	load_byte(p, SKF_NET_OFF + 6);  // next header
	go_to_unless(p, BPF_JEQ, IPPROTO_TCP, FINISH);
	mix_field(p, SKF_NET_OFF + 40);  // both ports

	// Two more rounds with the last key word, so that every input bit
	// reaches the low bits, which choose the member.
	place(p, FINISH);
	put(p, BPF_MISC | BPF_TXA, 0);
	put(p, BPF_ALU | BPF_ADD | BPF_K, key_word(3));
	put(p, BPF_ALU | BPF_MUL | BPF_K, FINISH_MULTIPLIER_1);
	put(p, BPF_MISC | BPF_TAX, 0);
	put(p, BPF_ALU | BPF_RSH | BPF_K, 13);
	put(p, BPF_ALU | BPF_XOR | BPF_X, 0);
	put(p, BPF_ALU | BPF_MUL | BPF_K, FINISH_MULTIPLIER_2);
	put(p, BPF_MISC | BPF_TAX, 0);
	put(p, BPF_ALU | BPF_RSH | BPF_K, 16);
	put(p, BPF_ALU | BPF_XOR | BPF_X, 0);
	put(p, BPF_RET | BPF_A, 0);

	for (int i = 0; i < p->jumps; ++i)
		p->code[p->jump_at[i]].k = static_cast<std::uint32_t>(p->placed[p->jump_to[i]] - p->jump_at[i] - 1);
}

// The program of the group that sock is in; false when the kernel refuses
// it.
static bool set_fanout_program(int sock)
{
	fanout_program program = {};
	build_fanout_program(&program);
	const sock_fprog data = {program.length, program.code};
	return setsockopt(sock, SOL_PACKET, PACKET_FANOUT_DATA, &data, sizeof data) == 0;
}

// The first socket makes the group: the kernel picks its id.
static bool make_fanout_group(int sock, int type)
{
	const int setting = (type | PACKET_FANOUT_FLAG_UNIQUEID) << 16;
	return setsockopt(sock, SOL_PACKET, PACKET_FANOUT, &setting, sizeof setting) == 0;
}

static bool join_fanout(int sock, int type, int id)
{
	const int setting = (type << 16) | id;
	return setsockopt(sock, SOL_PACKET, PACKET_FANOUT, &setting, sizeof setting) == 0;
}

static int fanout_group_id(int sock)
{
	int setting = 0;
	socklen_t length = sizeof setting;
	if (getsockopt(sock, SOL_PACKET, PACKET_FANOUT, &setting, &length) < 0)
		return -1;
	return setting & 0xffff;
}

// A filter that takes in nothing.
static bool take_in_nothing(int sock)
{
	sock_filter code[] = {BPF_STMT(BPF_RET | BPF_K, 0)};
	const sock_fprog program = {1, code};
	return setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// A further worker's socket, in the group before it takes in anything: a
// socket bound with ETH_P_ALL takes in a copy of every frame on the
// interface, worker 0's included, until it joins the group. So a filter
// that takes in nothing is there before the bind, and its real one (the
// mark filter, or none where the mark is refused) replaces it once it is a
// member. In a program's group that costs nothing: the kernel hands every
// frame to the first member until the program is set, after the last
// socket has joined. In the kernel's hash group (the fallback), the few
// frames that the hash hands to the socket between its join and its real
// filter are dropped, never doubled. False when the socket cannot join
// (nor be given its real filter): it is closed then.
static bool add_worker_socket(int i, int type, int id)
{
	const int sock = open_packet_socket();
	if (!take_in_nothing(sock)) {
		close(sock);
		return false;
	}
	if (!bind_to_interface(sock))
		err("failed to bind socket");
	set_packet_options(sock, false);
	if (!join_fanout(sock, type, id)) {
		close(sock);
		return false;
	}
	const bool filtered = filter_own_frames(sock);
	const int none = 0;
	if (!filtered && setsockopt(sock, SOL_SOCKET, SO_DETACH_FILTER, &none, sizeof none) < 0) {
		close(sock);
		return false;
	}
	g.echo_filtered = g.echo_filtered && filtered;
	g.workers[i].raw_sock = sock;
	return true;
}

// A packet socket that only sends onto the interface: bound with no
// protocol, it is handed no frame. Its frames carry the mark of the
// interface, so that no worker's socket takes them in; without the filter
// that drops marked frames they would come back into the tunnel, so there is
// none then (-1), as there is none where the kernel refuses it.
static int open_sending_socket()
{
	if (!g.echo_filtered)
		return -1;
	const int sock = socket(AF_PACKET, SOCK_RAW, 0);
	sockaddr_ll address = g.link_addr;
	address.sll_protocol = 0;
	const int on = 1;
	if (sock >= 0 && bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0
		&& setsockopt(sock, SOL_PACKET, PACKET_VNET_HDR, &on, sizeof on) == 0 && mark_own_frames(sock))
		return sock;
	if (sock >= 0)
		close(sock);
	return -1;
}

// A kernel that refuses the program's group gets the kernel's hash group;
// one that refuses both, or the program, leaves one worker, as does a
// second socket that cannot join; a later one that cannot leaves those
// that joined.
void open_worker_sockets()
{
	g.reader_sender.sock = -1;
	if (g.worker_count == 1)
		return;
	const int first = g.workers[0].raw_sock;
	int type = PACKET_FANOUT_CBPF;
	if (!make_fanout_group(first, type)) {
		type = PACKET_FANOUT_HASH;
		if (!make_fanout_group(first, type)) {
			g.worker_count = 1;
			return;
		}
	}
	const int id = fanout_group_id(first);
	if (id < 0) {
		g.worker_count = 1;
		return;
	}
	for (int i = 1; i < g.worker_count; ++i) {
		if (!add_worker_socket(i, type, id)) {
			g.worker_count = i;
			break;
		}
	}
	if (type == PACKET_FANOUT_CBPF && !set_fanout_program(first)) {
		for (int i = 1; i < g.worker_count; ++i)
			close(g.workers[i].raw_sock);
		g.worker_count = 1;
	}
	if (g.worker_count > 1)
		g.reader_sender.sock = open_sending_socket();
}
