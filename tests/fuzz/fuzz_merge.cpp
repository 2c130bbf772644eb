// merge_segments over GRO buffers, checked by round trips. Byte 0 of the
// input picks one of three forms, the rest is read field by field
// (t_input; missing bytes read as zero):
//
// 0, a stream: 2 to 64 in-order TCP segments of one IPv4 or IPv6 stream,
//    behind 0 to 2 VLAN tags, every header byte that GRO compares taken from
//    the input and every checksum right, and at most one place where the
//    stream breaks (a flag, a gap, another header byte, a damaged checksum,
//    a shorter or longer payload, padding, IP options...), merged within
//    limits from the input. The number merged must be what GRO's rules and
//    the limits allow, worked out here from how the segments were made; and
//    the merged super-frame, segmented again with its own vnet header, must
//    give back the segments byte for byte.
// 1, a GRO buffer: bytes from the input as UDP GRO hands them over, its
//    datagrams of a segment size from the input but the last, merged as the
//    frame module walks it, IP and TCP checksums optionally made right
//    first. Every merge must round-trip and keep to the limits.
// 2, a super-frame: a TCP super-frame from the input, segmented with
//    plan_segments and write_segment_headers, and its segments merged with
//    roomy limits. Every segment must merge where the super-frame's headers
//    allow it at all, into the super-frame itself but for the fields that a
//    merge sets: the IPv4 header checksum (valid), the TCP checksum (the
//    pseudo-header sum, left to offload) and the vnet header.
//
// Segments lie back to back in a heap block of exactly their size, the
// merge writes into a block of a send slot's size, so AddressSanitizer sees
// any byte touched outside them.
#include "fuzz_frames.h"
#include "frame_internals.h"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

static void fail(const char *what, std::size_t detail)
{
	fprintf(stderr, "merge: %s (%zu)\n", what, detail);
	__builtin_trap();
}

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, RST = 0x04, PSH = 0x08, ACK = 0x10, URG = 0x20, ECE = 0x40,
		       CWR = 0x80;
constexpr std::uint8_t MERGEABLE = ACK | PSH | FIN | CWR | ECE;
constexpr std::size_t ROOMY = SIZE_MAX / 4;

// A block of exactly the bytes, for AddressSanitizer.
static std::unique_ptr<std::uint8_t[]> exact_copy(const t_bytes &bytes)
{
	return t_exact_copy(bytes.data(), bytes.size());
}

static merge_limits read_limits(t_input &in)
{
	const std::uint8_t which = in.byte();
	merge_limits limits = {ROOMY, ROOMY, ROOMY};
	if (which & 1)
		limits.mtu = in.le16() + (which & 8 ? 0x10000 : 0);
	if (which & 2)
		limits.frame_max = in.le16() | static_cast<std::size_t>(in.byte() & 1) << 16;
	if (which & 4)
		limits.segments_max = in.byte();
	return limits;
}

// What every merge must keep to, and its round trip.
static void check_merge(const std::uint8_t *out, std::size_t out_length, std::size_t merged, const std::uint8_t *data,
	const std::size_t *lengths, const merge_limits &limits)
{
	if (out_length > limits.frame_max)
		fail("merged frame longer than frame_max", out_length);
	if (merged > limits.segments_max)
		fail("more segments merged than segments_max", merged);
	t_packet first;
	if (!t_find_ip(data, lengths[0], &first) || first.end - first.ip > limits.mtu)
		fail("merged a first segment whose IP packet passes the MTU", lengths[0]);
	std::size_t count = 0;
	if (const char *wrong = t_resegment(out, out_length, data, lengths, merged, &count))
		fail(wrong, count);
	if (count != merged)
		fail("the merged frame segments into fewer segments than were merged", count);
}

// ---------------------------------------------------------------- 0: a stream

