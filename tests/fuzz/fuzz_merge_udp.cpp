// merge_datagrams over GRO buffers, checked by round trips. Byte 0 of the
// input picks one of two forms, the rest is read field by field (t_input;
// missing bytes read as zero):
//
// 0, a flow: 2 to 64 UDP datagrams of one IPv4 or IPv6 flow, behind 0 to 2
//    VLAN tags, every header byte that UDP GRO compares taken from the
//    input, every checksum right (over IPv4 each may be 0, no checksum), and
//    at most one place where the flow breaks (a shorter or longer payload,
//    an ID gap, another ToS, TTL, DF, traffic class, flow label, hop limit,
//    port or address, a damaged checksum, none over IPv6, no payload,
//    padding, IP options or an extension header, a fragment), merged within
//    limits from the input. The number merged must be what UDP GRO's rules
//    and the limits allow, worked out here from how the datagrams were made.
// 1, a GRO buffer: bytes from the input as UDP GRO hands them over, its
//    datagrams of a segment size from the input but the last, merged as the
//    frame module walks it, lengths and checksums optionally made right
//    first.
//
// Either way, every merge must keep to the limits, and the super-frame, cut
// with its own vnet header (plan_segments, write_segment_headers), must give
// back the datagrams merged byte for byte, but that a datagram that came
// without a checksum comes back with a valid one. Datagrams lie back to back
// in a heap block of exactly their size, the merge writes into a block of a
// send slot's size, so AddressSanitizer sees any byte touched outside them.
#include "fuzz_frames.h"
#include "frame_internals.h"

#include <cstdio>
#include <cstring>
#include <memory>

static void fail(const char *what, std::size_t detail)
{
	fprintf(stderr, "merge_udp: %s (%zu)\n", what, detail);
	__builtin_trap();
}

constexpr std::size_t ROOMY = SIZE_MAX / 4;

static merge_limits read_limits(t_input &in)
{
	const std::uint8_t which = in.byte();
	merge_limits limits = {ROOMY, ROOMY, ROOMY};
	if (which & 1)
		limits.mtu = in.le16();
	if (which & 2)
		limits.frame_max = in.le16() | static_cast<std::size_t>(in.byte() & 1) << 16;
	if (which & 4)
		limits.segments_max = in.byte();
	return limits;
}

// Whether the UDP checksum of the packet p in f is right: its sum, the field
// included, folds to 0xffff.
static bool udp_checksum_right(const std::uint8_t *f, const t_packet &p)
{
	const std::size_t length = p.end - p.payload;
	return t_fold(t_pseudo_sum(f + p.ip, p.ipv6, 17, length) + t_sum(f + p.payload, length)) == 0xffff;
}

// The round trip and the limits of a merge of the datagrams at data with
// these lengths.
static void check_merge(const std::uint8_t *out, std::size_t out_length, std::size_t merged, const std::uint8_t *data,
	const std::size_t *lengths, const merge_limits &limits)
{
	if (out_length > limits.frame_max)
		fail("merged frame longer than frame_max", out_length);
	if (merged > limits.segments_max || merged > 64)
		fail("more datagrams merged than segments_max or the kernel's 64", merged);
	t_packet first;
	if (!t_find_ip(data, lengths[0], &first) || first.end - first.ip > limits.mtu)
		fail("merged a first datagram whose IP packet passes the MTU", lengths[0]);
	vnet_header vnet;
	memcpy(&vnet, out, sizeof vnet);
	const std::uint8_t *frame = out + VNET_HDR_LEN;
	if (vnet.gso_type != VNET_GSO_UDP_L4 || vnet.flags != VNET_F_NEEDS_CSUM || vnet.csum_offset != 6)
		fail("merged frame's vnet header is not a UDP super-frame's", vnet.gso_type);
	segment_plan plan;
	if (!plan_segments(frame, out_length, vnet, &plan))
		fail("the merged frame cannot be segmented with its own vnet header", out_length);
	if (plan.count != merged || plan.tunnel || plan.inner.protocol != 17)
		fail("the merged frame segments into another number of datagrams than were merged", plan.count);
	const std::size_t header_end = plan.inner.header_end;
	const std::size_t check = plan.inner.transport + 6;
	for (std::size_t i = 0; i < plan.count; ++i) {
		std::uint8_t segment[SEGMENT_HEADERS_MAX + 65536];
		const std::size_t payload = write_segment_headers(frame, plan, i, segment);
		if (header_end + payload != lengths[i])
			fail("a datagram of the merged frame has another length than the one merged", i);
		memcpy(segment + header_end, frame + header_end + i * plan.segment_payload, payload);
		for (std::size_t at = 0; at < lengths[i]; ++at) {
			if (segment[at] == data[at])
				continue;
			const bool field = at == check || at == check + 1;
			if (!field || t_be16(data + check) != 0)
				fail("a datagram of the merged frame differs from the one merged", at);
		}
		t_packet p;
		if (!t_find_ip(segment, lengths[i], &p) || !udp_checksum_right(segment, p) || t_be16(segment + check) == 0)
			fail("a datagram of the merged frame has no valid checksum", i);
		data += lengths[i];
	}
}

