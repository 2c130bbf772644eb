// What a NIC's offloads would have done to a frame before the wire. A local
// sender (this host, a container behind a veth, a virtual machine behind a
// TAP) leaves two jobs to the interface, and a packet socket sees the frame
// before either is done: the transport checksum, and the cutting of a
// super-frame of up to 64 KiB into wire-sized segments. GRO on a receiving
// interface makes such super-frames too.
//
// Checksums. A frame whose checksum was left to offload comes with a vnet
// header that says where: the sum runs from csum_start to the packet's end
// and goes into the field csum_offset bytes further on, which holds the
// pseudo-header sum that the sender chose. complete_partial_checksum does
// just that, as a NIC does, so it needs no knowledge of the headers: for a
// frame that a host's own overlay (VXLAN, GRE, IP in IP) made, csum_start
// is the inner TCP or UDP header, and the outer UDP checksum, which the
// host's stack already filled in, is left alone. The same sum over the
// transport segment, with the field included as it stands, also needs no
// knowledge of which addresses went into the pseudo-header (an IPv6 routing
// header makes it the final destination's, a home address option the home
// address's). complete_checksum is the parsed form of it for a frame that
// the aux data alone reports (TP_STATUS_CSUMNOTREADY): the first TCP or
// UDP header of an IPv4 or IPv6 frame, its end taken from the IP header's
// length, since a short frame may carry Ethernet padding. A frame that is
// not IPv4 or IPv6 carrying TCP or UDP, that is a fragment, that carries an
// unknown IPv6 extension header, or whose headers or IP length do not fit
// within the received length, is left exactly as it is.
//
// Segmentation. plan_segments reads a super-frame's headers and the GSO
// type and size from its vnet header; write_segment_headers then gives each
// segment the headers the kernel's own software segmentation would: TCP
// sequence numbers advanced by the payload before it, FIN and PSH on the
// last segment only and CWR on the first only, UDP lengths, IPv4 total
// lengths and IDs (+1 per segment) with fresh header checksums, IPv6
// payload lengths, and a full TCP or UDP checksum over each segment. An
// encapsulated super-frame (a host's own VXLAN, GENEVE, GRE or IP in IP
// tunnel over an interface that lets the tunnel's segmentation to the
// device, as a veth does) comes labelled with its inner type and size and
// with csum_start at the inner transport header; its segments get their
// inner headers so, and their outer IP, UDP or GRE headers as the kernel's
// tunnel segmentation makes them: lengths, IPv4 IDs and checksums, and the
// outer UDP or GRE checksum where the frame has one. The payload is never
// copied here: the caller sends each segment as its headers plus a slice of
// the frame. Anything that cannot be segmented exactly (an unknown GSO type,
// a type that does not match the headers, headers that do not fit, an IPv6
// routing header, whose final destination would change the pseudo-header)
// is refused, and the caller drops it.
#include "orvelin.h"

#include <cstring>

// The headers walked through to reach TCP or UDP (EtherTypes and protocol
// numbers are the kernel headers' ETH_P_* and IPPROTO_*).
constexpr std::size_t IPV4_HEADER_MIN = 20;
constexpr std::size_t IPV4_HEADER_MAX = 60;
constexpr std::size_t IPV6_HEADER_LEN = 40;
constexpr std::size_t IPV6_EXT_UNIT = 8;  // extension header lengths count 8-byte units
constexpr std::size_t TCP_HEADER_MIN = 20;
constexpr std::size_t TCP_CHECK_OFFSET = 16;
constexpr std::size_t UDP_HEADER_LEN = 8;
constexpr std::size_t UDP_CHECK_OFFSET = 6;
constexpr std::size_t GRE_HEADER_MIN = 4;
constexpr std::size_t GRE_CHECK_OFFSET = 4;
constexpr std::uint8_t GRE_FLAG_CHECKSUM = 0x80;  // in the first byte
constexpr std::uint8_t GRE_VERSION_MASK = 0x07;   // in the second byte
// The fields that segmentation and merging set.
constexpr std::uint8_t TCP_FIN = 0x01;
constexpr std::uint8_t TCP_PSH = 0x08;
constexpr std::uint8_t TCP_CWR = 0x80;
constexpr std::size_t TCP_SEQ_OFFSET = 4;
constexpr std::size_t TCP_FLAGS_OFFSET = 13;
constexpr std::size_t UDP_LENGTH_OFFSET = 4;
constexpr std::size_t IPV4_LENGTH_OFFSET = 2;
constexpr std::size_t IPV4_ID_OFFSET = 4;
constexpr std::size_t IPV4_CHECK_OFFSET = 10;
constexpr std::size_t IPV4_ADDRS_OFFSET = 12;
constexpr std::size_t IPV6_LENGTH_OFFSET = 4;
constexpr std::size_t IPV6_ADDRS_OFFSET = 8;