// How segment i departs from the stream, and what GRO makes of it.
enum break_kind {
	NO_BREAK,
	PSH_OR_FIN,      // ends the merge after it
	CWR_LATER,       // ends the merge before it
	SEQUENCE_GAP,    // before
	ID_OR_FLOW,      // before: the IPv4 ID does not advance by one, or the IPv6 flow label differs
	SHORTER,         // after: a short segment ends a burst
	LONGER,          // before
	OTHER_HEADER,    // before: a byte that GRO compares differs
	BAD_CHECKSUM,    // before: not mergeable
	OTHER_FLAG,      // before: SYN, RST or URG, not mergeable
	NO_PAYLOAD,      // before: a pure acknowledgement
	PADDING,         // before: bytes after the IP packet
	MORE_IP_HEADER,  // before: IPv4 options or an IPv6 extension header
	BREAK_KINDS
};

struct segment_facts {
	std::size_t payload;
	std::uint8_t flags;
	bool mergeable;      // as the first of a merge or a later one
	bool other_headers;  // a byte that GRO compares differs from the stream's
	bool in_sequence;    // sequence number and IPv4 ID continue the one before
};

static void stream(t_input &in)
{
	t_tcp_shape shape = t_read_tcp_shape(in);
	const std::size_t count = 2 + in.byte() % 63;
	const std::size_t full = 1 + in.le16() % 4096;
	const std::size_t last = 1 + in.le16() % full;
	const std::uint8_t flag_choice = in.byte();
	const std::uint8_t base = flag_choice & (ACK | ECE);
	const std::uint8_t first_cwr = flag_choice & CWR;
	const std::uint8_t end_flags = flag_choice & (PSH | FIN);
	const auto kind = static_cast<break_kind>(in.byte() % BREAK_KINDS);
	const std::size_t at = in.byte() % count;
	const std::uint8_t detail = in.byte();
	std::uint32_t sequence = in.le32();
	std::size_t id = in.le16();
	const merge_limits limits = read_limits(in);
	t_filler payloads = {in.rest(), in.rest_size()};

	t_bytes all;
	std::vector<std::size_t> lengths;
	std::vector<segment_facts> facts;
	t_bytes payload;
	for (std::size_t i = 0; i < count; ++i) {
		t_tcp_shape s = shape;
		segment_facts f = {i + 1 == count ? last : full, base, true, false, true};
		if (i == 0)
			f.flags |= first_cwr;
		if (i + 1 == count)
			f.flags |= end_flags;
		std::size_t padding = 0;
		std::size_t segment_id = id;
		std::uint32_t segment_sequence = sequence;
		bool damage = false;
		if (i == at) {
			switch (kind) {
			case NO_BREAK:
			case BREAK_KINDS:
				break;
			case PSH_OR_FIN:
				f.flags |= detail & 1 ? FIN : PSH;
				break;
			case CWR_LATER:
				f.flags |= CWR;
				break;
			case SEQUENCE_GAP:
				segment_sequence += 1 + detail;
				f.in_sequence = i == 0;
				break;
			case ID_OR_FLOW:
				if (s.ipv6) {
					s.flow[2] ^= static_cast<std::uint8_t>(detail | 1);
					f.other_headers = true;
				} else {
					segment_id += 1 + detail;
					f.in_sequence = i == 0;
				}
				break;
			case SHORTER:
				f.payload = 1 + detail % full;
				break;
			case LONGER:
				f.payload = full + 1 + detail;
				break;
			case OTHER_HEADER: {
				const std::size_t option = s.options_length > 0 ? detail % s.options_length : 0;
				std::uint8_t *const bytes[] = {&s.link[detail % 12], &s.ttl, &s.tos,
					&s.window[detail & 1], &s.ack[detail & 3], &s.urgent[detail & 1],
					&s.ports[detail & 3], &s.addresses[detail % 8], &s.options[option]};
				const std::size_t which = detail % (s.options_length > 0 ? 9 : 8);
				*bytes[which] ^= static_cast<std::uint8_t>(detail | 0x80);
				f.other_headers = true;
				break;
			}
			case BAD_CHECKSUM:
				damage = true;
				f.mergeable = false;
				break;
			case OTHER_FLAG:
				f.flags |= std::array<std::uint8_t, 3>{SYN, RST, URG}[detail % 3];
				f.mergeable = false;
				break;
			case NO_PAYLOAD:
				f.payload = 0;
				f.mergeable = false;
				break;
			case PADDING:
				padding = 1 + detail % 16;
				f.mergeable = false;
				break;
			case MORE_IP_HEADER:
				s.ip_options = true;
				f.mergeable = false;
				break;
			}
		}
		payload.resize(f.payload);
		payloads.fill(payload.data(), f.payload);
		const std::size_t start = all.size();
		t_append_tcp_segment(&all, s, segment_sequence, segment_id, f.flags, payload.data(), f.payload,
			padding);
		if (damage) {
			// One more than a right checksum is never the same sum again.
			const bool in_ip = (detail & 1) != 0 && !s.ipv6;
			const std::size_t field = start + (in_ip ? t_ip_offset(s) + 10 : t_tcp_offset(s) + 16);
			t_put16(all.data() + field, t_be16(all.data() + field) + 1);
		}
		lengths.push_back(all.size() - start);
		facts.push_back(f);
		sequence = segment_sequence + static_cast<std::uint32_t>(f.payload);
		id = segment_id + 1;
	}

	// GRO's rules: a merge starts at a mergeable first segment; each next one
	// must be mergeable, continue the stream, bring no CWR and carry no more
	// payload than the first, and follow a full-sized one without PSH or FIN.
	const std::size_t header = t_tcp_header_end(shape);
	const std::size_t ip_header = header - t_ip_offset(shape);
	std::size_t expected = 0;
	if (facts[0].mergeable && lengths[0] - t_ip_offset(shape) <= limits.mtu && limits.segments_max >= 2) {
		std::size_t payload_sum = facts[0].payload;
		expected = 1;
		while (expected < count && expected < limits.segments_max) {
			const segment_facts &p = facts[expected - 1];
			const segment_facts &n = facts[expected];
			if (!n.mergeable || n.other_headers != p.other_headers || !n.in_sequence || (n.flags & CWR) != 0
				|| (p.flags & (PSH | FIN)) != 0 || p.payload != facts[0].payload
				|| n.payload > facts[0].payload || ((n.flags ^ p.flags) & ~(PSH | FIN | CWR)) != 0
				|| ip_header + payload_sum + n.payload > 65535
				|| header + payload_sum + n.payload > limits.frame_max)
				break;
			payload_sum += n.payload;
			++expected;
		}
		if (expected < 2)
			expected = 0;
	}

	const auto data = exact_copy(all);
	const auto out = std::make_unique<std::uint8_t[]>(UDP_SLOT_SIZE);
	std::size_t out_length = 0;
	const std::size_t merged = t_merge(data.get(), lengths.data(), count, limits, out.get(), &out_length);
	if (merged != expected)
		fail(merged > expected ? "merged more segments than GRO's rules and the limits allow"
				       : "merged fewer segments than GRO's rules and the limits allow",
			merged);
	if (merged >= 2)
		check_merge(out.get(), out_length, merged, data.get(), lengths.data(), limits);
}