// The datagrams that one GRO buffer could hold from the first on: all of the
// first one's length, and at most one shorter last.
static std::size_t buffer_run(const std::size_t *lengths, std::size_t count, std::size_t *bytes)
{
	std::size_t run = 1;
	*bytes = lengths[0];
	while (run < count && lengths[run] <= lengths[0]) {
		*bytes += lengths[run];
		if (lengths[run++] < lengths[0])
			break;
	}
	return run;
}

// ---------------------------------------------------------------- 0: a flow

enum break_kind {
	NO_BREAK,
	SHORTER,         // ends the merge after it
	LONGER,          // before it, as all the rest of these
	ID_OR_LABEL,     // the IPv4 ID does not advance by one, or the IPv6 flow label differs
	TOS,             // or the traffic class
	TTL,             // or the hop limit
	DF,              // IPv4; IPv6: another source address
	PORT,            // another source or destination port
	ADDRESS,         // another destination address
	BAD_CHECKSUM,    // a damaged UDP checksum
	NO_CHECKSUM,     // before over IPv6 only
	NO_PAYLOAD,      // a bare UDP header
	PADDING,         // bytes after the IP packet
	MORE_IP_HEADER,  // IPv4 options or an IPv6 hop-by-hop header
	FRAGMENT,        // IPv4 more fragments; IPv6 a fragment header
	BREAK_KINDS
};

struct udp_shape {
	bool ipv6;
	std::size_t tags;
	std::uint8_t tos;
	std::uint8_t ttl;
	bool df;
	std::uint32_t label;
	std::uint16_t ports[2];
	std::uint8_t source[16];
	std::uint8_t destination[16];
};

// One datagram of the flow, bent by kind where it is the one that breaks.
static void append_datagram(t_bytes *out, const udp_shape &s, std::size_t id, const t_bytes &payload, bool no_checksum,
	break_kind kind, std::uint8_t detail)
{
	udp_shape d = s;
	const std::uint8_t bent = static_cast<std::uint8_t>(detail | 1);
	switch (kind) {
	case ID_OR_LABEL:
		id += 1 + detail;
		d.label ^= bent;
		break;
	case TOS:
		d.tos ^= bent;
		break;
	case TTL:
		d.ttl ^= bent;
		break;
	case DF:
		d.df = !d.df;
		d.source[15] ^= bent;
		break;
	case PORT:
		d.ports[detail & 1] ^= static_cast<std::uint16_t>(bent);
		break;
	case ADDRESS:
		d.destination[detail % (s.ipv6 ? 16 : 4)] ^= bent;
		break;
	default:
		break;
	}
	const bool options = kind == MORE_IP_HEADER;
	const bool fragment = kind == FRAGMENT;
	const std::size_t start = out->size();
	static const std::uint8_t macs[12] = {2, 0, 0x5e, 0x10, 0, 2, 2, 0, 0x5e, 0x10, 0, 1};
	out->insert(out->end(), macs, macs + 12);
	for (std::size_t t = 0; t < s.tags; ++t)
		out->insert(out->end(), {0x81, 0x00, 0x00, static_cast<std::uint8_t>(t + 1)});
	out->insert(out->end(), {static_cast<std::uint8_t>(s.ipv6 ? 0x86 : 0x08), static_cast<std::uint8_t>(s.ipv6 ? 0xdd : 0x00)});
	const std::size_t ip = out->size();
	const std::size_t extra = options ? 8 : fragment && s.ipv6 ? 8
								   : 0;
	const std::size_t udp_length = 8 + payload.size();
	out->resize(ip + (s.ipv6 ? 40 : 20) + extra + udp_length);
	std::uint8_t *f = out->data();
	std::uint8_t *h = f + ip;
	if (s.ipv6) {
		t_put32(h, 0x60000000u | static_cast<std::uint32_t>(d.tos) << 20 | (d.label & 0xfffff));
		t_put16(h + 4, extra + udp_length);
		h[6] = options ? 0 : fragment ? 44
					      : 17;
		h[7] = d.ttl;
		memcpy(h + 8, d.source, 16);
		memcpy(h + 24, d.destination, 16);
		if (extra) {
			std::uint8_t *e = h + 40;
			e[0] = 17;
			e[1] = 0;
			if (options)
				e[2] = 1, e[3] = 4;  // PadN over the rest
			else
				e[3] = 1;  // a fragment with more to come
		}
	} else {
		h[0] = static_cast<std::uint8_t>(0x40 | (20 + extra) / 4);
		h[1] = d.tos;
		t_put16(h + 2, 20 + extra + udp_length);
		t_put16(h + 4, id & 0xffff);
		t_put16(h + 6, (d.df ? 0x4000 : 0) | (fragment ? 0x2000 : 0));
		h[8] = d.ttl;
		h[9] = 17;
		memcpy(h + 12, d.source, 4);
		memcpy(h + 16, d.destination, 4);
		if (options)
			h[20] = 1, h[21] = 1, h[22] = 1, h[23] = 0;  // NOP, NOP, NOP, end
		t_put16(h + 10, ~t_fold(t_sum(h, 20 + extra)));
	}
	std::uint8_t *u = f + ip + (s.ipv6 ? 40 : 20) + extra;
	t_put16(u, d.ports[0]);
	t_put16(u + 2, d.ports[1]);
	t_put16(u + 4, udp_length);
	if (!payload.empty())
		memcpy(u + 8, payload.data(), payload.size());
	if (!no_checksum) {
		const std::size_t check = ~t_fold(t_pseudo_sum(h, s.ipv6, 17, udp_length) + t_sum(u, udp_length)) & 0xffff;
		t_put16(u + 6, check == 0 ? 0xffff : check);
	}
	if (kind == BAD_CHECKSUM)
		u[6 + (detail & 1)] ^= bent;
	if (kind == PADDING)
		out->insert(out->end(), 1 + detail % 16, 0);
	(void)start;
}

