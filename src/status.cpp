// The status file: what an operator asks first (is the peer alive, is its
// link up, what has crossed and what was dropped), in the Prometheus text
// exposition format, at the path that ORVELIN_STATUS_FILE names. stat_thread
// rewrites it once a second, atomically: the text goes into a file beside it,
// which then takes its name, so that a reader never sees half of it. Without
// the variable no file is written. A file that cannot be written is reported
// once on standard output and then left alone; the tunnel goes on.
#include "orvelin.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// The text of one status file: some forty lines of metrics with their help.
constexpr std::size_t STATUS_TEXT_MAX = 8192;
constexpr const char *STATUS_TEMPORARY_SUFFIX = ".tmp";

std::int64_t wall_clock_ns()
{
	timespec now;
	clock_gettime(CLOCK_REALTIME, &now);
	return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

void open_status_file()
{
	g.start_time_ns = wall_clock_ns();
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

// The interface's name as a label value: a backslash, a double quote and a
// line end are escaped, as the format asks.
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
	const int peer = g.peer.link.load(std::memory_order_relaxed);
	append(text, &at,
		"# HELP orvelin_peer_link The peer's link as its last status byte told: up, down, or unknown before the "
		"first.\n# TYPE orvelin_peer_link gauge\n"
		"orvelin_peer_link{interface=\"%s\",state=\"up\"} %d\n"
		"orvelin_peer_link{interface=\"%s\",state=\"down\"} %d\n"
		"orvelin_peer_link{interface=\"%s\",state=\"unknown\"} %d\n",
		label, peer == PEER_LINK_UP ? 1 : 0, label, peer == PEER_LINK_DOWN ? 1 : 0, label,
		peer == PEER_LINK_UNKNOWN ? 1 : 0);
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
	append(text, &at,
		"# HELP orvelin_dropped_total Frames and datagrams that were dropped, by reason.\n"
		"# TYPE orvelin_dropped_total counter\n"
		"orvelin_dropped_total{interface=\"%s\",reason=\"oversize\"} %lld\n"
		"orvelin_dropped_total{interface=\"%s\",reason=\"unsegmentable\"} %lld\n"
		"orvelin_dropped_total{interface=\"%s\",reason=\"unsupported_offload\"} %lld\n"
		"orvelin_dropped_total{interface=\"%s\",reason=\"worker_busy\"} %lld\n",
		label, static_cast<long long>(load(g.drops.oversize)), label,
		static_cast<long long>(load(g.drops.unsegmentable)), label,
		static_cast<long long>(load(g.drops.unsupported_offload)), label,
		static_cast<long long>(load(g.drops.worker_busy)));
	append_metric(text, &at, "orvelin_tcp_clamped_handshakes_total", "counter",
		"TCP handshakes whose MSS was lowered to fit the path.", label, load(g.path.clamped_handshakes));
	append_metric(text, &at, "orvelin_tcp_resegmented_total", "counter",
		"TCP super-frames segmented smaller to fit the path.", label, load(g.path.resegmented));
	append_metric(text, &at, "orvelin_fragmented_total", "counter",
		"Frames sent larger than the path carries in one datagram.", label, load(g.path.fragmented));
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

static bool replace_status_file(const char *text, std::size_t length)
{
	const int fd = open(g.status_temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	if (fd < 0)
		return false;
	const bool written = write_whole(fd, text, length);
	close(fd);
	return written && rename(g.status_temporary, g.status_path) == 0;
}

// Tried every second; only the first failure is told, so that a path that
// cannot be written costs one line, and one that becomes writable (its
// directory made later) is written from then on.
void write_status_file(bool local_up)
{
	static char text[STATUS_TEXT_MAX];
	static bool failure_told = false;
	if (g.status_path == nullptr)
		return;
	if (!replace_status_file(text, format_status(text, local_up))) {
		unlink(g.status_temporary);
		if (!failure_told)
			puts("unable to write status file");
		failure_told = true;
	}
}