// ---------------------------------------------------------------- 1: a train

// The IPv4 header checksum and the TCP checksum of a datagram made right,
// where it is an IPv4 or IPv6 TCP segment.
static void repair(std::uint8_t *f, std::size_t length)
{
	t_packet p;
	if (!t_find_ip(f, length, &p) || p.protocol != 6 || p.end - p.payload < 20)
		return;
	if (!p.ipv6) {
		t_put16(f + p.ip + 10, 0);
		t_put16(f + p.ip + 10, ~t_fold(t_sum(f + p.ip, p.payload - p.ip)));
	}
	t_put16(f + p.payload + 16, 0);
	const std::size_t length_tcp = p.end - p.payload;
	const std::uint64_t sum = t_pseudo_sum(f + p.ip, p.ipv6, 6, length_tcp) + t_sum(f + p.payload, length_tcp);
	t_put16(f + p.payload + 16, ~t_fold(sum));
}

static void train(t_input &in)
{
	const std::size_t segment_size = in.le16();
	in.byte();  // once the most pieces a split took; kept so that the seeds keep their meaning
	const bool repaired = (in.byte() & 1) != 0;
	const merge_limits limits = read_limits(in);
	const std::size_t length = in.rest_size();
	const t_bytes train_bytes(in.rest(), in.rest() + length);

	// The datagrams of the train: all segment_size bytes but the last, or
	// one for a segment size of 0 or at least the train's length.
	const bool lone = segment_size == 0 || segment_size >= length;
	const std::size_t datagrams = lone ? 1 : (length + segment_size - 1) / segment_size;
	std::vector<std::size_t> lengths;
	for (std::size_t at = 0; lengths.size() < datagrams; at += lengths.back())
		lengths.push_back(lone ? length : length - at < segment_size ? length - at
									     : segment_size);

	t_bytes all = train_bytes;
	if (repaired) {
		std::size_t at = 0;
		for (std::size_t piece : lengths) {
			repair(all.data() + at, piece);
			at += piece;
		}
	}
	const auto data = exact_copy(all);
	const auto out = std::make_unique<std::uint8_t[]>(UDP_SLOT_SIZE);
	const std::uint8_t *datagram = data.get();
	for (std::size_t i = 0; i < lengths.size();) {
		std::size_t out_length = 0;
		const std::size_t left = lengths.size() - i;
		std::size_t merged = t_merge(datagram, lengths.data() + i, left, limits, out.get(), &out_length);
		if (merged > left)
			fail("merged more datagrams than there are", merged);
		if (merged >= 2)
			check_merge(out.get(), out_length, merged, datagram, lengths.data() + i, limits);
		else
			merged = 1;
		for (std::size_t taken = 0; taken < merged; ++taken)
			datagram += lengths[i + taken];
		i += merged;
	}
}

