// The status: what an operator asks first (is the peer alive, is its link
// up, what has crossed and what was lost where). stat_thread reports it once
// a second: a line on standard output when the peer goes silent and when it
// is heard again, the drops that the kernel's sockets count collected, and
// the status file, in the Prometheus text exposition format, at the path
// that ORVELIN_STATUS_FILE names. The file is rewritten atomically: the text
// goes into a new file beside it, which then takes its name, so that a
// reader never sees half of it. Without the variable no file is written. A
// file that cannot be written is reported once on standard output and then
// left alone; the tunnel goes on.
#include "orvelin.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <linux/sock_diag.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// The text of one status file: some sixty lines of metrics with their help.
constexpr std::size_t STATUS_TEXT_MAX = 16384;
// The new file's name beside the status file: its name and six characters
// that mkostemp chooses.
constexpr const char *STATUS_TEMPORARY_SUFFIX = ".XXXXXX";

// A label value (the interface's name, a tunnel end): a backslash, a double
// quote and a line end are escaped, as the format asks.
static void escape_label(const char *name, char *out, std::size_t room)
{
	std::size_t at = 0;
	for (const char *c = name; *c != '\0' && at + 3 < room; ++c) {
		if (*c == '\\' || *c == '"' || *c == '\n') {
			out[at++] = '\\';
			out[at++] = *c == '\n' ? 'n' : *c;
		} else {
			out[at++] = *c;
		}
	}
	out[at] = '\0';
}

// The tunnel's two ends as label values, "address:port" ("[address]:port"
// over IPv6): the local one as the kernel bound it once connected (the
// address that routing chose when laddr was not given), the peer's as given.
constexpr std::size_t ENDPOINT_TEXT_MAX = 2 * (INET6_ADDRSTRLEN + IF_NAMESIZE + 16);
static char local_end[ENDPOINT_TEXT_MAX];
static char peer_end[ENDPOINT_TEXT_MAX];

std::int64_t wall_clock_ns()
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

std::int64_t monotonic_ns()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

static void endpoint_label(const tunnel_address &address, char *out, std::size_t room)
{
	const bool v6 = address.any.sa_family == AF_INET6;
	const unsigned port = ntohs(v6 ? address.v6.sin6_port : address.v4.sin_port);
	char text[ENDPOINT_TEXT_MAX / 2];
	snprintf(text, sizeof text, v6 ? "[%s]:%u" : "%s:%u", address_text(address), port);
	escape_label(text, out, room);
}

static void name_tunnel_ends()
{
	tunnel_address local = g.local_addr;
	socklen_t length = sizeof local.v6;
	if (getsockname(g.udp_sock, &local.any, &length) != 0)
		local = g.local_addr;
	endpoint_label(local, local_end, sizeof local_end);
	endpoint_label(g.remote_addr, peer_end, sizeof peer_end);
}

void open_status_file()
{
	g.start_time_ns = wall_clock_ns();
	name_tunnel_ends();
	g.peer.link.store(PEER_LINK_UNKNOWN, std::memory_order_relaxed);
	const char *path = getenv("ORVELIN_STATUS_FILE");
	if (path == nullptr || *path == '\0')
		return;
	const std::size_t length = strlen(path);
	g.status_path = static_cast<char *>(allocate(length + 1));
	memcpy(g.status_path, path, length + 1);
	g.status_temporary = static_cast<char *>(allocate(length + strlen(STATUS_TEMPORARY_SUFFIX) + 1));
	memcpy(g.status_temporary, path, length);
	memcpy(g.status_temporary + length, STATUS_TEMPORARY_SUFFIX, strlen(STATUS_TEMPORARY_SUFFIX) + 1);
}

// Appends to text what printf would write, as far as it fits.
[[gnu::format(printf, 3, 4)]] static void append(char *text, std::size_t *at, const char *format, ...)
{
	va_list arguments;
	va_start(arguments, format);
	const int written = vsnprintf(text + *at, STATUS_TEXT_MAX - *at, format, arguments);
	va_end(arguments);
	if (written > 0)
		*at = *at + static_cast<std::size_t>(written) < STATUS_TEXT_MAX ? *at + static_cast<std::size_t>(written)
										: STATUS_TEXT_MAX - 1;
}

