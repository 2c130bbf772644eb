// orvelin-floor: a measuring instrument, not a tunnel. It forwards the frames
// of one local interface to a peer over UDP with the same pattern of system
// calls as Orvelin's data path and no per-frame work in user space at all, so
// that the CPU it spends per gigabit is what the kernel alone charges for
// that pattern: the floor under any tunnel built on a packet socket and UDP.
// It runs only inside the benchmark's namespaces (bench/floor.py), between
// two copies of itself; it is not installed and shares no code with Orvelin.
//
//   orvelin-floor INTERFACE LOCAL_ADDRESS REMOTE_ADDRESS PORT [PAIRS]
//
// Each of PAIRS (1 by default) thread pairs has a UDP socket of its own,
// bound to LOCAL_ADDRESS and connected to REMOTE_ADDRESS, both at port
// PORT + its index, and two threads:
//  - interface -> WAN: one blocking recv on a packet socket bound to the
//    interface with PACKET_VNET_HDR takes a record (the virtio-net header and
//    the frame, a super-frame of up to 64 KiB as the host's TCP made it), and
//    one sendmsg puts it on the WAN with UDP_SEGMENT: the bytes cut into
//    datagrams of the WAN's largest payload, not into valid frames. With
//    several pairs, the packet sockets share the frames by the kernel's flow
//    hash (PACKET_FANOUT_HASH), so one TCP stream stays on one pair.
//  - WAN -> interface: one blocking recvmsg on the UDP socket with UDP_GRO
//    takes what one sendmsg sent (a veth hands the segmentation-offload batch
//    over whole), and one send puts the record, header and frame, on the
//    interface through a packet socket of its own that receives nothing.
// A record of more than one datagram's 65,507 bytes goes in two sendmsg
// calls. To join them, every sendmsg starts with an 8-byte prefix: the
// record's length and the offset of the bytes that follow within it. The
// receiver drops a part that does not continue what it holds (a lost
// datagram), so a broken record never reaches the interface.
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <linux/if_packet.h>
#include <linux/udp.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

constexpr int WAN_MTU = 1600;
constexpr int SEGMENT = WAN_MTU - 20 - 8;    // the WAN's largest UDP payload: 1572 bytes
constexpr int MAX_SEND = 65535 - 20 - 8;     // the most one IPv4 UDP sendmsg takes: 65,507 bytes
constexpr int RECORD_MAX = 10 + 14 + 65535;  // virtio-net header, Ethernet header, IP packet
constexpr int BUFFER = 8 << 20;              // socket buffers, as large as Orvelin's
constexpr int FANOUT_GROUP = 0x0f10;
// PACKET_FANOUT_FLAG_IGNORE_OUTGOING, newer than Debian 12's headers: a
// fanout group has a receive hook of its own, which PACKET_IGNORE_OUTGOING on
// its sockets does not reach, so without it every pair would read the frames
// that the other thread of its endpoint sends and return them to the peer.
constexpr int FANOUT_IGNORE_OUTGOING = 0x4000;

struct prefix {
	uint32_t length;  // of the whole record
	uint32_t offset;  // of the bytes after this prefix
};
constexpr int PREFIX = sizeof(prefix);

struct pair {
	int index;
	int udp;
	int packet_in;
	int packet_out;
};

struct state {
	int ifindex;
	in_addr local;
	in_addr remote;
	int port;
	std::vector<pair> pairs;
} g;

[[noreturn]] void err(const char *what)
{
	fprintf(stderr, "orvelin-floor: %s: %s\n", what, strerror(errno));
	exit(1);
}

void set_option(int sock, int level, int name, int value, const char *what)
{
	if (setsockopt(sock, level, name, &value, sizeof value) < 0)
		err(what);
}

