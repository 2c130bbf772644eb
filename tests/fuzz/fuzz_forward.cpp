// The two forwarders' steps driven for real: forward_frame on a frame that
// a receive left in receive_pool's slot 0, and forward_datagrams on a train
// from the tunnel, with the pools and send_ring as init_rings makes them and
// udp_sock and raw_sock each one end of a datagram socket pair, whose other
// end the target reads. A UDP_SEGMENT control message means nothing to such
// a socket, so a train of segments arrives as one message: the target
// splits it where the segments lie.
//
// Byte 0 of the input picks the step; the rest is read field by field
// (t_input; missing bytes read as zero).
//
// 0, forward_frame. Byte 1 picks the received length (0 and 1: the vnet
//    header and frame that the input holds; 2: below a vnet header; 3: any
//    from bytes 2-4, past the receive size too), byte 5 the aux data (bit 0:
//    a packet aux data message at all, bit 1 VLAN-valid, bit 2 TPID-valid,
//    bit 3 checksum-not-ready), bytes 6-7 and 8-9 its TCI and TPID, the
//    next 10 bytes the vnet header, the rest the frame; the slot's bytes
//    past it are a filler. What must leave: nothing for a received length
//    below a vnet header or above the receive size; else the frame with
//    its tag put back (the addresses, the aux data's TPID or 802.1Q, the
//    TCI, the rest) and the vnet header's csum_start moved on with it. A
//    super-frame leaves as the segments that plan_segments and
//    write_segment_headers make of that (fuzz_segment checks those), or
//    not at all where they refuse it: trains of up to 64 whole segments in
//    order within a datagram's payload limit, all of one length but the
//    last, nothing past the frame. Any other frame leaves as one datagram
//    equal to it but for the checksum that the vnet header (or, without
//    it, the aux data) asks for, completed as t_complete_partial says,
//    and not at all above a datagram's payload limit. The received counter
//    counts what left.
// 1, forward_datagrams. Byte 1 steers (bit 0: raw_sock filters its own
//    echo, so merges are allowed; bit 1: the interface's limits at their
//    defaults, else bytes 2-3 the MTU, 4-6 the GSO size limit, 7 the GSO
//    segment limit; bit 2: a stream of TCP segments, else the rest of the
//    input is the train; bit 3: the segment size from bytes 8-9 even for a
//    stream; bit 4: a received length past the receive buffer). A stream is
//    a TCP stream's shape (t_read_tcp_shape), a count, a payload size and
//    the last one's, a mask of datagrams that are filler instead, the rest
//    the payloads. Every message that reaches raw_sock's other end must be a
//    vnet header and a frame: an all-zero header and the train's next
//    datagram, or a merged super-frame that, segmented again with its own
//    vnet header, gives back the train's next datagrams byte for byte
//    (t_resegment), within the interface's limits and only where raw_sock
//    filters its echo. Every datagram arrives once, in order, but one
//    shorter than a link header (the peer's status byte: no frame, which the
//    interface would refuse), which arrives not at all; nothing for a train
//    past the receive buffer. An unbroken stream within the default
//    limits arrives merged. The sent counter counts every datagram.
#include "fuzz_frames.h"
#include "fuzz_support.h"
#include "frame_internals.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static void fail(const char *what, std::size_t detail)
{
	fprintf(stderr, "forward: %s (%zu)\n", what, detail);
	__builtin_trap();
}

constexpr std::uint8_t FILLER = 0xe7;
constexpr std::size_t MESSAGE_MAX = UDP_SLOT_SIZE + 1;

static int udp_far = -1;
static int raw_far = -1;
static bool rings = false;
// What the sockets' buffers hold without a reader, less a margin: as root
// far more than any input sends, else inputs that could fill them are
// skipped rather than block.
static std::size_t budget;