static void append_metric(char *text, std::size_t *at, const char *name, const char *type, const char *help,
	const char *label, std::int64_t value)
{
	append(text, at, "# HELP %s %s\n# TYPE %s %s\n%s{interface=\"%s\"} %lld\n", name, help, name, type, name, label,
		static_cast<long long>(value));
}

static double seconds_of(std::int64_t ns)
{
	return static_cast<double>(ns) / 1e9;
}

static std::int64_t load(const std::atomic<std::int64_t> &counter)
{
	return counter.load(std::memory_order_relaxed);
}

// A peer sends its link status every second: one not heard for three of
// them is silent.
constexpr std::int64_t PEER_SILENT_AFTER_NS = 3'000'000'000;
constexpr std::int64_t ONE_SECOND_NS = 1'000'000'000;

// The silence is timed on the monotonic clock, so that a step of the wall
// clock (a time service that sets it at boot) neither makes a live peer
// silent nor keeps a dead one from being so: each second, a new wall-clock
// stamp of the last datagram is noted at the monotonic time it stands for,
// its age by the wall clock taken as at most the second since the last look.
static bool peer_is_silent()
{
	const std::int64_t heard = g.peer.last_heard_ns.load(std::memory_order_relaxed);
	const std::int64_t now = monotonic_ns();
	if (heard != g.peer.heard_seen_ns) {
		std::int64_t age = wall_clock_ns() - heard;
		age = age < 0 ? 0 : age > ONE_SECOND_NS ? ONE_SECOND_NS
							: age;
		g.peer.heard_seen_ns = heard;
		g.peer.heard_at_ns = now - age;
	}
	return heard != 0 && now - g.peer.heard_at_ns > PEER_SILENT_AFTER_NS;
}

// One line when the peer goes silent and one when it is heard again, as
// stat_thread sees it once a second: an operator's alert on the journal
// needs no status file.
static void watch_peer()
{
	const bool silent = peer_is_silent();
	if (silent && !g.peer.silent)
		tell_operator("peer silent");
	else if (!silent && g.peer.silent)
		tell_operator("peer heard again");
	g.peer.silent = silent;
}

// What the kernel dropped before a worker could take it. A packet socket's
// PACKET_STATISTICS counts the frames that its receive queue had no room for
// since the last time it was asked (the asking resets it), so stat_thread
// alone asks, and adds them up. The tunnel socket's drops (SO_MEMINFO, its
// receive buffer full, chiefly) count from its opening.
static void collect_socket_drops()
{
	for (int i = 0; i < g.worker_count; ++i) {
		tpacket_stats stats = {};
		socklen_t length = sizeof stats;
		if (getsockopt(g.workers[i].raw_sock, SOL_PACKET, PACKET_STATISTICS, &stats, &length) == 0)
			g.drops.interface_receive_full.fetch_add(stats.tp_drops, std::memory_order_relaxed);
	}
	std::uint32_t memory[SK_MEMINFO_VARS] = {};
	socklen_t length = sizeof memory;
	if (getsockopt(g.udp_sock, SOL_SOCKET, SO_MEMINFO, memory, &length) == 0
		&& length > SK_MEMINFO_DROPS * sizeof memory[0])
		g.drops.tunnel_receive_full.store(memory[SK_MEMINFO_DROPS], std::memory_order_relaxed);
}

// The reasons of orvelin_dropped_total, in the order the file lists them:
// one line adds a reason.
struct drop_reason {
	const char *label;
	std::atomic<std::int64_t> drop_counters::*counter;
};
constexpr drop_reason DROP_REASONS[] = {
	{"oversize", &drop_counters::oversize},
	{"unsegmentable", &drop_counters::unsegmentable},
	{"unsupported_offload", &drop_counters::unsupported_offload},
	{"interface_receive_full", &drop_counters::interface_receive_full},
	{"tunnel_receive_full", &drop_counters::tunnel_receive_full},
	{"tunnel_send_failed", &drop_counters::tunnel_send_failed},
	{"interface_send_failed", &drop_counters::interface_send_failed},
	{"worker_busy", &drop_counters::worker_busy},
};

static void append_drops(char *text, std::size_t *at, const char *label)
{
	append(text, at,
		"# HELP orvelin_dropped_total Frames and datagrams that were lost on the way, by reason.\n"
		"# TYPE orvelin_dropped_total counter\n");
	for (const drop_reason &reason : DROP_REASONS)
		append(text, at, "orvelin_dropped_total{interface=\"%s\",reason=\"%s\"} %lld\n", label, reason.label,
			static_cast<long long>(load(g.drops.*reason.counter)));
}