// A packet socket on the interface with virtio-net headers. A receiving one
// takes every frame but its own sends and joins the fanout group; a sending
// one is bound with protocol 0, so it receives nothing.
int packet_socket(bool receiving)
{
	const uint16_t protocol = receiving ? htons(ETH_P_ALL) : 0;
	const int sock = socket(AF_PACKET, SOCK_RAW, protocol);
	if (sock < 0)
		err("packet socket");
	set_option(sock, SOL_PACKET, PACKET_VNET_HDR, 1, "PACKET_VNET_HDR");
	sockaddr_ll at = {};
	at.sll_family = AF_PACKET;
	at.sll_protocol = protocol;
	at.sll_ifindex = g.ifindex;
	if (bind(sock, reinterpret_cast<sockaddr *>(&at), sizeof at) < 0)
		err("bind packet socket");
	if (!receiving)
		return sock;
	set_option(sock, SOL_PACKET, PACKET_IGNORE_OUTGOING, 1, "PACKET_IGNORE_OUTGOING");
	set_option(sock, SOL_SOCKET, SO_RCVBUFFORCE, BUFFER / 2, "SO_RCVBUFFORCE");
	packet_mreq promiscuous = {};
	promiscuous.mr_ifindex = g.ifindex;
	promiscuous.mr_type = PACKET_MR_PROMISC;
	if (setsockopt(sock, SOL_PACKET, PACKET_ADD_MEMBERSHIP, &promiscuous, sizeof promiscuous) < 0)
		err("PACKET_MR_PROMISC");
	set_option(sock, SOL_PACKET, PACKET_FANOUT, FANOUT_GROUP | (PACKET_FANOUT_HASH | FANOUT_IGNORE_OUTGOING) << 16, "PACKET_FANOUT");
	return sock;
}

int udp_socket(int index)
{
	const int sock = socket(AF_INET, SOCK_DGRAM, 0);
	if (sock < 0)
		err("udp socket");
	set_option(sock, IPPROTO_UDP, UDP_GRO, 1, "UDP_GRO");
	set_option(sock, SOL_SOCKET, SO_RCVBUFFORCE, BUFFER / 2, "SO_RCVBUFFORCE");
	set_option(sock, SOL_SOCKET, SO_SNDBUFFORCE, BUFFER / 2, "SO_SNDBUFFORCE");
	sockaddr_in at = {};
	at.sin_family = AF_INET;
	at.sin_port = htons(static_cast<uint16_t>(g.port + index));
	at.sin_addr = g.local;
	if (bind(sock, reinterpret_cast<sockaddr *>(&at), sizeof at) < 0)
		err("bind udp socket");
	at.sin_addr = g.remote;
	if (connect(sock, reinterpret_cast<sockaddr *>(&at), sizeof at) < 0)
		err("connect udp socket");
	return sock;
}

// A refused datagram (the peer not yet bound) and a full queue lose what was
// sent, as a wire would; anything else is a fault of the instrument.
bool transient(int error)
{
	return error == ECONNREFUSED || error == ENOBUFS || error == EAGAIN || error == EINTR;
}

// One sendmsg of the prefix and length bytes of the record from offset: one
// datagram, or with UDP_SEGMENT a batch that the kernel cuts every SEGMENT
// bytes.
void send_part(const pair &p, char *record, uint32_t length, uint32_t offset, uint32_t bytes)
{
	prefix head = {length, offset};
	iovec parts[2] = {{&head, PREFIX}, {record + offset, bytes}};
	alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
	msghdr msg = {};
	msg.msg_iov = parts;
	msg.msg_iovlen = 2;
	if (PREFIX + bytes > SEGMENT) {
		msg.msg_control = control;
		msg.msg_controllen = sizeof control;
		cmsghdr *c = CMSG_FIRSTHDR(&msg);
		c->cmsg_level = IPPROTO_UDP;
		c->cmsg_type = UDP_SEGMENT;
		c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
		const uint16_t segment = SEGMENT;
		memcpy(CMSG_DATA(c), &segment, sizeof segment);
	}
	if (sendmsg(p.udp, &msg, 0) < 0 && !transient(errno))
		err("sendmsg");
}