static std::size_t open_pair(int *near, int *far)
{
	int pair[2];
	if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) < 0) {
		perror("forward: socketpair");
		abort();
	}
	int size = 64 << 20;
	if (setsockopt(pair[0], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) < 0)
		setsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
	socklen_t length = sizeof size;
	getsockopt(pair[0], SOL_SOCKET, SO_SNDBUF, &size, &length);
	*near = pair[0];
	*far = pair[1];
	return static_cast<std::size_t>(size) / 2;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
	std::jmp_buf landing;
	err_landing = &landing;
	if (setjmp(landing) == 0) {
		init_rings();
		rings = true;
	} else {
		// No io_uring here: forward_frame is driven all the same.
		fprintf(stderr, "forward: %s; forward_datagrams is not driven\n", err_message);
		g.workers[0].receive_pool.slot_count = RAW_SLOT_COUNT;
		g.workers[0].receive_pool.slot_size = RAW_SLOT_SIZE;
		g.workers[0].receive_pool.buffers = static_cast<std::uint8_t *>(calloc(1, RAW_SLOT_SIZE));
		g.workers[0].receive_pool.controls = static_cast<std::uint8_t *>(calloc(1, CONTROL_SIZE));
	}
	err_landing = nullptr;
	const std::size_t udp_room = open_pair(&g.udp_sock, &udp_far);
	const std::size_t raw_room = open_pair(&g.workers[0].raw_sock, &raw_far);
	g.workers[0].sender.sock = g.workers[0].raw_sock;
	budget = udp_room < raw_room ? udp_room : raw_room;
	return 0;
}

// What waits at a far end, message by message.
static std::vector<t_bytes> drain(int far)
{
	static std::uint8_t buffer[MESSAGE_MAX];
	std::vector<t_bytes> messages;
	for (;;) {
		const ssize_t got = recv(far, buffer, sizeof buffer, MSG_DONTWAIT | MSG_TRUNC);
		if (got < 0) {
			if (errno == EINTR)
				continue;
			if (errno != EAGAIN)
				fail("reading a far end failed", static_cast<std::size_t>(errno));
			return messages;
		}
		if (static_cast<std::size_t>(got) > UDP_SLOT_SIZE)
			fail("a message larger than any slot", static_cast<std::size_t>(got));
		messages.emplace_back(buffer, buffer + got);
	}
}

// A datagram's cost in a socket buffer, roughly, for the budget.
static std::size_t cost(std::size_t bytes)
{
	return bytes + 1024;
}

// ---------------------------------------------------------------- forward_frame

struct counts {
	std::int64_t packets;
	std::int64_t bytes;
	std::int64_t oversize;
	std::int64_t unsegmentable;
};

static counts received_counts()
{
	return {g.counters.received_packets.load(), g.counters.received_bytes.load(), g.drops.oversize.load(),
		g.drops.unsegmentable.load()};
}

static void check_counted(const counts &before, std::size_t packets, std::size_t bytes, std::int64_t oversize,
	std::int64_t unsegmentable)
{
	const counts after = received_counts();
	if (after.packets - before.packets != static_cast<std::int64_t>(packets)
		|| after.bytes - before.bytes != static_cast<std::int64_t>(bytes))
		fail("the received counter does not count what left",
			static_cast<std::size_t>(after.packets - before.packets));
	if (after.oversize - before.oversize != oversize || after.unsegmentable - before.unsegmentable != unsegmentable)
		fail("a drop miscounted", static_cast<std::size_t>(after.oversize - before.oversize));
}

// The messages at udp_sock's far end must be the segments in order, each
// message a train: whole segments, all of its first one's length but the
// last, at most 64 and a datagram's payload limit in all.
static void check_trains(const std::vector<t_bytes> &messages, const std::vector<t_bytes> &segments)
{
	std::size_t next = 0;
	for (const t_bytes &m : messages) {
		if (m.size() > UDP_PAYLOAD_MAX)
			fail("a datagram larger than UDP carries", m.size());
		std::size_t at = 0;
		std::size_t count = 0;
		do {
			if (next == segments.size())
				fail("more sent than the frame's segments", next);
			const t_bytes &s = segments[next];
			if (m.size() - at < s.size() || memcmp(m.data() + at, s.data(), s.size()) != 0)
				fail("a datagram is not the frame's next segment", next);
			if (count > 0 && segments[next - count].size() != segments[next - 1].size())
				fail("a train's segments but its last differ in length", next);
			at += s.size();
			++next;
			++count;
		} while (at < m.size());
		if (count > GSO_SEND_SEGMENTS_MAX)
			fail("a train of more segments than one send carries", count);
	}
	if (next != segments.size())
		fail("segments lost", next);
}

