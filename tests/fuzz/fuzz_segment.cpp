// plan_segments, next_batch, lay_out_batch and write_segment_headers over
// any frame and any vnet header. Input: the first 10 bytes are the vnet
// header as the kernel hands it over (flags, gso_type, hdr_len, gso_size,
// csum_start, csum_offset, in the host's byte order), the rest is the frame,
// in a heap block of exactly its size so that AddressSanitizer sees any read
// past it.
//
// When a plan is made, it must describe the frame as parsed here: the
// outermost IP packet, the segmented TCP or UDP header where the vnet
// header puts it (csum_start when it asks for a checksum, else the first
// one), an inner IP header of the GSO type's version ending there for an
// encapsulated frame, and a payload up to the outer IP packet's end. Then
// every segment, as the trains lay them out, must be a packet that a
// receiver takes: the frame's header bytes but for the fields that
// segmentation sets; inner and outer IP lengths, UDP lengths, IPv4 IDs
// (+1 per segment), sequence numbers and flags as the segment's place
// says; every checksum it claims (inner TCP or UDP, inner and outer IPv4
// header, outer UDP where the frame has one, GRE with the C bit) right by
// a ones' complement sum computed here; the payloads, in order, the frame's
// payload. Each train holds up to 64 segments and a datagram's payload
// limit, all of one length but its last, and ends only where the next
// segment would not fit.
#include "fuzz_frames.h"
#include "frame_internals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void fail(const char *what, std::size_t index)
{
	fprintf(stderr, "segment: %s (segment %zu)\n", what, index);
	__builtin_trap();
}

constexpr std::uint8_t FIN = 0x01, PSH = 0x08, CWR = 0x80;

// The frame's headers as parsed here, against which the plan is checked.
struct parsed {
	t_packet outer;
	std::size_t frame_udp_check;  // an outer UDP checksum field that is not zero, else 0
	std::size_t gre_check;        // the GRE checksum field when the C bit is set, else 0
};

static void check_plan(const std::uint8_t *f, std::size_t length, const vnet_header &vnet, const segment_plan &plan,
	parsed *p)
{
	if (!t_find_ip(f, length, &p->outer))
		fail("a frame without an IP packet planned", 0);
	const t_packet &outer = p->outer;
	const bool told = (vnet.flags & VNET_F_NEEDS_CSUM) != 0;
	const std::size_t transport = told ? vnet.csum_start : outer.payload;
	if (plan.inner.transport != transport)
		fail("segmented transport header is not where the vnet header says", plan.inner.transport);
	const bool tcp = plan.inner.protocol == IPPROTO_TCP;
	if (!tcp && plan.inner.protocol != IPPROTO_UDP)
		fail("neither TCP nor UDP segmented", plan.inner.protocol);
	if (told && vnet.csum_offset != (tcp ? 16 : 6))
		fail("planned with a checksum offset that is not the transport's", vnet.csum_offset);
	const std::uint8_t base = vnet.gso_type & ~VNET_GSO_ECN;
	if (!(base == VNET_GSO_TCPV4 && tcp && !plan.inner.ipv6) && !(base == VNET_GSO_TCPV6 && tcp && plan.inner.ipv6)
		&& !(base == VNET_GSO_UDP_L4 && !tcp))
		fail("planned against its GSO type", vnet.gso_type);
	if (vnet.gso_size == 0 || plan.segment_payload != vnet.gso_size)
		fail("segment payload is not the GSO size", plan.segment_payload);
	if (plan.tunnel != (transport != outer.payload))
		fail("encapsulation misjudged", transport);

	const std::uint8_t *ip = f + plan.inner.ip;
	if (!plan.tunnel) {
		if (plan.inner.ip != outer.ip || plan.inner.ipv6 != outer.ipv6 || plan.inner.protocol != outer.protocol)
			fail("plan's IP header is not the frame's", plan.inner.ip);
	} else {
		if (plan.outer.ip != outer.ip || plan.outer.transport != outer.payload || plan.outer.ipv6 != outer.ipv6
			|| plan.outer.protocol != outer.protocol)
			fail("plan's outer IP header is not the frame's", plan.outer.ip);
		if (plan.inner.ip < outer.payload || plan.inner.ip >= transport)
			fail("inner IP header outside the outer packet", plan.inner.ip);
		const bool inner_fits = plan.inner.ipv6
			? transport - plan.inner.ip == 40 && ip[0] >> 4 == 6 && ip[6] == plan.inner.protocol
				&& t_be16(ip + 4) == outer.end - transport
			: (ip[0] & 0x0fu) * 4 == transport - plan.inner.ip && ip[0] >> 4 == 4 && ip[9] == plan.inner.protocol
				&& t_be16(ip + 2) == outer.end - plan.inner.ip;
		if (!inner_fits)
			fail("inner IP header does not lead to the segmented header", plan.inner.ip);
		const std::uint8_t *l4 = f + outer.payload;
		switch (outer.protocol) {
		case IPPROTO_UDP:
			if (plan.inner.ip < outer.payload + 8)
				fail("inner packet inside the outer UDP header", plan.inner.ip);
			p->frame_udp_check = t_be16(l4 + 6) != 0 ? outer.payload + 6 : 0;
			if (plan.outer_checksum != (p->frame_udp_check != 0))
				fail("outer UDP checksum misjudged", plan.outer_checksum);
			break;
		case IPPROTO_GRE:
			p->gre_check = (l4[0] & 0x80) != 0 ? outer.payload + 4 : 0;
			if (plan.inner.ip < outer.payload + (p->gre_check ? 8 : 4)
				|| plan.outer_checksum != (p->gre_check != 0))
				fail("GRE header misjudged", plan.inner.ip);
			break;
		case IPPROTO_IPIP:
		case IPPROTO_IPV6:
			if (plan.inner.ip != outer.payload || plan.outer_checksum)
				fail("IP in IP misjudged", plan.inner.ip);
			break;
		default:
			fail("encapsulation that is none of UDP, GRE, IP in IP", outer.protocol);
		}
	}
	const std::size_t transport_header = tcp ? (f[transport + 12] >> 4) * 4u : 8;
	if (plan.inner.header_end != transport + transport_header || transport_header < (tcp ? 20 : 8))
		fail("header length is not the transport header's end", plan.inner.header_end);
	if (plan.inner.header_end > SEGMENT_HEADERS_MAX || plan.inner.header_end + plan.segment_payload > UDP_PAYLOAD_MAX)
		fail("segments would not fit", plan.inner.header_end);
	if (plan.inner.header_end + plan.payload_length != outer.end)
		fail("payload does not run to the IP packet's end", plan.payload_length);
	const std::size_t payload = plan.payload_length;
	const std::size_t count = payload == 0 ? 1 : (payload + vnet.gso_size - 1) / vnet.gso_size;
	if (plan.count != count)
		fail("segment count", plan.count);
}