// Where the IP header and what it carries lie in a frame.
struct transport_segment {
	std::size_t ip;      // first byte of the IP header
	std::size_t offset;  // first byte after the IP header (and IPv6's extension headers)
	std::size_t length;  // bytes from offset up to the IP packet's end
	std::uint8_t protocol;
	bool ipv6;
	bool routed;  // an IPv6 routing header lies on the way
};

static std::uint16_t read_be16(const std::uint8_t *bytes)
{
	return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Skips the VLAN tags in front of the network header, however many (a
// restored one and those the kernel left inside), and returns the network
// header's offset, or 0 when the frame ends first.
static std::size_t find_network_header(const std::uint8_t *frame, std::size_t length,
	std::uint16_t *ethertype)
{
	for (std::size_t offset = ETH_ADDRS_LEN; offset + 2 <= length; offset += VLAN_TAG_LEN) {
		const std::uint16_t type = read_be16(frame + offset);
		if (type != ETH_P_8021Q && type != ETH_P_8021AD) {
			*ethertype = type;
			return offset + 2;
		}
	}
	return 0;
}

static bool is_transport(std::uint8_t protocol, std::size_t segment_length)
{
	if (protocol == IPPROTO_TCP)
		return segment_length >= TCP_HEADER_MIN;
	if (protocol == IPPROTO_UDP)
		return segment_length >= UDP_HEADER_LEN;
	return false;
}

static bool is_ipv4_fragment(const std::uint8_t *header)
{
	return (read_be16(header + 6) & 0x3fff) != 0;  // more fragments, or an offset
}

static bool find_ipv4_packet(const std::uint8_t *frame, std::size_t length, std::size_t ip,
	transport_segment *segment)
{
	if (ip + IPV4_HEADER_MIN > length)
		return false;
	const std::uint8_t *header = frame + ip;
	const std::size_t header_length = static_cast<std::size_t>(header[0] & 0x0f) * 4;
	const std::size_t total_length = read_be16(header + IPV4_LENGTH_OFFSET);
	if ((header[0] >> 4) != 4 || header_length < IPV4_HEADER_MIN || total_length < header_length
		|| total_length > length - ip || is_ipv4_fragment(header))
		return false;
	segment->ip = ip;
	segment->offset = ip + header_length;
	segment->length = total_length - header_length;
	segment->protocol = header[9];
	segment->ipv6 = false;
	segment->routed = false;
	return true;
}

static bool is_skipped_extension(std::uint8_t next_header)
{
	return next_header == IPPROTO_HOPOPTS || next_header == IPPROTO_ROUTING
		|| next_header == IPPROTO_DSTOPTS;
}

static bool find_ipv6_packet(const std::uint8_t *frame, std::size_t length, std::size_t ip,
	transport_segment *segment)
{
	if (ip + IPV6_HEADER_LEN > length)
		return false;
	const std::uint8_t *header = frame + ip;
	const std::size_t payload_length = read_be16(header + IPV6_LENGTH_OFFSET);
	// A jumbogram (payload length 0) has no room for its hop-by-hop header.
	if ((header[0] >> 4) != 6 || payload_length > length - ip - IPV6_HEADER_LEN)
		return false;
	const std::size_t end = ip + IPV6_HEADER_LEN + payload_length;
	std::size_t offset = ip + IPV6_HEADER_LEN;
	std::uint8_t next_header = header[6];
	segment->routed = false;
	// Every extension header takes at least 8 bytes, so the walk ends.
	while (is_skipped_extension(next_header)) {
		if (next_header == IPPROTO_ROUTING)
			segment->routed = true;
		if (end - offset < IPV6_EXT_UNIT)
			return false;
		const std::size_t extension_length = (static_cast<std::size_t>(frame[offset + 1]) + 1) * IPV6_EXT_UNIT;
		if (extension_length > end - offset)
			return false;
		next_header = frame[offset];
		offset += extension_length;
	}
	segment->ip = ip;
	segment->offset = offset;
	segment->length = end - offset;
	segment->protocol = next_header;
	segment->ipv6 = true;
	return true;
}

// The ones' complement sum of the bytes taken as 16-bit words in the host's
// order, not yet folded to 16 bits but below 2^33, so that a few such sums
// add without overflow. The sum does not depend on byte order beyond a swap
// of its two halves, so the folded result goes back into the frame with a
// plain memcpy. The bulk is summed 8 bytes at a time with the carry added
// back in, which is the same ones' complement sum.
static std::uint64_t add_words(const std::uint8_t *bytes, std::size_t length)
{
	std::uint64_t sum = 0;
	std::size_t at = 0;
	for (; at + 8 <= length; at += 8) {
		std::uint64_t word;
		memcpy(&word, bytes + at, sizeof word);
		sum += word;
		sum += sum < word ? 1 : 0;
	}
	sum = (sum & 0xffffffff) + (sum >> 32);
	if (at + 4 <= length) {
		std::uint32_t word;
		memcpy(&word, bytes + at, sizeof word);
		sum += word;
		at += 4;
	}
	if (at + 2 <= length) {
		std::uint16_t half;
		memcpy(&half, bytes + at, sizeof half);
		sum += half;
		at += 2;
	}
	if (at < length) {
		const std::uint8_t last[2] = {bytes[at], 0};  // an odd last byte is padded with zero
		std::uint16_t half;
		memcpy(&half, last, sizeof half);
		sum += half;
	}
	return sum;
}

static std::uint16_t fold(std::uint64_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
}

// Finds the outermost IP packet of an IPv4 or IPv6 frame, whatever it carries.
static bool find_ip_packet(const std::uint8_t *frame, std::size_t length, transport_segment *segment)
{
	std::uint16_t ethertype = 0;
	const std::size_t ip = find_network_header(frame, length, &ethertype);
	if (ip == 0)
		return false;
	if (ethertype == ETH_P_IP)
		return find_ipv4_packet(frame, length, ip, segment);
	if (ethertype == ETH_P_IPV6)
		return find_ipv6_packet(frame, length, ip, segment);
	return false;
}

// Finds the TCP or UDP segment of an IPv4 or IPv6 frame.
static bool find_transport_segment(const std::uint8_t *frame, std::size_t length, transport_segment *segment)
{
	return find_ip_packet(frame, length, segment) && is_transport(segment->protocol, segment->length);
}

static void store_checksum(std::uint8_t *field, std::uint64_t sum, bool udp)
{
	std::uint16_t checksum = static_cast<std::uint16_t>(~fold(sum));
	if (udp && checksum == 0)
		checksum = 0xffff;  // 0 would mean "no checksum" in UDP
	memcpy(field, &checksum, sizeof checksum);
}

void complete_checksum(std::uint8_t *frame, std::size_t length)
{
	transport_segment segment;
	if (!find_transport_segment(frame, length, &segment))
		return;
	const bool udp = segment.protocol == IPPROTO_UDP;
	const std::size_t field = segment.offset + (udp ? UDP_CHECK_OFFSET : TCP_CHECK_OFFSET);
	store_checksum(frame + field, add_words(frame + segment.offset, segment.length), udp);
}

// SCTP keeps a CRC32c where TCP and UDP keep their sums; a ones' complement
// sum there would spoil it, so such a frame goes on as it is.
constexpr std::size_t SCTP_CHECK_OFFSET = 8;

// The sum runs to the end of the outermost IP packet where the frame has
// one around csum_start, so that Ethernet padding behind it never counts,
// and to the frame's end otherwise.
bool complete_partial_checksum(std::uint8_t *frame, std::size_t length, std::size_t start, std::size_t offset)
{
	transport_segment outer;
	std::size_t end = length;
	if (find_ip_packet(frame, length, &outer) && start >= outer.offset && start < outer.offset + outer.length)
		end = outer.offset + outer.length;
	if (start < ETH_ADDRS_LEN + 2 || start >= end || offset > end - start || end - start - offset < 2
		|| offset == SCTP_CHECK_OFFSET)
		return false;
	store_checksum(frame + start + offset, add_words(frame + start, end - start), offset == UDP_CHECK_OFFSET);
	return true;
}

static void write_be16(std::uint8_t *bytes, std::size_t value)
{
	bytes[0] = static_cast<std::uint8_t>(value >> 8);
	bytes[1] = static_cast<std::uint8_t>(value);
}

static std::uint32_t read_be32(const std::uint8_t *bytes)
{
	return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16
		| static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

static void write_be32(std::uint8_t *bytes, std::uint32_t value)
{
	bytes[0] = static_cast<std::uint8_t>(value >> 24);
	bytes[1] = static_cast<std::uint8_t>(value >> 16);
	bytes[2] = static_cast<std::uint8_t>(value >> 8);
	bytes[3] = static_cast<std::uint8_t>(value);
}

// The protocol that a GSO type segments, or 0 for a type that cannot be
// segmented here. The ECN bit only says that CWR may be set.
static std::uint8_t gso_protocol(std::uint8_t gso_type, bool ipv6)
{
	switch (gso_type & ~VNET_GSO_ECN) {
	case VNET_GSO_TCPV4:
		return ipv6 ? 0 : IPPROTO_TCP;
	case VNET_GSO_TCPV6:
		return ipv6 ? IPPROTO_TCP : 0;
	case VNET_GSO_UDP_L4:
		return IPPROTO_UDP;
	default:
		return 0;
	}
}

// The inner IP header of an encapsulated frame: the one that ends where the
// inner transport header begins, lies within the outer packet, carries the
// GSO type's protocol and runs to the outer packet's end. An inner IPv6
// header must be followed by TCP or UDP directly.
static bool find_inner_packet(const std::uint8_t *frame, const transport_segment &outer, std::size_t transport,
	std::uint8_t gso_type, transport_segment *inner)
{
	const std::size_t end = outer.offset + outer.length;
	inner->offset = transport;
	inner->length = end - transport;
	inner->routed = false;
	const std::uint8_t protocol_v4 = gso_protocol(gso_type, false);
	for (std::size_t header = IPV4_HEADER_MIN; protocol_v4 != 0 && header <= IPV4_HEADER_MAX; header += 4) {
		if (transport < outer.offset + header)
			break;
		const std::uint8_t *ip = frame + transport - header;
		if (ip[0] == (0x40 | header / 4) && ip[9] == protocol_v4 && read_be16(ip + IPV4_LENGTH_OFFSET) == end - (transport - header)
			&& !is_ipv4_fragment(ip)) {
			inner->ip = transport - header;
			inner->protocol = protocol_v4;
			inner->ipv6 = false;
			return true;
		}
	}
	const std::uint8_t protocol_v6 = gso_protocol(gso_type, true);
	if (protocol_v6 == 0 || transport < outer.offset + IPV6_HEADER_LEN)
		return false;
	const std::uint8_t *ip = frame + transport - IPV6_HEADER_LEN;
	if ((ip[0] >> 4) != 6 || ip[6] != protocol_v6 || read_be16(ip + IPV6_LENGTH_OFFSET) != end - transport)
		return false;
	inner->ip = transport - IPV6_HEADER_LEN;
	inner->protocol = protocol_v6;
	inner->ipv6 = true;
	return true;
}

// What lies between the outer IP header and the inner one: a UDP tunnel's
// UDP header (VXLAN, GENEVE and the like: the tunnel's own header and the
// inner link header are carried as they are), a GRE header, or nothing
// (IP in IP). Sets the plan's outer fields; false for anything else.
static bool plan_outer_headers(const std::uint8_t *frame, const transport_segment &outer,
	const transport_segment &inner, segment_plan *plan)
{
	const std::uint8_t *l4 = frame + outer.offset;
	plan->tunnel = true;
	plan->outer_ip = outer.ip;
	plan->outer_next = outer.offset;
	plan->outer_protocol = outer.protocol;
	plan->outer_ipv6 = outer.ipv6;
	switch (outer.protocol) {
	case IPPROTO_UDP:
		plan->outer_checksum = read_be16(l4 + UDP_CHECK_OFFSET) != 0;
		return inner.ip >= outer.offset + UDP_HEADER_LEN && read_be16(l4 + UDP_LENGTH_OFFSET) == outer.length;
	case IPPROTO_GRE:
		plan->outer_checksum = (l4[0] & GRE_FLAG_CHECKSUM) != 0;
		return inner.ip >= outer.offset + GRE_HEADER_MIN + (plan->outer_checksum ? 4 : 0)
			&& (l4[1] & GRE_VERSION_MASK) == 0;
	case IPPROTO_IPIP:
	case IPPROTO_IPV6:
		plan->outer_checksum = false;
		return inner.ip == outer.offset;
	default:
		return false;
	}
}

// Where the segmented transport header lies. The vnet header says so when
// the frame needs a checksum, as every super-frame does: at csum_start,
// which for an encapsulated frame is the inner transport header. Without it
// the first TCP or UDP header is taken. The outer IP packet is in outer.
static bool find_segmented_transport(const std::uint8_t *frame, const transport_segment &outer,
	const vnet_header &vnet, transport_segment *segment, segment_plan *plan)
{
	const bool told = (vnet.flags & VNET_F_NEEDS_CSUM) != 0;
	const std::size_t transport = told ? vnet.csum_start : outer.offset;
	if (transport == outer.offset) {
		*segment = outer;
		return is_transport(outer.protocol, outer.length) && gso_protocol(vnet.gso_type, outer.ipv6) == outer.protocol;
	}
	if (transport < outer.offset || transport - outer.offset >= outer.length)
		return false;
	return find_inner_packet(frame, outer, transport, vnet.gso_type, segment)
		&& is_transport(segment->protocol, segment->length) && plan_outer_headers(frame, outer, *segment, plan);
}

bool plan_segments(const std::uint8_t *frame, std::size_t length, const vnet_header &vnet,
	segment_plan *plan)
{
	*plan = {};
	transport_segment outer;
	transport_segment segment;
	if (!find_ip_packet(frame, length, &outer) || outer.routed || vnet.gso_size == 0
		|| !find_segmented_transport(frame, outer, vnet, &segment, plan))
		return false;
	const bool tcp = segment.protocol == IPPROTO_TCP;
	if ((vnet.flags & VNET_F_NEEDS_CSUM) != 0 && vnet.csum_offset != (tcp ? TCP_CHECK_OFFSET : UDP_CHECK_OFFSET))
		return false;
	std::size_t transport_header = UDP_HEADER_LEN;
	if (tcp) {
		transport_header = static_cast<std::size_t>(frame[segment.offset + 12] >> 4) * 4;
		if (transport_header < TCP_HEADER_MIN || transport_header > segment.length)
			return false;
	} else if (read_be16(frame + segment.offset + UDP_LENGTH_OFFSET) != segment.length) {
		return false;
	}
	const std::size_t header_length = segment.offset + transport_header;
	if (header_length > SEGMENT_HEADERS_MAX)
		return false;
	// The payload's sum is added to those of the headers before it, which
	// needs them to be whole 16-bit words.
	if (plan->outer_checksum && (header_length - plan->outer_next) % 2 != 0)
		return false;
	const std::size_t payload = segment.length - transport_header;
	const std::size_t per_segment = vnet.gso_size;
	if (header_length + per_segment > UDP_PAYLOAD_MAX)
		return false;

	plan->ip_offset = segment.ip;
	plan->transport_offset = segment.offset;
	plan->header_length = header_length;
	plan->payload_length = payload;
	plan->segment_payload = per_segment;
	plan->count = payload == 0 ? 1 : (payload + per_segment - 1) / per_segment;
	plan->protocol = segment.protocol;
	plan->ipv6 = segment.ipv6;
	return true;
}

// The pseudo-header's sum for a transport segment of that many bytes behind
// the IP header at ip: the two addresses as the header holds them, the
// protocol and the length.
static std::uint64_t pseudo_header_sum(const std::uint8_t *ip, bool ipv6, std::uint8_t protocol,
	std::size_t transport_length)
{
	std::uint8_t tail[8] = {};
	std::uint64_t sum;
	if (ipv6) {
		sum = add_words(ip + IPV6_ADDRS_OFFSET, 32);
		write_be32(tail, static_cast<std::uint32_t>(transport_length));
		tail[7] = protocol;
	} else {
		sum = add_words(ip + IPV4_ADDRS_OFFSET, 8);
		tail[5] = protocol;
		write_be16(tail + 6, transport_length);
	}
	return sum + add_words(tail, sizeof tail);
}

// An IP header's length field for a packet that runs from ip to end, and
// for IPv4 the ID advanced by index and a fresh header checksum.
static void write_ip_header(std::uint8_t *ip, bool ipv6, std::size_t header_length, std::size_t packet_length,
	std::size_t index)
{
	if (ipv6) {
		write_be16(ip + IPV6_LENGTH_OFFSET, packet_length - IPV6_HEADER_LEN);
		return;
	}
	write_be16(ip + IPV4_LENGTH_OFFSET, packet_length);
	write_be16(ip + IPV4_ID_OFFSET, (read_be16(ip + IPV4_ID_OFFSET) + index) & 0xffff);
	memset(ip + IPV4_CHECK_OFFSET, 0, 2);
	const std::uint16_t check = static_cast<std::uint16_t>(~fold(add_words(ip, header_length)));
	memcpy(ip + IPV4_CHECK_OFFSET, &check, sizeof check);
}

// An encapsulated segment's outer headers: the outer IP length (and IPv4 ID
// and checksum), the UDP length, and the UDP or GRE checksum where the
// frame carries one, over the segment's headers from there and its payload.
static void write_outer_headers(std::uint8_t *headers, const segment_plan &plan, std::size_t index,
	std::size_t segment_length, std::uint64_t payload_sum)
{
	std::uint8_t *ip = headers + plan.outer_ip;
	write_ip_header(ip, plan.outer_ipv6, plan.outer_next - plan.outer_ip, segment_length - plan.outer_ip, index);
	std::uint8_t *l4 = headers + plan.outer_next;
	const std::size_t l4_length = segment_length - plan.outer_next;
	const std::size_t l4_headers = plan.header_length - plan.outer_next;
	if (plan.outer_protocol == IPPROTO_UDP) {
		write_be16(l4 + UDP_LENGTH_OFFSET, l4_length);
		if (plan.outer_checksum) {
			memset(l4 + UDP_CHECK_OFFSET, 0, 2);
			const std::uint64_t sum = pseudo_header_sum(ip, plan.outer_ipv6, IPPROTO_UDP, l4_length)
				+ add_words(l4, l4_headers) + payload_sum;
			store_checksum(l4 + UDP_CHECK_OFFSET, sum, true);
		}
	} else if (plan.outer_protocol == IPPROTO_GRE && plan.outer_checksum) {
		memset(l4 + GRE_CHECK_OFFSET, 0, 2);
		store_checksum(l4 + GRE_CHECK_OFFSET, add_words(l4, l4_headers) + payload_sum, false);
	}
}

std::size_t write_segment_headers(const std::uint8_t *frame, const segment_plan &plan, std::size_t index,
	std::uint8_t *headers)
{
	const std::size_t before = index * plan.segment_payload;
	const std::size_t rest = plan.payload_length - before;
	const std::size_t payload = rest < plan.segment_payload ? rest : plan.segment_payload;
	const bool last = index + 1 == plan.count;
	memcpy(headers, frame, plan.header_length);

	std::uint8_t *ip = headers + plan.ip_offset;
	const std::size_t segment_length = plan.header_length + payload;
	write_ip_header(ip, plan.ipv6, plan.transport_offset - plan.ip_offset, segment_length - plan.ip_offset, index);

	std::uint8_t *transport = headers + plan.transport_offset;
	const std::size_t transport_header = plan.header_length - plan.transport_offset;
	const std::size_t transport_length = transport_header + payload;
	const bool udp = plan.protocol == IPPROTO_UDP;
	if (!udp) {
		const std::uint32_t sequence = read_be32(transport + TCP_SEQ_OFFSET);
		write_be32(transport + TCP_SEQ_OFFSET, static_cast<std::uint32_t>(sequence + before));
		if (!last)
			transport[TCP_FLAGS_OFFSET] &= static_cast<std::uint8_t>(~(TCP_FIN | TCP_PSH));
		if (index > 0)
			transport[TCP_FLAGS_OFFSET] &= static_cast<std::uint8_t>(~TCP_CWR);
	} else {
		write_be16(transport + UDP_LENGTH_OFFSET, transport_length);
	}
	std::uint8_t *check_field = transport + (udp ? UDP_CHECK_OFFSET : TCP_CHECK_OFFSET);
	memset(check_field, 0, 2);
	// The transport header is a whole number of 16-bit words, so the payload's
	// words line up with the header's and the two sums add.
	const std::uint64_t payload_sum = add_words(frame + plan.header_length + before, payload);
	const std::uint64_t sum = pseudo_header_sum(ip, plan.ipv6, plan.protocol, transport_length)
		+ add_words(transport, transport_header) + payload_sum;
	store_checksum(check_field, sum, udp);
	if (plan.tunnel)
		write_outer_headers(headers, plan, index, segment_length, payload_sum);
	return payload;
}

segment_train next_train(const segment_plan &plan, std::size_t first)
{
	segment_train train = {first, 0, plan.header_length + plan.segment_payload, 0};
	while (first + train.count < plan.count && train.count < TRAIN_SEGMENTS_MAX) {
		const std::size_t before = (first + train.count) * plan.segment_payload;
		const std::size_t rest = plan.payload_length - before;
		const std::size_t payload = rest < plan.segment_payload ? rest : plan.segment_payload;
		if (train.bytes + plan.header_length + payload > UDP_PAYLOAD_MAX)
			break;
		train.bytes += plan.header_length + payload;
		++train.count;
	}
	return train;
}

void lay_out_train(const std::uint8_t *frame, const segment_plan &plan, const segment_train &train,
	std::uint8_t (*headers)[SEGMENT_HEADERS_MAX], iovec *pieces)
{
	for (std::size_t i = 0; i < train.count; ++i) {
		const std::size_t index = train.first + i;
		const std::size_t payload = write_segment_headers(frame, plan, index, headers[i]);
		pieces[2 * i] = {headers[i], plan.header_length};
		pieces[2 * i + 1] = {const_cast<std::uint8_t *>(frame + plan.header_length + index * plan.segment_payload),
			payload};
	}
}

std::size_t split_train(std::size_t length, std::size_t segment_size, std::size_t *pieces, std::size_t max)
{
	if (segment_size == 0 || segment_size >= length) {
		pieces[0] = length;
		return 1;
	}
	std::size_t count = 0;
	for (std::size_t at = 0; at < length && count < max; at += segment_size)
		pieces[count++] = length - at < segment_size ? length - at : segment_size;
	return count;
}

// A frame that may start or extend a merge: an IPv4 (no options) or IPv6 (no
// extension headers) TCP segment with payload, no flag but ACK, PSH, FIN,
// CWR and ECE, no padding, not a fragment, and valid IP and TCP checksums:
// a merged frame's checksum is left to offload, so a damaged segment must
// not be merged into one that looks sound.
struct mergeable_segment {
	std::size_t ip;             // offset of the IP header
	std::size_t transport;      // offset of the TCP header
	std::size_t header_length;  // up to the end of the TCP header
	std::size_t payload;
	bool ipv6;
};

constexpr std::uint8_t TCP_MERGEABLE_FLAGS = 0x10 | TCP_PSH | TCP_FIN | TCP_CWR | 0x40;  // ACK ECE

static bool find_mergeable_segment(const std::uint8_t *frame, std::size_t length, mergeable_segment *segment)
{
	transport_segment found;
	if (!find_transport_segment(frame, length, &found) || found.protocol != IPPROTO_TCP)
		return false;
	if (found.offset + found.length != length)
		return false;  // padding, or bytes the stack would not take as the packet
	if (found.ipv6 ? found.offset != found.ip + IPV6_HEADER_LEN : found.offset != found.ip + IPV4_HEADER_MIN)
		return false;
	const std::uint8_t *tcp = frame + found.offset;
	const std::size_t tcp_header = static_cast<std::size_t>(tcp[12] >> 4) * 4;
	if (tcp_header < TCP_HEADER_MIN || tcp_header >= found.length)
		return false;
	if ((tcp[TCP_FLAGS_OFFSET] & ~TCP_MERGEABLE_FLAGS) != 0 || (tcp[12] & 0x0f) != 0)
		return false;
	segment->ip = found.ip;
	segment->transport = found.offset;
	segment->header_length = found.offset + tcp_header;
	segment->payload = found.length - tcp_header;
	segment->ipv6 = found.ipv6;

	const std::uint64_t sum = pseudo_header_sum(frame + found.ip, found.ipv6, IPPROTO_TCP, found.length)
		+ add_words(tcp, found.length);
	if (fold(sum) != 0xffff)
		return false;
	return found.ipv6 || fold(add_words(frame + found.ip, IPV4_HEADER_MIN)) == 0xffff;
}

// Whether next continues the stream of prev in order: the same link header,
// tags and IP header but for length, ID and checksum (the ID one more), the
// same TCP header but for the sequence number, PSH, FIN and CWR and the
// checksum, and the sequence number right after prev's payload. prev must
// not have ended the stream's burst (PSH or FIN), nor next bring CWR.
static bool continues(const std::uint8_t *prev, const mergeable_segment &p, const std::uint8_t *next,
	const mergeable_segment &n)
{
	if (n.header_length != p.header_length || n.ip != p.ip || n.ipv6 != p.ipv6)
		return false;
	if (memcmp(prev, next, p.ip) != 0)
		return false;
	const std::uint8_t *pi = prev + p.ip;
	const std::uint8_t *ni = next + n.ip;
	if (p.ipv6) {
		if (memcmp(pi, ni, IPV6_LENGTH_OFFSET) != 0 || memcmp(pi + 6, ni + 6, IPV6_HEADER_LEN - 6) != 0)
			return false;
	} else {
		if (pi[0] != ni[0] || pi[1] != ni[1] || memcmp(pi + 6, ni + 6, 4) != 0 || memcmp(pi + 12, ni + 12, 8) != 0)
			return false;
		if (read_be16(ni + IPV4_ID_OFFSET) != ((read_be16(pi + IPV4_ID_OFFSET) + 1) & 0xffff))
			return false;
	}
	const std::uint8_t *pt = prev + p.transport;
	const std::uint8_t *nt = next + n.transport;
	const std::size_t tcp_header = p.header_length - p.transport;
	if ((pt[TCP_FLAGS_OFFSET] & (TCP_PSH | TCP_FIN)) != 0 || (nt[TCP_FLAGS_OFFSET] & TCP_CWR) != 0)
		return false;
	if (memcmp(pt, nt, TCP_SEQ_OFFSET) != 0 || memcmp(pt + 8, nt + 8, 5) != 0 || memcmp(pt + 14, nt + 14, 2) != 0
		|| memcmp(pt + 18, nt + 18, tcp_header - 18) != 0)
		return false;
	if (((pt[TCP_FLAGS_OFFSET] ^ nt[TCP_FLAGS_OFFSET]) & ~(TCP_PSH | TCP_FIN | TCP_CWR)) != 0)
		return false;
	return read_be32(nt + TCP_SEQ_OFFSET) == static_cast<std::uint32_t>(read_be32(pt + TCP_SEQ_OFFSET) + p.payload);
}

std::size_t merge_segments(const std::uint8_t *data, const std::size_t *lengths, std::size_t count,
	const merge_limits &limits, std::uint8_t *out, std::size_t *out_length)
{
	mergeable_segment first;
	if (count < 2 || limits.segments_max < 2 || !find_mergeable_segment(data, lengths[0], &first))
		return 0;
	// The interface would refuse the first segment alone, and no later one is
	// larger: each must fit its MTU as a NIC would put it on the wire.
	if (lengths[0] - first.ip > limits.mtu)
		return 0;
	// The merged packet's IP length must stay within 16 bits.
	const std::size_t payload_room = 65535 - (first.header_length - first.ip);
	const std::uint8_t *prev = data;
	mergeable_segment p = first;
	std::size_t payload = first.payload;
	std::size_t merged = 1;
	const std::uint8_t *next = data + lengths[0];
	while (merged < count && merged < limits.segments_max) {
		mergeable_segment n;
		if (p.payload != first.payload || !find_mergeable_segment(next, lengths[merged], &n)
			|| n.payload > first.payload || payload + n.payload > payload_room
			|| first.header_length + payload + n.payload > limits.frame_max || !continues(prev, p, next, n))
			break;
		payload += n.payload;
		prev = next;
		p = n;
		next += lengths[merged];
		++merged;
	}
	if (merged < 2)
		return 0;

	// The first segment's headers, then every segment's payload in order.
	std::uint8_t *frame = out + VNET_HDR_LEN;
	memcpy(frame, data, first.header_length);
	std::size_t at = first.header_length;
	const std::uint8_t *segment = data;
	for (std::size_t i = 0; i < merged; ++i) {
		const std::size_t header_length = first.header_length;
		memcpy(frame + at, segment + header_length, lengths[i] - header_length);
		at += lengths[i] - header_length;
		segment += lengths[i];
	}

	std::uint8_t *ip = frame + first.ip;
	std::uint8_t *tcp = frame + first.transport;
	const std::size_t tcp_length = at - first.transport;
	write_ip_header(ip, first.ipv6, first.transport - first.ip, at - first.ip, 0);
	// PSH and FIN of the last segment; the rest of the flags are the first's.
	tcp[TCP_FLAGS_OFFSET] |= static_cast<std::uint8_t>(prev[p.transport + TCP_FLAGS_OFFSET] & (TCP_PSH | TCP_FIN));
	// The checksum is left to offload: the field holds the pseudo-header sum.
	const std::uint16_t partial = fold(pseudo_header_sum(ip, first.ipv6, IPPROTO_TCP, tcp_length));
	memcpy(tcp + TCP_CHECK_OFFSET, &partial, sizeof partial);

	vnet_header vnet = {};
	vnet.flags = VNET_F_NEEDS_CSUM;
	vnet.gso_type = first.ipv6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
	if ((tcp[TCP_FLAGS_OFFSET] & TCP_CWR) != 0)
		vnet.gso_type |= VNET_GSO_ECN;
	vnet.hdr_len = static_cast<std::uint16_t>(first.header_length);
	vnet.gso_size = static_cast<std::uint16_t>(first.payload);
	vnet.csum_start = static_cast<std::uint16_t>(first.transport);
	vnet.csum_offset = static_cast<std::uint16_t>(TCP_CHECK_OFFSET);
	memcpy(out, &vnet, sizeof vnet);
	*out_length = at;
	return merged;
}