static void flow(t_input &in)
{
	udp_shape s = {};
	const std::uint8_t form = in.byte();
	s.ipv6 = (form & 1) != 0;
	s.tags = (form >> 1) % 3;
	s.tos = in.byte();
	s.ttl = in.byte();
	s.df = (form & 8) != 0;
	s.label = in.le32() & 0xfffff;
	s.ports[0] = static_cast<std::uint16_t>(in.le16());
	s.ports[1] = static_cast<std::uint16_t>(in.le16());
	in.take(s.source, 16);
	in.take(s.destination, 16);
	const std::size_t count = 2 + in.byte() % 63;
	const std::size_t full = 1 + in.le16() % 2048;
	const std::size_t last = 1 + in.le16() % full;
	const auto kind = static_cast<break_kind>(in.byte() % BREAK_KINDS);
	const std::size_t at = in.byte() % count;
	const std::uint8_t detail = in.byte();
	const std::uint64_t zero_checksums = static_cast<std::uint64_t>(in.le32()) << 32 | in.le32();
	std::size_t id = in.le16();
	const merge_limits limits = read_limits(in);
	t_filler payloads = {in.rest(), in.rest_size()};

	t_bytes all;
	std::vector<std::size_t> lengths;
	std::vector<std::size_t> payload_sizes;
	for (std::size_t i = 0; i < count; ++i) {
		std::size_t size = i + 1 == count ? last : full;
		const break_kind here = i == at ? kind : NO_BREAK;
		if (here == SHORTER && size > 1)
			size = 1 + detail % (size - 1);
		if (here == LONGER)
			size = full + 1 + detail;
		if (here == NO_PAYLOAD)
			size = 0;
		t_bytes payload(size);
		payloads.fill(payload.data(), size);
		// Over IPv4 any datagram may come without a checksum; over IPv6 only
		// the one that breaks the flow.
		const bool no_checksum = s.ipv6 ? here == NO_CHECKSUM : ((zero_checksums >> (i % 64)) & 1) != 0;
		const std::size_t before = all.size();
		append_datagram(&all, s, id + i, payload, no_checksum, here, detail);
		lengths.push_back(all.size() - before);
		payload_sizes.push_back(size);
	}

	// Where the flow ends for UDP GRO: before the datagram that breaks it,
	// or after a shorter one; a NO_CHECKSUM break is none over IPv4, a
	// longer or shorter first datagram only sets the size of those after it
	// (the GRO buffer holds those that fit it), and
	// SHORTER is none at a one-byte datagram, which cannot be shorter.
	const bool breaks_before = kind != NO_BREAK && kind != SHORTER && !(kind == NO_CHECKSUM && !s.ipv6)
		&& !(kind == LONGER && at == 0);
	const bool ends_after = kind == SHORTER && at > 0 && payload_sizes[at] < full;
	std::size_t expected = breaks_before ? at : ends_after ? at + 1
							       : count;
	std::size_t bytes;
	const std::size_t run = buffer_run(lengths.data(), count, &bytes);
	if (expected > run)
		expected = run;
	// The limits: the first datagram's IP packet within the MTU, at most 64
	// and segments_max datagrams, the IP packet within 16 bits and the frame
	// within frame_max.
	const std::size_t headers = lengths[0] - payload_sizes[0];
	const std::size_t ip_offset = 14 + 4 * s.tags;
	if (lengths[0] - ip_offset > limits.mtu)
		expected = 0;
	std::size_t most = limits.segments_max < 64 ? limits.segments_max : 64;
	if (expected > most)
		expected = most;
	std::size_t fits = 0;
	std::size_t frame = headers;
	while (fits < expected && frame + payload_sizes[fits] - ip_offset <= 65535
		&& frame + payload_sizes[fits] <= limits.frame_max)
		frame += payload_sizes[fits++];
	expected = fits >= 2 ? fits : 0;

	const auto data = t_exact_copy(all.data(), bytes);
	const auto out = std::make_unique<std::uint8_t[]>(UDP_SLOT_SIZE);
	std::size_t out_length = 0;
	const std::size_t merged = merge_datagrams(gro_buffer_of(data.get(), bytes, lengths[0]), limits, out.get(), &out_length);
	if (merged != expected)
		fail("the datagrams of a flow did not merge as UDP GRO would", merged);
	if (merged >= 2)
		check_merge(out.get(), out_length, merged, data.get(), lengths.data(), limits);
}