static void frame_case(t_input &in)
{
	const std::uint8_t how = in.byte();
	const std::size_t any = in.le16() | static_cast<std::size_t>(in.byte()) << 16;
	const std::uint8_t aux = in.byte();
	const std::uint16_t tci = static_cast<std::uint16_t>(in.le16());
	const std::uint16_t tpid = static_cast<std::uint16_t>(in.le16());
	std::uint8_t *slot = g.workers[0].receive_pool.buffers;
	std::size_t written = in.rest_size() < RAW_RECEIVE_SIZE ? in.rest_size() : RAW_RECEIVE_SIZE;
	memcpy(slot, in.rest(), written);
	memset(slot + written, FILLER, RAW_SLOT_SIZE - written);
	std::size_t received = written;
	if (how % 4 == 2)
		received = any % VNET_HDR_LEN;
	else if (how % 4 == 3)
		received = any;

	std::uint8_t *control = g.workers[0].receive_pool.controls;
	memset(control, 0, CONTROL_SIZE);
	const bool aux_data = (aux & 1) != 0;
	cmsghdr header = {CMSG_LEN(sizeof(tpacket_auxdata)), aux_data ? SOL_PACKET : SOL_SOCKET,
		aux_data ? PACKET_AUXDATA : SCM_RIGHTS};
	tpacket_auxdata data = {};
	data.tp_status = (aux & 2 ? TP_STATUS_VLAN_VALID : 0) | (aux & 4 ? TP_STATUS_VLAN_TPID_VALID : 0)
		| (aux & 8 ? TP_STATUS_CSUMNOTREADY : 0);
	data.tp_vlan_tci = tci;
	data.tp_vlan_tpid = tpid;
	memcpy(control, &header, sizeof header);
	memcpy(control + CMSG_LEN(0), &data, sizeof data);

	// What must leave, worked out before the call.
	const bool in_range = received >= VNET_HDR_LEN && received <= RAW_RECEIVE_SIZE;
	vnet_header vnet = {};
	t_bytes frame;
	std::vector<t_bytes> segments;
	bool plain_oversize = false;
	bool unsegmentable = false;
	if (in_range) {
		memcpy(&vnet, slot, sizeof vnet);
		const std::uint8_t *taken = slot + VNET_HDR_LEN;
		const std::size_t taken_length = received - VNET_HDR_LEN;
		if (aux_data && (aux & 2) && taken_length >= 12) {
			const std::uint16_t restored_tpid = aux & 4 ? tpid : 0x8100;
			frame.assign(taken, taken + 12);
			std::uint8_t tag[VLAN_TAG_LEN];
			t_put16(tag, restored_tpid);
			t_put16(tag + 2, tci);
			frame.insert(frame.end(), tag, tag + VLAN_TAG_LEN);
			frame.insert(frame.end(), taken + 12, taken + taken_length);
			const std::size_t start = vnet.csum_start + VLAN_TAG_LEN;
			vnet.csum_start = static_cast<std::uint16_t>(start > 0xffff ? 0xffff : start);
		} else {
			frame.assign(taken, taken + taken_length);
		}
		if (vnet.gso_type != VNET_GSO_NONE) {
			segment_plan plan;
			const auto planned = t_exact_copy(frame.data(), frame.size());
			unsegmentable = !plan_segments(planned.get(), frame.size(), vnet, &plan);
			for (std::size_t i = 0; !unsegmentable && i < plan.count; ++i) {
				std::uint8_t headers[SEGMENT_HEADERS_MAX];
				const std::size_t payload = write_segment_headers(planned.get(), plan, i, headers);
				t_bytes s(headers, headers + plan.inner.header_end);
				const std::uint8_t *from = planned.get() + plan.inner.header_end;
				from += i * plan.segment_payload;
				s.insert(s.end(), from, from + payload);
				segments.push_back(s);
			}
		} else {
			if ((vnet.flags & VNET_F_NEEDS_CSUM) != 0) {
				t_complete_partial(frame.data(), frame.size(), vnet.csum_start, vnet.csum_offset);
			} else if (aux_data && (aux & 8)) {
				t_packet p;
				if (t_find_ip(frame.data(), frame.size(), &p)
					&& ((p.protocol == IPPROTO_TCP && p.end - p.payload >= 20)
						|| (p.protocol == IPPROTO_UDP && p.end - p.payload >= 8)))
					t_complete_partial(frame.data(), frame.size(), p.payload,
						p.protocol == IPPROTO_TCP ? 16 : 6);
			}
			plain_oversize = frame.size() > UDP_PAYLOAD_MAX;
			if (!plain_oversize)
				segments.push_back(frame);
		}
	}
	std::size_t load = 0;
	for (const t_bytes &s : segments)
		load += cost(s.size());
	if (load > budget)
		return;

	const counts before = received_counts();
	forward_frame(g.workers[0], 0, received);
	const std::vector<t_bytes> messages = drain(udp_far);
	std::size_t bytes = 0;
	for (const t_bytes &s : segments)
		bytes += s.size();
	check_counted(before, segments.size(), bytes, !in_range || plain_oversize ? 1 : 0, unsegmentable ? 1 : 0);
	if (!in_range && !messages.empty())
		fail("sent a frame of a received length outside the slot", received);
	if (in_range && vnet.gso_type == VNET_GSO_NONE) {
		if (messages.size() != segments.size())
			fail(plain_oversize ? "sent a frame larger than a datagram"
					    : "a frame did not leave as one datagram",
				messages.size());
		if (!segments.empty() && messages[0] != segments[0])
			fail("a frame left other than with its tag put back and its checksum completed", frame.size());
		return;
	}
	check_trains(messages, segments);
}