// ---------------------------------------------------------------- 2: a super-frame

static void super_frame(t_input &in)
{
	t_tcp_shape shape = t_read_tcp_shape(in);
	const std::uint8_t form = in.byte();
	shape.ip_options = (form & 1) != 0;
	shape.data_offset_low = (form & 2) != 0 ? static_cast<std::uint8_t>(form >> 4) : 0;
	const std::uint8_t flags = in.byte();
	const std::uint32_t sequence = in.le32();
	const std::size_t id = in.le16();
	const std::size_t gso_size = 1 + in.le16() % 9000;
	const std::size_t padding = in.byte() % 4 == 0 ? in.byte() % 32 : 0;
	const std::size_t payload_length = in.le16() % (65536 - (t_tcp_header_end(shape) - t_ip_offset(shape)));
	if (payload_length == 0)
		return;
	t_bytes payload(payload_length);
	t_filler{in.rest(), in.rest_size()}.fill(payload.data(), payload_length);
	t_bytes frame;
	t_append_tcp_segment(&frame, shape, sequence, id, flags, payload.data(), payload_length, padding);
	const std::size_t transport = t_tcp_offset(shape);
	const std::size_t header = t_tcp_header_end(shape);
	// A super-frame's checksums are the sender's business: garbled here.
	frame[transport + 16] ^= 0x5a;
	if (!shape.ipv6)
		frame[t_ip_offset(shape) + 10] ^= 0xa5;

	vnet_header vnet = {};
	vnet.flags = VNET_F_NEEDS_CSUM;
	vnet.gso_type = (shape.ipv6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4) | (flags & CWR ? VNET_GSO_ECN : 0);
	vnet.hdr_len = static_cast<std::uint16_t>(header);
	vnet.gso_size = static_cast<std::uint16_t>(gso_size);
	vnet.csum_start = static_cast<std::uint16_t>(transport);
	vnet.csum_offset = 16;
	const auto frame_copy = exact_copy(frame);
	segment_plan plan;
	if (!plan_segments(frame_copy.get(), frame.size(), vnet, &plan))
		fail("a sound TCP super-frame refused", frame.size());

	t_bytes segments;
	std::vector<std::size_t> lengths;
	for (std::size_t i = 0; i < plan.count; ++i) {
		std::uint8_t headers[SEGMENT_HEADERS_MAX];
		const std::size_t n = write_segment_headers(frame_copy.get(), plan, i, headers);
		segments.insert(segments.end(), headers, headers + plan.inner.header_end);
		const std::uint8_t *from = frame_copy.get() + plan.inner.header_end + i * plan.segment_payload;
		segments.insert(segments.end(), from, from + n);
		lengths.push_back(plan.inner.header_end + n);
	}
	const auto data = exact_copy(segments);
	const auto out = std::make_unique<std::uint8_t[]>(UDP_SLOT_SIZE);
	std::size_t out_length = 0;
	const merge_limits roomy = {ROOMY, ROOMY, ROOMY};
	const std::size_t merged =
		t_merge(data.get(), lengths.data(), lengths.size(), roomy, out.get(), &out_length);
	// What GRO leaves alone: segments with other flags than ACK, PSH, FIN,
	// CWR and ECE, TCP's reserved bits set, IPv4 options, IPv6 extension
	// headers; and a lone segment is no merge.
	const bool mergeable = (flags & ~MERGEABLE) == 0 && shape.data_offset_low == 0 && !shape.ip_options;
	const std::size_t expected = mergeable && plan.count >= 2 ? plan.count : 0;
	if (merged != expected)
		fail("the segments of a super-frame did not merge back as GRO would", merged);
	if (merged == 0)
		return;

	// The super-frame again up to its IP packet's end, but for the IPv4
	// header checksum, which must be right, and the TCP checksum field,
	// which holds the pseudo-header sum for the checksum left to offload.
	const std::uint8_t *got = out.get() + VNET_HDR_LEN;
	const std::size_t ip = t_ip_offset(shape);
	const std::size_t end = frame.size() - padding;
	if (out_length != end)
		fail("merged frame of another length than the super-frame's IP packet", out_length);
	for (std::size_t at = 0; at < end; ++at) {
		const bool checksum = at == transport + 16 || at == transport + 17
			|| (!shape.ipv6 && (at == ip + 10 || at == ip + 11));
		if (!checksum && got[at] != frame[at])
			fail("merged frame differs from the super-frame", at);
	}
	if (!shape.ipv6 && t_fold(t_sum(got + ip, transport - ip)) != 0xffff)
		fail("merged frame's IPv4 header checksum is wrong", t_be16(got + ip + 10));
	if (t_be16(got + transport + 16) != t_fold(t_pseudo_sum(got + ip, shape.ipv6, 6, end - transport)))
		fail("merged frame's TCP checksum field does not hold the pseudo-header sum",
			t_be16(got + transport + 16));
	vnet_header made;
	memcpy(&made, out.get(), sizeof made);
	if (made.flags != VNET_F_NEEDS_CSUM || made.gso_type != vnet.gso_type || made.hdr_len != header
		|| made.gso_size != gso_size || made.csum_start != transport || made.csum_offset != 16)
		fail("merged frame's vnet header does not describe its segmentation", made.gso_type);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	t_input in = {data, size};
	switch (in.byte() % 3) {
	case 0:
		stream(in);
		break;
	case 1:
		train(in);
		break;
	default:
		super_frame(in);
	}
	return 0;
}