// ---------------------------------------------------------------- 1: a GRO buffer

// Lengths and checksums right again, where the bytes hold an IPv4 or IPv6
// UDP datagram: the IP length, the UDP length, the IPv4 header checksum and
// the UDP checksum (left 0 where it is 0).
static void repair(std::uint8_t *f, std::size_t length)
{
	t_packet p;
	if (!t_find_ip(f, length, &p) || p.protocol != 17 || p.end != length || p.end - p.payload < 8)
		return;
	t_put16(f + p.payload + 4, p.end - p.payload);
	if (!p.ipv6) {
		t_put16(f + p.ip + 10, 0);
		t_put16(f + p.ip + 10, ~t_fold(t_sum(f + p.ip, p.payload - p.ip)));
	}
	if (t_be16(f + p.payload + 6) == 0)
		return;
	t_put16(f + p.payload + 6, 0);
	const std::size_t length_udp = p.end - p.payload;
	const std::size_t check =
		~t_fold(t_pseudo_sum(f + p.ip, p.ipv6, 17, length_udp) + t_sum(f + p.payload, length_udp)) & 0xffff;
	t_put16(f + p.payload + 6, check == 0 ? 0xffff : check);
}

static void buffer(t_input &in)
{
	const std::size_t segment_size = in.le16();
	const bool repaired = (in.byte() & 1) != 0;
	const merge_limits limits = read_limits(in);
	const std::size_t length = in.rest_size();
	t_bytes all(in.rest(), in.rest() + length);
	const bool lone = segment_size == 0 || segment_size >= length;
	std::vector<std::size_t> lengths;
	for (std::size_t at = 0; at < length || lengths.empty(); at += lengths.back())
		lengths.push_back(lone ? length : length - at < segment_size ? length - at
									     : segment_size);
	if (repaired) {
		std::size_t at = 0;
		for (std::size_t piece : lengths) {
			repair(all.data() + at, piece);
			at += piece;
		}
	}
	const auto data = t_exact_copy(all.data(), all.size());
	const auto out = std::make_unique<std::uint8_t[]>(UDP_SLOT_SIZE);
	std::size_t at = 0;
	for (std::size_t i = 0; i < lengths.size();) {
		std::size_t out_length = 0;
		const gro_buffer rest = gro_buffer_of(data.get() + at, length - at, lone ? 0 : segment_size);
		std::size_t merged = merge_datagrams(rest, limits, out.get(), &out_length);
		if (merged > lengths.size() - i)
			fail("merged more datagrams than there are", merged);
		if (merged >= 2)
			check_merge(out.get(), out_length, merged, data.get() + at, lengths.data() + i, limits);
		else
			merged = 1;
		for (std::size_t taken = 0; taken < merged; ++taken)
			at += lengths[i + taken];
		i += merged;
	}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	t_input in = {data, size};
	if (in.byte() % 2 == 0)
		flow(in);
	else
		buffer(in);
	return 0;
}