void interface_to_wan(pair p)
{
	static thread_local char record[RECORD_MAX];
	for (;;) {
		// MSG_TRUNC: the frame's whole length, so that one larger than the
		// buffer is dropped, not sent cut short.
		const ssize_t got = recv(p.packet_in, record, sizeof record, MSG_TRUNC);
		if (got < 0) {
			if (transient(errno))
				continue;
			err("recv packet socket");
		}
		if (got > static_cast<ssize_t>(sizeof record))
			continue;
		const auto length = static_cast<uint32_t>(got);
		const uint32_t first = length + PREFIX <= MAX_SEND ? length : MAX_SEND - PREFIX;
		send_part(p, record, length, 0, first);
		if (first < length)
			send_part(p, record, length, first, length - first);
	}
}

void wan_to_interface(pair p)
{
	static thread_local char record[RECORD_MAX + MAX_SEND];
	uint32_t held = 0;
	for (;;) {
		prefix head = {};
		iovec parts[2] = {{&head, PREFIX}, {record + held, sizeof record - held}};
		msghdr msg = {};
		msg.msg_iov = parts;
		msg.msg_iovlen = 2;
		const ssize_t got = recvmsg(p.udp, &msg, 0);
		if (got < 0) {
			if (transient(errno))
				continue;
			err("recvmsg udp socket");
		}
		if (got < PREFIX || head.length > RECORD_MAX || (msg.msg_flags & MSG_TRUNC)) {
			held = 0;
			continue;
		}
		const auto bytes = static_cast<uint32_t>(got - PREFIX);
		if (head.offset != held) {
			// A lost part: start again at a record's first part, or drop.
			held = 0;
			if (head.offset != 0)
				continue;
			memmove(record, parts[1].iov_base, bytes);
		}
		held += bytes;
		if (held < head.length)
			continue;
		if (held == head.length && send(p.packet_out, record, held, 0) < 0 && !transient(errno))
			err("send packet socket");
		held = 0;
	}
}

void start(void (*body)(pair), const pair &p, const char *name)
{
	std::thread thread(body, p);
	char label[16];
	snprintf(label, sizeof label, "%s%d", name, p.index);
	pthread_setname_np(thread.native_handle(), label);
	thread.detach();
}

}  // namespace

int main(int argc, char **argv)
{
	if (argc < 5 || argc > 6) {
		fprintf(stderr, "usage: orvelin-floor INTERFACE LOCAL_ADDRESS REMOTE_ADDRESS PORT [PAIRS]\n");
		return 2;
	}
	g.ifindex = static_cast<int>(if_nametoindex(argv[1]));
	if (g.ifindex == 0)
		err(argv[1]);
	if (inet_pton(AF_INET, argv[2], &g.local) != 1 || inet_pton(AF_INET, argv[3], &g.remote) != 1) {
		fprintf(stderr, "orvelin-floor: addresses must be IPv4\n");
		return 2;
	}
	g.port = atoi(argv[4]);
	const int pairs = argc == 6 ? atoi(argv[5]) : 1;
	if (g.port <= 0 || pairs < 1 || pairs > 64 || g.port + pairs > 65536) {
		fprintf(stderr, "orvelin-floor: bad port or number of pairs\n");
		return 2;
	}
	// The threads inherit a blocked SIGTERM and SIGINT; main takes them.
	sigset_t ending;
	sigemptyset(&ending);
	sigaddset(&ending, SIGTERM);
	sigaddset(&ending, SIGINT);
	pthread_sigmask(SIG_BLOCK, &ending, nullptr);
	for (int i = 0; i < pairs; i++)
		g.pairs.push_back({i, udp_socket(i), packet_socket(true), packet_socket(false)});
	for (const pair &p : g.pairs) {
		start(interface_to_wan, p, "lan2wan");
		start(wan_to_interface, p, "wan2lan");
	}
	printf("orvelin-floor: %d pair%s on %s\n", pairs, pairs > 1 ? "s" : "", argv[1]);
	fflush(stdout);
	int signal_number = 0;
	sigwait(&ending, &signal_number);
	return 0;
}