// An IP header at ip in a segment that ends at end: its length field, and
// for IPv4 the ID advanced by index and a right header checksum.
static void check_ip(const std::uint8_t *segment, const std::uint8_t *frame, std::size_t ip, std::size_t header,
	bool ipv6, std::size_t end, std::size_t index, const char *which)
{
	const std::uint8_t *h = segment + ip;
	if (ipv6) {
		if (t_be16(h + 4) != end - ip - 40)
			fail(which, index);
		return;
	}
	if (t_be16(h + 2) != end - ip || t_be16(h + 4) != ((t_be16(frame + ip + 4) + index) & 0xffff)
		|| t_fold(t_sum(h, header)) != 0xffff)
		fail(which, index);
}

static void check_segment(const std::uint8_t *f, const segment_plan &plan, const parsed &p, std::size_t index,
	const std::uint8_t *segment, std::size_t length)
{
	const bool tcp = plan.inner.protocol == IPPROTO_TCP;
	const bool last = index + 1 == plan.count;
	const std::size_t transport = plan.inner.transport;
	// The fields that segmentation sets; every other header byte is the frame's.
	bool set[SEGMENT_HEADERS_MAX] = {};
	const auto mark = [&set](std::size_t at, std::size_t n) {
		for (std::size_t i = 0; i < n; ++i)
			set[at + i] = true;
	};
	const auto mark_ip = [&mark](std::size_t ip, bool ipv6) {
		if (ipv6) {
			mark(ip + 4, 2);
		} else {
			mark(ip + 2, 4);
			mark(ip + 10, 2);
		}
	};
	mark_ip(plan.inner.ip, plan.inner.ipv6);
	if (tcp) {
		mark(transport + 4, 4);
		mark(transport + 13, 1);
		mark(transport + 16, 2);
	} else {
		mark(transport + 4, 4);
	}
	if (plan.tunnel) {
		mark_ip(plan.outer.ip, plan.outer.ipv6);
		if (plan.outer.protocol == IPPROTO_UDP)
			mark(plan.outer.transport + 4, 2);
		if (p.frame_udp_check != 0)
			mark(p.frame_udp_check, 2);
		if (p.gre_check != 0)
			mark(p.gre_check, 2);
	}
	for (std::size_t at = 0; at < plan.inner.header_end; ++at)
		if (!set[at] && segment[at] != f[at])
			fail("a header byte that segmentation leaves alone changed", index);

	const std::size_t ip_header = plan.inner.ipv6 ? 40 : (f[plan.inner.ip] & 0x0fu) * 4;
	check_ip(segment, f, plan.inner.ip, ip_header, plan.inner.ipv6, length, index, "inner IP length, ID or checksum");
	const std::uint8_t *t = segment + transport;
	if (tcp) {
		const std::uint8_t flags = t[13];
		const std::uint8_t frame_flags = f[transport + 13];
		const std::size_t before = index * plan.segment_payload;
		if (t_be32(t + 4) != static_cast<std::uint32_t>(t_be32(f + transport + 4) + before))
			fail("sequence number", index);
		if ((flags & ~(FIN | PSH | CWR)) != (frame_flags & ~(FIN | PSH | CWR))
			|| (flags & (FIN | PSH)) != (last ? frame_flags & (FIN | PSH) : 0)
			|| (flags & CWR) != (index == 0 ? frame_flags & CWR : 0))
			fail("TCP flags", index);
	} else if (t_be16(t + 4) != length - transport) {
		fail("UDP length", index);
	}
	const std::uint64_t sum = t_pseudo_sum(segment + plan.inner.ip, plan.inner.ipv6, plan.inner.protocol, length - transport)
		+ t_sum(t, length - transport);
	if (t_fold(sum) != 0xffff || (!tcp && t_be16(t + 6) == 0))
		fail("transport checksum", index);

	if (!plan.tunnel)
		return;
	const std::size_t outer_header = plan.outer.transport - plan.outer.ip;
	check_ip(segment, f, plan.outer.ip, outer_header, plan.outer.ipv6, length, index,
		"outer IP length, ID or checksum");
	const std::uint8_t *l4 = segment + plan.outer.transport;
	const std::size_t l4_length = length - plan.outer.transport;
	if (plan.outer.protocol == IPPROTO_UDP && t_be16(l4 + 4) != l4_length)
		fail("outer UDP length", index);
	if (p.frame_udp_check != 0) {
		const std::uint64_t outer_sum =
			t_pseudo_sum(segment + plan.outer.ip, plan.outer.ipv6, IPPROTO_UDP, l4_length)
			+ t_sum(l4, l4_length);
		if (t_fold(outer_sum) != 0xffff || t_be16(l4 + 6) == 0)
			fail("outer UDP checksum", index);
	}
	if (p.gre_check != 0 && t_fold(t_sum(l4, l4_length)) != 0xffff)
		fail("GRE checksum", index);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < VNET_HDR_LEN)
		return 0;
	vnet_header vnet;
	memcpy(&vnet, data, sizeof vnet);
	const std::size_t length = size - VNET_HDR_LEN;
	const auto copy = t_exact_copy(data + VNET_HDR_LEN, length);
	std::uint8_t *frame = copy.get();

	segment_plan plan;
	if (plan_segments(frame, length, vnet, &plan)) {
		parsed p = {};
		check_plan(frame, length, vnet, plan, &p);
		static std::uint8_t headers[GSO_SEND_SEGMENTS_MAX][SEGMENT_HEADERS_MAX];
		static iovec pieces[2 * GSO_SEND_SEGMENTS_MAX];
		static std::uint8_t segment[UDP_PAYLOAD_MAX];
		std::size_t carried = 0;
		for (std::size_t first = 0; first < plan.count;) {
			const segment_batch train = next_batch(plan, first);
			if (train.first != first || train.count == 0 || train.count > GSO_SEND_SEGMENTS_MAX
				|| first + train.count > plan.count || train.bytes > UDP_PAYLOAD_MAX
				|| train.segment_length != plan.inner.header_end + plan.segment_payload)
				fail("train out of bounds", first);
			lay_out_batch(frame, plan, train, headers, pieces);
			std::size_t bytes = 0;
			for (std::size_t i = 0; i < train.count; ++i) {
				const iovec &head = pieces[2 * i];
				const iovec &payload = pieces[2 * i + 1];
				const std::size_t index = first + i;
				if (head.iov_base != headers[i] || head.iov_len != plan.inner.header_end)
					fail("headers not laid out", index);
				if (payload.iov_base != frame + plan.inner.header_end + carried
					|| payload.iov_len > plan.segment_payload
					|| (payload.iov_len == 0 && plan.payload_length > 0))
					fail("payload not the frame's next", index);
				const std::size_t segment_length = plan.inner.header_end + payload.iov_len;
				if (i + 1 < train.count && segment_length != train.segment_length)
					fail("a segment shorter than its train's length but the last", index);
				memcpy(segment, head.iov_base, head.iov_len);
				memcpy(segment + head.iov_len, payload.iov_base, payload.iov_len);
				check_segment(frame, plan, p, index, segment, segment_length);
				carried += payload.iov_len;
				bytes += segment_length;
			}
			if (bytes != train.bytes)
				fail("train bytes", first);
			first += train.count;
			if (first < plan.count && train.count < GSO_SEND_SEGMENTS_MAX) {
				const std::size_t rest = plan.payload_length - first * plan.segment_payload;
				const std::size_t room = rest < plan.segment_payload ? rest : plan.segment_payload;
				const std::size_t next = plan.inner.header_end + room;
				if (bytes + next <= UDP_PAYLOAD_MAX)
					fail("train ended though the next segment fits", first);
			}
		}
		if (carried != plan.payload_length)
			fail("payload lost or repeated", plan.count);
	}
	return 0;
}