// The peer's link in one of four states, exactly one of them 1: silent
// (heard once, not for some seconds) before what its last status byte told
// (up or down), unknown before the first.
static void append_peer_link(char *text, std::size_t *at, const char *label)
{
	const int told = g.peer.link.load(std::memory_order_relaxed);
	const bool silent = g.peer.silent;
	append(text, at,
		"# HELP orvelin_peer_link The peer's link: silent when it has not been heard for 3 s, else as its last "
		"status byte told: up, down, or unknown before the first.\n# TYPE orvelin_peer_link gauge\n"
		"orvelin_peer_link{interface=\"%s\",state=\"up\"} %d\n"
		"orvelin_peer_link{interface=\"%s\",state=\"down\"} %d\n"
		"orvelin_peer_link{interface=\"%s\",state=\"silent\"} %d\n"
		"orvelin_peer_link{interface=\"%s\",state=\"unknown\"} %d\n",
		label, !silent && told == PEER_LINK_UP ? 1 : 0, label, !silent && told == PEER_LINK_DOWN ? 1 : 0, label,
		silent ? 1 : 0, label, !silent && told == PEER_LINK_UNKNOWN ? 1 : 0);
	append(text, at,
		"# HELP orvelin_peer_reported_link The peer's link as its last status byte told, silent or not: up, down, "
		"or unknown before the first.\n# TYPE orvelin_peer_reported_link gauge\n"
		"orvelin_peer_reported_link{interface=\"%s\",state=\"up\"} %d\n"
		"orvelin_peer_reported_link{interface=\"%s\",state=\"down\"} %d\n"
		"orvelin_peer_reported_link{interface=\"%s\",state=\"unknown\"} %d\n",
		label, told == PEER_LINK_UP ? 1 : 0, label, told == PEER_LINK_DOWN ? 1 : 0, label,
		told == PEER_LINK_UNKNOWN ? 1 : 0);
}

// The path as TCP is fitted to it: its MTU, and the MSS that handshakes of
// untagged IPv4 inside are lowered to (the MTU less the tunnel's IP and UDP
// headers, the frame's link, IPv4 and TCP headers; see clamp_mss), 0 when
// the clamp is off or the MTU not known.
constexpr std::size_t PLAIN_TCP_HEADERS = 14 + 20 + 20;

static void append_path(char *text, std::size_t *at, const char *label)
{
	const std::size_t mtu = g.path_mtu.load(std::memory_order_relaxed);
	const std::size_t fits = current_path().unfragmented_frame_max;
	const std::size_t mss = g.clamp_mss && fits > PLAIN_TCP_HEADERS ? fits - PLAIN_TCP_HEADERS : 0;
	append(text, at,
		"# HELP orvelin_tunnel_info The tunnel's local end as bound and its peer, address:port.\n"
		"# TYPE orvelin_tunnel_info gauge\n"
		"orvelin_tunnel_info{interface=\"%s\",local=\"%s\",peer=\"%s\"} 1\n",
		label, local_end, peer_end);
	append_metric(text, at, "orvelin_path_mtu_bytes", "gauge",
		"The path MTU of the tunnel socket, as the kernel knows it now; 0 before it is known.", label,
		static_cast<std::int64_t>(mtu));
	append_metric(text, at, "orvelin_tcp_clamp_mss_bytes", "gauge",
		"The MSS that TCP handshakes of untagged IPv4 are lowered to; 0 with ORVELIN_CLAMP_MSS=off.", label,
		static_cast<std::int64_t>(mss));
}