// ---------------------------------------------------------------- forward_datagrams

static void train_case(t_input &in)
{
	int &in_flight = g.workers[0].sender.in_flight;
	const std::uint8_t steer = in.byte();
	g.echo_filtered = (steer & 1) != 0;
	std::size_t mtu = in.le16();
	std::size_t gso_max_size = in.le16() | static_cast<std::size_t>(in.byte()) << 16;
	std::size_t gso_max_segs = in.byte();
	if (steer & 2) {
		mtu = 65535;
		gso_max_size = 65536;
		gso_max_segs = 64;
	}
	g.limits.mtu.store(static_cast<std::uint32_t>(mtu));
	g.limits.gso_max_size.store(static_cast<std::uint32_t>(gso_max_size));
	g.limits.gso_max_segs.store(static_cast<std::uint32_t>(gso_max_segs));
	std::size_t segment_size = in.le16();

	t_bytes train;
	bool unbroken = false;
	if (steer & 4) {
		const t_tcp_shape shape = t_read_tcp_shape(in);
		const std::size_t count = 1 + in.byte() % 80;
		const std::size_t full = 1 + in.le16() % 2000;
		const std::size_t last = 1 + in.le16() % full;
		const std::uint32_t filler_mask = in.le32();
		const std::uint8_t flags = in.byte() & 0x50;  // ACK, ECE
		std::uint32_t sequence = in.le32();
		std::size_t id = in.le16();
		t_filler pool = {in.rest(), in.rest_size()};
		t_bytes payload;
		std::size_t first_length = 0;
		unbroken = filler_mask == 0 && count >= 2 && (steer & 2) != 0;
		for (std::size_t i = 0; i < count; ++i) {
			const std::size_t n = i + 1 == count ? last : full;
			payload.resize(n);
			pool.fill(payload.data(), n);
			t_bytes segment;
			t_append_tcp_segment(&segment, shape, sequence, id + i, flags, payload.data(), n);
			if (filler_mask >> (i % 32) & 1)
				pool.fill(segment.data(), segment.size());
			if (train.size() + segment.size() > TUNNEL_RECEIVE_SIZE) {
				unbroken = unbroken && i >= 2;
				break;
			}
			if (i == 0)
				first_length = segment.size();
			train.insert(train.end(), segment.begin(), segment.end());
			sequence += static_cast<std::uint32_t>(n);
		}
		if ((steer & 8) == 0)
			segment_size = first_length;
		else
			unbroken = false;
	} else {
		const std::size_t n = in.rest_size() < TUNNEL_RECEIVE_SIZE ? in.rest_size() : TUNNEL_RECEIVE_SIZE;
		train.assign(in.rest(), in.rest() + n);
	}
	const std::size_t received = steer & 16 ? TUNNEL_RECEIVE_SIZE + 1 + train.size() : train.size();
	unbroken = unbroken && received <= TUNNEL_RECEIVE_SIZE;
	// Up to 1024 datagrams, so that an input costs little.
	if (segment_size != 0 && received / segment_size > 1024) {
		segment_size = (received + 1023) / 1024;
		unbroken = false;
	}

	// The train's datagrams, as UDP GRO merged them.
	std::vector<std::size_t> lengths;
	if (received > TUNNEL_RECEIVE_SIZE) {
		lengths.clear();
	} else if (segment_size == 0 || segment_size >= received) {
		lengths.push_back(received);
	} else {
		for (std::size_t at = 0; at < received; at += segment_size)
			lengths.push_back(received - at < segment_size ? received - at : segment_size);
	}
	std::size_t load = 0;
	for (std::size_t n : lengths)
		load += cost(VNET_HDR_LEN + n);
	if (load > budget)
		return;

	const auto data = t_exact_copy(train.data(), train.size());
	const std::int64_t packets_before = g.counters.sent_packets.load();
	const std::int64_t bytes_before = g.counters.sent_bytes.load();
	std::jmp_buf landing;
	err_landing = &landing;
	if (setjmp(landing) != 0)
		fail("forward_datagrams ended in err", 0);
	forward_datagrams(g.workers[0].sender, gro_buffer_of(data.get(), received, segment_size));
	err_landing = nullptr;
	// Every send completes before the next input, as it would before the
	// next receive from the tunnel.
	while (in_flight > 0) {
		io_uring_cqe *cqe = nullptr;
		__kernel_timespec timeout = {5, 0};
		const int waited = io_uring_wait_cqe_timeout(&g.workers[0].sender.send_ring, &cqe, &timeout);
		if (waited == -EINTR)
			continue;
		if (waited < 0)
			fail("a send did not complete", static_cast<std::size_t>(-waited));
		if (cqe->res < 0)
			fail("a send failed", static_cast<std::size_t>(-cqe->res));
		io_uring_cqe_seen(&g.workers[0].sender.send_ring, cqe);
		--in_flight;
	}
	const std::vector<t_bytes> messages = drain(raw_far);

	const std::size_t counted = lengths.empty() ? 1 : lengths.size();
	if (g.counters.sent_packets.load() - packets_before != static_cast<std::int64_t>(counted)
		|| g.counters.sent_bytes.load() - bytes_before != static_cast<std::int64_t>(received))
		fail("the sent counter does not count every datagram", lengths.size());
	const merge_limits limits = {mtu, gso_max_size > 0 ? gso_max_size - 1 : 0, gso_max_segs};
	const std::uint8_t *datagram = data.get();
	std::size_t next = 0;
	const auto pass_over_short = [&] {
		for (; next < lengths.size() && lengths[next] < ETH_HLEN; ++next)
			datagram += lengths[next];
	};
	for (const t_bytes &m : messages) {
		pass_over_short();
		if (m.size() < VNET_HDR_LEN)
			fail("a message without a vnet header", m.size());
		if (next == lengths.size())
			fail("more put onto the interface than the train holds", next);
		static const std::uint8_t zero[VNET_HDR_LEN] = {};
		const std::size_t length = m.size() - VNET_HDR_LEN;
		std::size_t count = 1;
		if (memcmp(m.data(), zero, VNET_HDR_LEN) == 0) {
			if (length != lengths[next] || memcmp(m.data() + VNET_HDR_LEN, datagram, length) != 0)
				fail("a datagram put onto the interface other than it came", next);
		} else {
			if (!g.echo_filtered)
				fail("merged though raw_sock takes its own segments back in", next);
			const std::size_t *rest = lengths.data() + next;
			const std::size_t left = lengths.size() - next;
			const char *wrong = t_resegment(m.data(), length, datagram, rest, left, &count);
			if (wrong != nullptr)
				fail(wrong, next);
			t_packet first;
			if (length > limits.frame_max || count > limits.segments_max
				|| !t_find_ip(datagram, lengths[next], &first) || first.end - first.ip > limits.mtu)
				fail("a merged frame the interface does not take whole", length);
		}
		for (std::size_t i = 0; i < count; ++i)
			datagram += lengths[next + i];
		next += count;
	}
	pass_over_short();
	if (next != lengths.size())
		fail("datagrams of the train lost", next);
	if (unbroken && g.echo_filtered && messages.size() >= lengths.size())
		fail("an unbroken stream within the default limits was not merged", messages.size());
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	t_input in = {data, size};
	const std::uint8_t step = in.byte();
	if (step % 2 == 0)
		frame_case(in);
	else if (rings)
		train_case(in);
	return 0;
}