static std::size_t format_status(char *text, bool local_up)
{
	char label[2 * IFACE_NAME_MAX + 1];
	escape_label(g.iface_name, label, sizeof label);
	std::size_t at = 0;
	append(text, &at,
		"# HELP orvelin_start_time_seconds When the process started, in seconds since the epoch.\n"
		"# TYPE orvelin_start_time_seconds gauge\norvelin_start_time_seconds{interface=\"%s\"} %.3f\n",
		label, seconds_of(g.start_time_ns));
	append_metric(text, &at, "orvelin_local_link_up", "gauge",
		"Whether the interface is up and running (1) or not (0).", label, local_up ? 1 : 0);
	append_metric(text, &at, "orvelin_workers", "gauge", "Workers that share the flows, each with two threads.", label,
		g.worker_count);
	append_peer_link(text, &at, label);
	append(text, &at,
		"# HELP orvelin_peer_last_heard_timestamp_seconds When the last datagram of any kind came from the peer, "
		"in seconds since the epoch; 0 before the first.\n"
		"# TYPE orvelin_peer_last_heard_timestamp_seconds gauge\n"
		"orvelin_peer_last_heard_timestamp_seconds{interface=\"%s\"} %.3f\n",
		label, seconds_of(g.peer.last_heard_ns.load(std::memory_order_relaxed)));
	const traffic_counters &c = g.counters;
	append_metric(text, &at, "orvelin_received_packets_total", "counter",
		"Frames taken from the interface and sent into the tunnel (as datagrams).", label, load(c.received_packets));
	append_metric(text, &at, "orvelin_received_bytes_total", "counter",
		"Bytes of the frames taken from the interface and sent into the tunnel.", label, load(c.received_bytes));
	append_metric(text, &at, "orvelin_sent_packets_total", "counter",
		"Datagrams taken from the tunnel and handed to the interface.", label, load(c.sent_packets));
	append_metric(text, &at, "orvelin_sent_bytes_total", "counter",
		"Bytes of the datagrams taken from the tunnel and handed to the interface.", label, load(c.sent_bytes));
	append_drops(text, &at, label);
	append_path(text, &at, label);
	append_metric(text, &at, "orvelin_tcp_clamped_handshakes_total", "counter",
		"TCP handshakes whose MSS was lowered to fit the path.", label, load(g.path.clamped_handshakes));
	append_metric(text, &at, "orvelin_tcp_resegmented_total", "counter",
		"TCP super-frames segmented smaller to fit the path.", label, load(g.path.resegmented));
	append_metric(text, &at, "orvelin_fragmented_total", "counter",
		"Frames sent larger than the path carries in one datagram.", label, load(g.path.fragmented));
	append_metric(text, &at, "orvelin_path_black_holes_total", "counter",
		"Times the path was found to lose full-sized datagrams without an ICMP error.", label,
		load(g.path.black_holes));
	append_metric(text, &at, "orvelin_udp_super_frames_refused_total", "counter",
		"UDP super-frames that the interface refused, after which datagrams from the tunnel go onto it one by one.",
		label, load(g.refused_udp_super_frames));
	return at;
}

static bool write_whole(int fd, const char *text, std::size_t length)
{
	while (length > 0) {
		const ssize_t written = write(fd, text, length);
		if (written <= 0)
			return false;
		text += written;
		length -= static_cast<std::size_t>(written);
	}
	return true;
}

// The new file is made under a name that nobody could have foreseen, and
// only if nothing has that name (mkostemp's O_EXCL): in a directory that
// others may write to, a link planted there is never followed, and no file
// but the process's own is ever written or renamed. mkostemp gives it mode
// 0600; every user may read the status.
static bool replace_status_file(const char *text, std::size_t length)
{
	const std::size_t suffix_at = strlen(g.status_path);
	memcpy(g.status_temporary + suffix_at, STATUS_TEMPORARY_SUFFIX, strlen(STATUS_TEMPORARY_SUFFIX) + 1);
	const int fd = mkostemp(g.status_temporary, O_CLOEXEC);
	if (fd < 0)
		return false;
	const bool written = fchmod(fd, 0644) == 0 && write_whole(fd, text, length);
	close(fd);
	if (written && rename(g.status_temporary, g.status_path) == 0)
		return true;
	unlink(g.status_temporary);
	return false;
}

// Tried every second; only the first failure is told, so that a path that
// cannot be written costs one line, and one that becomes writable (its
// directory made later) is written from then on.
static void write_status_file(bool local_up)
{
	static char text[STATUS_TEXT_MAX];
	static bool failure_told = false;
	if (g.status_path == nullptr)
		return;
	if (!replace_status_file(text, format_status(text, local_up))) {
		if (!failure_told)
			tell_operator("unable to write status file");
		failure_told = true;
	}
}

void report_status(bool local_up)
{
	watch_peer();
	collect_socket_drops();
	write_status_file(local_up);
}
