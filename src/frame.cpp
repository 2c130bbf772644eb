// The frame module: what is done to a frame on its way. It owns no socket,
// counts nothing and reads no global state; the forwarders call it, and
// count the frame_outcome flags it returns. Its entry points:
// - frame_to_tunnel (section "to the tunnel"): a frame from the packet
//   socket gets what a NIC's offloads would have done (tag restoration,
//   checksum completion, segmentation of a super-frame) and leaves as
//   datagrams, in batches of one UDP_SEGMENT send each;
// - frames_to_interface ("to the interface"): a GRO buffer from the tunnel
//   becomes frames, in-order TCP segments merged back into super-frames
//   ("merging") within what the interface takes whole;
// - frame_flow_id and its keyed hash ("flows"): the flow a frame belongs to.
// Sections on the way: header fields, sums, parsing, tag restoration,
// checksums, fitting the path, segmentation plans, segments. The offloads
// and how each is undone are told in docs/offloads.md; the steps the tests
// reach one by one are declared in frame_internals.h.
#include "frame_internals.h"

#include <linux/if_ether.h>

#include <cstring>

// ---------------------------------------------------------------- header fields
// EtherTypes and protocol numbers are the kernel headers' ETH_P_* and
// IPPROTO_*; offsets count from the start of their header.
constexpr std::size_t IPV4_HEADER_MIN = 20;
constexpr std::size_t IPV4_HEADER_MAX = 60;
constexpr std::size_t IPV4_LENGTH_OFFSET = 2;
constexpr std::size_t IPV4_ID_OFFSET = 4;
constexpr std::size_t IPV4_FRAGMENT_OFFSET = 6;  // flags and fragment offset
constexpr std::size_t IPV4_PROTOCOL_OFFSET = 9;
constexpr std::size_t IPV4_CHECK_OFFSET = 10;
constexpr std::size_t IPV4_ADDRS_OFFSET = 12;         // source and destination, 8 bytes
constexpr std::uint16_t IPV4_FRAGMENT_BITS = 0x3fff;  // more fragments, and the offset
constexpr std::size_t IPV6_HEADER_LEN = 40;
constexpr std::size_t IPV6_LENGTH_OFFSET = 4;
constexpr std::size_t IPV6_NEXT_HEADER_OFFSET = 6;
constexpr std::size_t IPV6_ADDRS_OFFSET = 8;  // source and destination, 32 bytes
constexpr std::size_t IPV6_EXT_UNIT = 8;      // extension header lengths count 8-byte units
constexpr std::size_t TCP_HEADER_MIN = 20;
constexpr std::size_t TCP_SEQ_OFFSET = 4;
constexpr std::size_t TCP_ACK_OFFSET = 8;
constexpr std::size_t TCP_DATA_OFFSET = 12;  // header length in its high 4 bits, in 4-byte words
constexpr std::size_t TCP_FLAGS_OFFSET = 13;
constexpr std::size_t TCP_WINDOW_OFFSET = 14;
constexpr std::size_t TCP_CHECK_OFFSET = 16;
constexpr std::size_t TCP_URGENT_OFFSET = 18;
constexpr std::uint8_t TCP_FIN = 0x01;
constexpr std::uint8_t TCP_SYN = 0x02;
constexpr std::uint8_t TCP_PSH = 0x08;
constexpr std::uint8_t TCP_ACK = 0x10;
constexpr std::uint8_t TCP_ECE = 0x40;
constexpr std::uint8_t TCP_CWR = 0x80;
constexpr std::uint8_t TCP_OPTION_END = 0;
constexpr std::uint8_t TCP_OPTION_NOP = 1;
constexpr std::uint8_t TCP_OPTION_MSS = 2;
constexpr std::size_t TCP_OPTION_MSS_LEN = 4;
constexpr std::size_t UDP_HEADER_LEN = 8;
constexpr std::size_t UDP_LENGTH_OFFSET = 4;
constexpr std::size_t UDP_CHECK_OFFSET = 6;
constexpr std::size_t GRE_HEADER_MIN = 4;
constexpr std::size_t GRE_CHECK_OFFSET = 4;
constexpr std::uint8_t GRE_FLAG_CHECKSUM = 0x80;  // in the first byte
constexpr std::uint8_t GRE_VERSION_MASK = 0x07;   // in the second byte
// SCTP keeps a CRC32c where TCP and UDP keep their sums; a ones' complement
// sum there would spoil it.
constexpr std::size_t SCTP_CHECK_OFFSET = 8;

static std::uint16_t read_be16(const std::uint8_t *bytes)
{
	return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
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

static std::size_t tcp_header_length(const std::uint8_t *tcp)
{
	return static_cast<std::size_t>(tcp[TCP_DATA_OFFSET] >> 4) * 4;
}

// ---------------------------------------------------------------- sums

// The ones' complement sum of the bytes taken as 16-bit words in the host's
// order, not yet folded to 16 bits but below 2^48 for anything up to 64 KiB
// and more, so that a few such sums add without overflow. The sum does not
// depend on byte order beyond a swap of its two halves, so the folded result
// goes back into the frame with a plain memcpy. The bulk is summed as 32-bit
// words into 64 bits, which is the same ones' complement sum once folded
// (2^16 is 1 modulo 2^16 - 1), needs no carry, and so lets the compiler sum
// many words at once in vector registers: the sum runs at twice the speed
// of one 64-bit word at a time with its carry added back in.
static std::uint64_t add_tail_words(const std::uint8_t *bytes, std::size_t length, std::size_t at, std::uint64_t sum)
{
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

static std::uint64_t add_words(const std::uint8_t *bytes, std::size_t length)
{
	std::uint64_t sum = 0;
	std::size_t at = 0;
	for (; at + 4 <= length; at += 4) {
		std::uint32_t word;
		memcpy(&word, bytes + at, sizeof word);
		sum += word;
	}
	return add_tail_words(bytes, length, at, sum);
}

// add_words over bytes that it copies to to on the way: one pass over them,
// where a copy and then a sum would be two.
static std::uint64_t copy_adding_words(std::uint8_t *to, const std::uint8_t *bytes, std::size_t length)
{
	std::uint64_t sum = 0;
	std::size_t at = 0;
	for (; at + 4 <= length; at += 4) {
		std::uint32_t word;
		memcpy(&word, bytes + at, sizeof word);
		memcpy(to + at, &word, sizeof word);
		sum += word;
	}
	memcpy(to + at, bytes + at, length - at);
	return add_tail_words(bytes, length, at, sum);
}

static std::uint16_t fold(std::uint64_t sum)
{
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
}

static void store_checksum(std::uint8_t *field, std::uint64_t sum, bool udp)
{
	std::uint16_t checksum = static_cast<std::uint16_t>(~fold(sum));
	if (udp && checksum == 0)
		checksum = 0xffff;  // 0 would mean "no checksum" in UDP
	memcpy(field, &checksum, sizeof checksum);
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

// An IP header's length field for a packet that runs from ip to ip +
// packet_length, and for IPv4 the ID advanced by index and a fresh header
// checksum over its header_length bytes.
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

// ---------------------------------------------------------------- parsing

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

static bool is_ipv4_fragment(const std::uint8_t *header)
{
	return (read_be16(header + IPV4_FRAGMENT_OFFSET) & IPV4_FRAGMENT_BITS) != 0;
}

static bool find_ipv4_packet(const std::uint8_t *frame, std::size_t length, std::size_t ip, header_layout *layout)
{
	if (ip + IPV4_HEADER_MIN > length)
		return false;
	const std::uint8_t *header = frame + ip;
	const std::size_t header_length = static_cast<std::size_t>(header[0] & 0x0f) * 4;
	const std::size_t total_length = read_be16(header + IPV4_LENGTH_OFFSET);
	if ((header[0] >> 4) != 4 || header_length < IPV4_HEADER_MIN || total_length < header_length
		|| total_length > length - ip || is_ipv4_fragment(header))
		return false;
	*layout = {ip, ip + header_length, 0, ip + total_length, header[IPV4_PROTOCOL_OFFSET], false, false};
	return true;
}

static bool is_skipped_extension(std::uint8_t next_header)
{
	return next_header == IPPROTO_HOPOPTS || next_header == IPPROTO_ROUTING || next_header == IPPROTO_DSTOPTS;
}

static bool find_ipv6_packet(const std::uint8_t *frame, std::size_t length, std::size_t ip, header_layout *layout)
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
	std::uint8_t next_header = header[IPV6_NEXT_HEADER_OFFSET];
	bool routed = false;
	// Every extension header takes at least 8 bytes, so the walk ends.
	while (is_skipped_extension(next_header)) {
		if (next_header == IPPROTO_ROUTING)
			routed = true;
		if (end - offset < IPV6_EXT_UNIT)
			return false;
		const std::size_t extension_length = (static_cast<std::size_t>(frame[offset + 1]) + 1) * IPV6_EXT_UNIT;
		if (extension_length > end - offset)
			return false;
		next_header = frame[offset];
		offset += extension_length;
	}
	*layout = {ip, offset, 0, end, next_header, true, routed};
	return true;
}

// Finds the outermost IP packet of an IPv4 or IPv6 frame, whatever it carries.
static bool find_ip_packet(const std::uint8_t *frame, std::size_t length, header_layout *layout)
{
	std::uint16_t ethertype = 0;
	const std::size_t ip = find_network_header(frame, length, &ethertype);
	if (ip == 0)
		return false;
	if (ethertype == ETH_P_IP)
		return find_ipv4_packet(frame, length, ip, layout);
	if (ethertype == ETH_P_IPV6)
		return find_ipv6_packet(frame, length, ip, layout);
	return false;
}

// Whether the packet is TCP or UDP with room for the shortest such header.
static bool has_room_for_transport(const header_layout &layout)
{
	const std::size_t room = layout.end - layout.transport;
	if (layout.protocol == IPPROTO_TCP)
		return room >= TCP_HEADER_MIN;
	if (layout.protocol == IPPROTO_UDP)
		return room >= UDP_HEADER_LEN;
	return false;
}

// Whether the packet carries a whole TCP or UDP header where its IP headers
// end; sets header_end behind it.
static bool has_transport_header(const std::uint8_t *frame, header_layout *layout)
{
	if (!has_room_for_transport(*layout))
		return false;
	std::size_t header_length = UDP_HEADER_LEN;
	if (layout->protocol == IPPROTO_TCP) {
		header_length = tcp_header_length(frame + layout->transport);
		if (header_length < TCP_HEADER_MIN || header_length > layout->end - layout->transport)
			return false;
	}
	layout->header_end = layout->transport + header_length;
	return true;
}

// Finds the TCP or UDP segment of an IPv4 or IPv6 frame, its header whole.
static bool find_transport_segment(const std::uint8_t *frame, std::size_t length, header_layout *layout)
{
	return find_ip_packet(frame, length, layout) && has_transport_header(frame, layout);
}

// ---------------------------------------------------------------- tag restoration

// The tp_status of a receive's aux data, or 0 when the control buffer does
// not start with an aux data message. The control buffer is read with
// memcpy: every second one is only 4-byte aligned.
static std::uint32_t aux_status(const std::uint8_t *control)
{
	std::int32_t level;
	std::int32_t type;
	std::uint32_t status;
	memcpy(&level, control + CMSG_LEVEL_OFFSET, sizeof level);
	memcpy(&type, control + CMSG_TYPE_OFFSET, sizeof type);
	memcpy(&status, control + AUX_STATUS_OFFSET, sizeof status);
	return level == SOL_PACKET && type == PACKET_AUXDATA ? status : 0;
}

// Puts back the VLAN tag that the kernel took off a received frame, when its
// aux data reports one, and returns the frame's new length. A restored frame
// that would pass the buffer's capacity loses its last bytes (raw_thread's
// receives always leave room); a frame too short to hold the two addresses
// is left as it is.
static std::size_t restore_reported_tag(std::uint8_t *frame, std::size_t length, std::size_t capacity,
	const std::uint8_t *control, std::uint32_t status)
{
	if ((status & TP_STATUS_VLAN_VALID) == 0 || length < ETH_ADDRS_LEN)
		return length;

	std::uint16_t tci;
	std::uint16_t tpid;
	memcpy(&tci, control + AUX_TCI_OFFSET, sizeof tci);
	memcpy(&tpid, control + AUX_TPID_OFFSET, sizeof tpid);
	if ((status & TP_STATUS_VLAN_TPID_VALID) == 0)
		tpid = ETH_P_8021Q;

	std::size_t tail = length - ETH_ADDRS_LEN;
	const std::size_t room = capacity - ETH_ADDRS_LEN - VLAN_TAG_LEN;
	if (tail > room)
		tail = room;
	memmove(frame + ETH_ADDRS_LEN + VLAN_TAG_LEN, frame + ETH_ADDRS_LEN, tail);
	write_be16(frame + ETH_ADDRS_LEN, tpid);
	write_be16(frame + ETH_ADDRS_LEN + 2, tci);
	return ETH_ADDRS_LEN + VLAN_TAG_LEN + tail;
}

std::size_t restore_tag(std::uint8_t *frame, std::size_t length, std::size_t capacity,
	const std::uint8_t *control)
{
	return restore_reported_tag(frame, length, capacity, control, aux_status(control));
}

// The vnet header's offsets count from the frame as the kernel handed it
// over; a tag put back in front moves them on. One that would not fit its
// field lies past any frame that can be sent.
static void shift_vnet_offsets(vnet_header *vnet, std::size_t shift)
{
	const std::size_t start = vnet->csum_start + shift;
	vnet->csum_start = static_cast<std::uint16_t>(start > 0xffff ? 0xffff : start);
}

// ---------------------------------------------------------------- checksums

// A checksum left to offload is finished as a NIC does: the sum from
// csum_start to the packet's end goes into the field csum_offset bytes on,
// which holds the sender's pseudo-header sum, so nothing about the headers
// or the pseudo-header's addresses needs knowing (an overlay's outer UDP
// checksum, already filled in, is left alone). The parsed form serves a
// frame that only the aux data reports as partial.

void complete_checksum_by_parsing(std::uint8_t *frame, std::size_t length)
{
	header_layout layout;
	if (!find_ip_packet(frame, length, &layout) || !has_room_for_transport(layout))
		return;
	const bool udp = layout.protocol == IPPROTO_UDP;
	const std::size_t field = layout.transport + (udp ? UDP_CHECK_OFFSET : TCP_CHECK_OFFSET);
	store_checksum(frame + field, add_words(frame + layout.transport, layout.end - layout.transport), udp);
}

// The sum runs to the end of the outermost IP packet where the frame has
// one around csum_start, so that Ethernet padding behind it never counts,
// and to the frame's end otherwise.
bool complete_checksum_at(std::uint8_t *frame, std::size_t length, std::size_t start, std::size_t offset)
{
	header_layout outer;
	std::size_t end = length;
	if (find_ip_packet(frame, length, &outer) && start >= outer.transport && start < outer.end)
		end = outer.end;
	if (start < ETH_ADDRS_LEN + 2 || start >= end || offset > end - start || end - start - offset < 2
		|| offset == SCTP_CHECK_OFFSET)
		return false;
	store_checksum(frame + start + offset, add_words(frame + start, end - start), offset == UDP_CHECK_OFFSET);
	return true;
}

// ---------------------------------------------------------------- fitting the path

// Where the value of a TCP SYN's (or SYN-ACK's) MSS option lies, or 0 when
// the frame is no SYN of TCP over IPv4 or IPv6, carries no MSS option, or has
// an option list that does not parse to the end of its header.
static std::size_t find_mss_option(const std::uint8_t *frame, std::size_t length, header_layout *layout)
{
	if (!find_transport_segment(frame, length, layout) || layout->protocol != IPPROTO_TCP
		|| (frame[layout->transport + TCP_FLAGS_OFFSET] & TCP_SYN) == 0)
		return 0;
	for (std::size_t at = layout->transport + TCP_HEADER_MIN; at < layout->header_end;) {
		const std::uint8_t kind = frame[at];
		if (kind == TCP_OPTION_END)
			return 0;
		if (kind == TCP_OPTION_NOP) {
			++at;
			continue;
		}
		if (at + 1 >= layout->header_end)
			return 0;
		const std::size_t option_length = frame[at + 1];
		if (option_length < 2 || option_length > layout->header_end - at)
			return 0;
		if (kind == TCP_OPTION_MSS)
			return option_length == TCP_OPTION_MSS_LEN ? at + 2 : 0;
		at += option_length;
	}
	return 0;
}

bool clamp_mss(std::uint8_t *frame, std::size_t length, std::size_t budget)
{
	header_layout layout;
	const std::size_t value_at = find_mss_option(frame, length, &layout);
	// The MSS counts the bytes after a TCP header without options.
	if (value_at == 0 || budget <= layout.transport + TCP_HEADER_MIN)
		return false;
	const std::size_t most = budget - layout.transport - TCP_HEADER_MIN;
	if (read_be16(frame + value_at) <= most)
		return false;
	// The checksum follows the change word by word (the ones' complement of
	// the old words out, the new ones in); the value may straddle two words.
	const std::size_t from = layout.transport + ((value_at - layout.transport) & ~std::size_t{1});
	const std::size_t span = from == value_at ? 2 : 4;
	const std::uint64_t before = add_words(frame + from, span);
	write_be16(frame + value_at, most);
	const std::uint64_t after = add_words(frame + from, span);
	std::uint8_t *field = frame + layout.transport + TCP_CHECK_OFFSET;
	std::uint16_t check;
	memcpy(&check, field, sizeof check);
	const std::uint64_t sum = static_cast<std::uint16_t>(~check) + static_cast<std::uint16_t>(~fold(before)) + fold(after);
	check = static_cast<std::uint16_t>(~fold(sum));
	memcpy(field, &check, sizeof check);
	return true;
}

// How many segments of per_segment payload bytes carry payload bytes: one
// at least, a segment of headers alone.
static std::size_t segment_count(std::size_t payload, std::size_t per_segment)
{
	return payload == 0 ? 1 : (payload + per_segment - 1) / per_segment;
}

bool fit_segments(segment_plan *plan, std::size_t budget)
{
	const std::size_t header_end = plan->inner.header_end;
	if (plan->inner.protocol != IPPROTO_TCP || budget <= header_end || plan->segment_payload <= budget - header_end)
		return false;
	plan->segment_payload = budget - header_end;
	plan->count = segment_count(plan->payload_length, plan->segment_payload);
	return true;
}

// What is about to leave larger than the path carries in one datagram: the
// kernel fragments it.
static unsigned past_the_path(std::size_t frame_length, const path_fit &path)
{
	const std::size_t fits = path.unfragmented_frame_max;
	return fits != 0 && frame_length > fits ? static_cast<unsigned>(FRAME_FRAGMENTED) : 0u;
}

// ---------------------------------------------------------------- segmentation plans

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
static bool find_inner_packet(const std::uint8_t *frame, const header_layout &outer, std::size_t transport,
	std::uint8_t gso_type, header_layout *inner)
{
	const std::uint8_t protocol_v4 = gso_protocol(gso_type, false);
	for (std::size_t header = IPV4_HEADER_MIN; protocol_v4 != 0 && header <= IPV4_HEADER_MAX; header += 4) {
		if (transport < outer.transport + header)
			break;
		const std::size_t ip = transport - header;
		const std::uint8_t *h = frame + ip;
		if (h[0] == (0x40 | header / 4) && h[IPV4_PROTOCOL_OFFSET] == protocol_v4
			&& read_be16(h + IPV4_LENGTH_OFFSET) == outer.end - ip && !is_ipv4_fragment(h)) {
			*inner = {ip, transport, 0, outer.end, protocol_v4, false, false};
			return true;
		}
	}
	const std::uint8_t protocol_v6 = gso_protocol(gso_type, true);
	if (protocol_v6 == 0 || transport < outer.transport + IPV6_HEADER_LEN)
		return false;
	const std::size_t ip = transport - IPV6_HEADER_LEN;
	const std::uint8_t *h = frame + ip;
	if ((h[0] >> 4) != 6 || h[IPV6_NEXT_HEADER_OFFSET] != protocol_v6
		|| read_be16(h + IPV6_LENGTH_OFFSET) != outer.end - transport)
		return false;
	*inner = {ip, transport, 0, outer.end, protocol_v6, true, false};
	return true;
}

// What lies between the outer IP header and the inner one: a UDP tunnel's
// UDP header (VXLAN, GENEVE and the like: the tunnel's own header and the
// inner link header are carried as they are), a GRE header, or nothing
// (IP in IP). Sets the plan's outer fields; false for anything else.
static bool plan_outer_headers(const std::uint8_t *frame, const header_layout &outer, const header_layout &inner,
	segment_plan *plan)
{
	const std::uint8_t *l4 = frame + outer.transport;
	plan->tunnel = true;
	plan->outer = outer;
	switch (outer.protocol) {
	case IPPROTO_UDP:
		plan->outer_checksum = read_be16(l4 + UDP_CHECK_OFFSET) != 0;
		return inner.ip >= outer.transport + UDP_HEADER_LEN
			&& read_be16(l4 + UDP_LENGTH_OFFSET) == outer.end - outer.transport;
	case IPPROTO_GRE:
		plan->outer_checksum = (l4[0] & GRE_FLAG_CHECKSUM) != 0;
		return inner.ip >= outer.transport + GRE_HEADER_MIN + (plan->outer_checksum ? 4 : 0)
			&& (l4[1] & GRE_VERSION_MASK) == 0;
	case IPPROTO_IPIP:
	case IPPROTO_IPV6:
		plan->outer_checksum = false;
		return inner.ip == outer.transport;
	default:
		return false;
	}
}

// Where the segmented transport header lies. The vnet header says so when
// the frame needs a checksum, as every super-frame from a sender does: at
// csum_start, which for an encapsulated frame is the inner transport
// header. Without it (a frame that GRO merged) the first TCP or UDP header
// is taken. The outer IP packet is in outer.
static bool find_segmented_packet(const std::uint8_t *frame, const header_layout &outer, const vnet_header &vnet,
	header_layout *packet, segment_plan *plan)
{
	const bool told = (vnet.flags & VNET_F_NEEDS_CSUM) != 0;
	const std::size_t transport = told ? vnet.csum_start : outer.transport;
	if (transport == outer.transport) {
		*packet = outer;
		return has_transport_header(frame, packet) && gso_protocol(vnet.gso_type, outer.ipv6) == outer.protocol;
	}
	if (transport < outer.transport || transport >= outer.end)
		return false;
	return find_inner_packet(frame, outer, transport, vnet.gso_type, packet) && has_transport_header(frame, packet)
		&& plan_outer_headers(frame, outer, *packet, plan);
}

// Every segment's headers are the super-frame's with a few fields changed,
// so the sums of the rest are found once (segment_plan), and each segment
// adds only its own fields. Offsets and lengths are even, so the pieces'
// words line up as in one sum.
static void add_fixed_header_sums(const std::uint8_t *frame, segment_plan *plan)
{
	const header_layout &inner = plan->inner;
	const std::uint8_t *ip = frame + inner.ip;
	if (!inner.ipv6)
		plan->ip_fixed_sum = add_words(ip, IPV4_LENGTH_OFFSET)
			+ add_words(ip + IPV4_FRAGMENT_OFFSET, IPV4_CHECK_OFFSET - IPV4_FRAGMENT_OFFSET)
			+ add_words(ip + IPV4_ADDRS_OFFSET, inner.transport - inner.ip - IPV4_ADDRS_OFFSET);
	const std::uint8_t *transport = frame + inner.transport;
	std::uint64_t sum = pseudo_header_sum(ip, inner.ipv6, inner.protocol, 0);
	if (inner.protocol == IPPROTO_TCP)
		sum += add_words(transport, TCP_SEQ_OFFSET)
			+ add_words(transport + TCP_ACK_OFFSET, TCP_DATA_OFFSET - TCP_ACK_OFFSET)
			+ add_words(transport + TCP_WINDOW_OFFSET, TCP_CHECK_OFFSET - TCP_WINDOW_OFFSET)
			+ add_words(transport + TCP_URGENT_OFFSET, inner.header_end - inner.transport - TCP_URGENT_OFFSET);
	else
		sum += add_words(transport, UDP_LENGTH_OFFSET);
	plan->transport_fixed_sum = sum;
}

bool plan_segments(const std::uint8_t *frame, std::size_t length, const vnet_header &vnet,
	segment_plan *plan)
{
	*plan = {};
	header_layout outer;
	header_layout packet;
	if (!find_ip_packet(frame, length, &outer) || outer.routed || vnet.gso_size == 0
		|| !find_segmented_packet(frame, outer, vnet, &packet, plan))
		return false;
	const bool tcp = packet.protocol == IPPROTO_TCP;
	if ((vnet.flags & VNET_F_NEEDS_CSUM) != 0 && vnet.csum_offset != (tcp ? TCP_CHECK_OFFSET : UDP_CHECK_OFFSET))
		return false;
	if (!tcp && read_be16(frame + packet.transport + UDP_LENGTH_OFFSET) != packet.end - packet.transport)
		return false;
	if (packet.header_end > SEGMENT_HEADERS_MAX)
		return false;
	// The payload's sum is added to those of the headers before it, which
	// needs them to be whole 16-bit words.
	if (plan->outer_checksum && (packet.header_end - plan->outer.transport) % 2 != 0)
		return false;
	const std::size_t payload = packet.end - packet.header_end;
	const std::size_t per_segment = vnet.gso_size;
	if (packet.header_end + per_segment > UDP_PAYLOAD_MAX)
		return false;

	plan->inner = packet;
	plan->payload_length = payload;
	plan->segment_payload = per_segment;
	plan->count = segment_count(payload, per_segment);
	add_fixed_header_sums(frame, plan);
	return true;
}

// ---------------------------------------------------------------- segments

// An encapsulated segment's outer headers: the outer IP length (and IPv4 ID
// and checksum), the UDP length, and the UDP or GRE checksum where the
// frame carries one, over the segment's headers from there and its payload.
static void write_outer_headers(std::uint8_t *headers, const segment_plan &plan, std::size_t index,
	std::size_t segment_length, std::uint64_t payload_sum)
{
	const header_layout &outer = plan.outer;
	std::uint8_t *ip = headers + outer.ip;
	write_ip_header(ip, outer.ipv6, outer.transport - outer.ip, segment_length - outer.ip, index);
	std::uint8_t *l4 = headers + outer.transport;
	const std::size_t l4_length = segment_length - outer.transport;
	const std::size_t l4_headers = plan.inner.header_end - outer.transport;
	if (outer.protocol == IPPROTO_UDP) {
		write_be16(l4 + UDP_LENGTH_OFFSET, l4_length);
		if (plan.outer_checksum) {
			memset(l4 + UDP_CHECK_OFFSET, 0, 2);
			const std::uint64_t sum =
				pseudo_header_sum(ip, outer.ipv6, IPPROTO_UDP, l4_length) + add_words(l4, l4_headers) + payload_sum;
			store_checksum(l4 + UDP_CHECK_OFFSET, sum, true);
		}
	} else if (outer.protocol == IPPROTO_GRE && plan.outer_checksum) {
		memset(l4 + GRE_CHECK_OFFSET, 0, 2);
		store_checksum(l4 + GRE_CHECK_OFFSET, add_words(l4, l4_headers) + payload_sum, false);
	}
}

std::size_t write_segment_headers(const std::uint8_t *frame, const segment_plan &plan, std::size_t index,
	std::uint8_t *headers)
{
	const header_layout &inner = plan.inner;
	const std::size_t before = index * plan.segment_payload;
	const std::size_t rest = plan.payload_length - before;
	const std::size_t payload = rest < plan.segment_payload ? rest : plan.segment_payload;
	const bool last = index + 1 == plan.count;
	memcpy(headers, frame, inner.header_end);

	// The IP header's length, and for IPv4 the ID advanced by index and the
	// header checksum: the fixed sum and the two fields, which lie side by
	// side.
	std::uint8_t *ip = headers + inner.ip;
	const std::size_t segment_length = inner.header_end + payload;
	if (inner.ipv6) {
		write_be16(ip + IPV6_LENGTH_OFFSET, segment_length - inner.ip - IPV6_HEADER_LEN);
	} else {
		write_be16(ip + IPV4_LENGTH_OFFSET, segment_length - inner.ip);
		write_be16(ip + IPV4_ID_OFFSET, (read_be16(ip + IPV4_ID_OFFSET) + index) & 0xffff);
		store_checksum(ip + IPV4_CHECK_OFFSET,
			plan.ip_fixed_sum + add_words(ip + IPV4_LENGTH_OFFSET, IPV4_FRAGMENT_OFFSET - IPV4_LENGTH_OFFSET), false);
	}

	std::uint8_t *transport = headers + inner.transport;
	const std::size_t transport_length = inner.header_end - inner.transport + payload;
	const bool udp = inner.protocol == IPPROTO_UDP;
	// The pseudo-header's length, as IPv6 has it: 32 bits, which for IPv4's
	// 16 add the same.
	std::uint8_t length_field[4];
	write_be32(length_field, static_cast<std::uint32_t>(transport_length));
	std::uint64_t sum = plan.transport_fixed_sum + add_words(length_field, sizeof length_field);
	if (!udp) {
		const std::uint32_t sequence = read_be32(transport + TCP_SEQ_OFFSET);
		write_be32(transport + TCP_SEQ_OFFSET, static_cast<std::uint32_t>(sequence + before));
		if (!last)
			transport[TCP_FLAGS_OFFSET] &= static_cast<std::uint8_t>(~(TCP_FIN | TCP_PSH));
		if (index > 0)
			transport[TCP_FLAGS_OFFSET] &= static_cast<std::uint8_t>(~TCP_CWR);
		sum += add_words(transport + TCP_SEQ_OFFSET, TCP_ACK_OFFSET - TCP_SEQ_OFFSET)
			+ add_words(transport + TCP_DATA_OFFSET, TCP_WINDOW_OFFSET - TCP_DATA_OFFSET);
	} else {
		write_be16(transport + UDP_LENGTH_OFFSET, transport_length);
		sum += add_words(transport + UDP_LENGTH_OFFSET, UDP_CHECK_OFFSET - UDP_LENGTH_OFFSET);
	}
	// The transport header is a whole number of 16-bit words, so the payload's
	// words line up with the header's and the sums add.
	const std::uint64_t payload_sum = add_words(frame + inner.header_end + before, payload);
	store_checksum(transport + (udp ? UDP_CHECK_OFFSET : TCP_CHECK_OFFSET), sum + payload_sum, udp);
	if (plan.tunnel)
		write_outer_headers(headers, plan, index, segment_length, payload_sum);
	return payload;
}

segment_batch next_batch(const segment_plan &plan, std::size_t first)
{
	const std::size_t header_length = plan.inner.header_end;
	segment_batch batch = {first, 0, header_length + plan.segment_payload, 0};
	while (first + batch.count < plan.count && batch.count < GSO_SEND_SEGMENTS_MAX) {
		const std::size_t before = (first + batch.count) * plan.segment_payload;
		const std::size_t rest = plan.payload_length - before;
		const std::size_t payload = rest < plan.segment_payload ? rest : plan.segment_payload;
		if (batch.bytes + header_length + payload > UDP_PAYLOAD_MAX)
			break;
		batch.bytes += header_length + payload;
		++batch.count;
	}
	return batch;
}

void lay_out_batch(const std::uint8_t *frame, const segment_plan &plan, const segment_batch &batch,
	std::uint8_t (*headers)[SEGMENT_HEADERS_MAX], iovec *vectors)
{
	const std::size_t header_length = plan.inner.header_end;
	for (std::size_t i = 0; i < batch.count; ++i) {
		const std::size_t index = batch.first + i;
		const std::size_t payload = write_segment_headers(frame, plan, index, headers[i]);
		vectors[2 * i] = {headers[i], header_length};
		vectors[2 * i + 1] = {const_cast<std::uint8_t *>(frame + header_length + index * plan.segment_payload),
			payload};
	}
}

// ---------------------------------------------------------------- to the tunnel

// A super-frame leaves as the segments that a NIC would have put on the
// wire, one datagram each, in as few sends as UDP segmentation offload
// allows; one that cannot be segmented exactly is dropped.
// A TCP super-frame whose segments would not fit the path is segmented at
// what fits instead: TCP takes any segment up to the MSS.
static unsigned send_segments(const std::uint8_t *frame, std::size_t length, const vnet_header &vnet,
	const path_fit &path, tunnel_sender send)
{
	segment_plan plan;
	if (!plan_segments(frame, length, vnet, &plan))
		return FRAME_UNSEGMENTABLE;
	unsigned outcome = 0;
	if (path.clamp_mss && fit_segments(&plan, path.unfragmented_frame_max))
		outcome |= FRAME_RESEGMENTED;
	outcome |= past_the_path(plan.inner.header_end + plan.segment_payload, path);
	std::uint8_t headers[GSO_SEND_SEGMENTS_MAX][SEGMENT_HEADERS_MAX];
	iovec vectors[2 * GSO_SEND_SEGMENTS_MAX];
	for (std::size_t first = 0; first < plan.count;) {
		const segment_batch batch = next_batch(plan, first);
		lay_out_batch(frame, plan, batch, headers, vectors);
		send({vectors, batch.count, batch.segment_length});
		first += batch.count;
	}
	return outcome;
}

// Whether a frame is a sound, whole TCP segment with payload: its headers
// parse, it is no fragment, and its TCP checksum holds.
static bool find_sound_tcp_segment(const std::uint8_t *frame, std::size_t length, header_layout *segment)
{
	if (!find_transport_segment(frame, length, segment) || segment->protocol != IPPROTO_TCP || segment->routed
		|| segment->header_end >= segment->end)
		return false;
	const std::size_t tcp_length = segment->end - segment->transport;
	return fold(pseudo_header_sum(frame + segment->ip, segment->ipv6, IPPROTO_TCP, tcp_length)
		       + add_words(frame + segment->transport, tcp_length))
		== 0xffff;
}

// A whole TCP segment larger than the budget, of a connection whose MSS was
// agreed before the budget fell (a path that narrowed, or that was found
// to lose full-sized datagrams without a word), is segmented at the budget
// as a super-frame is: TCP then needs no fragment, over IPv6 too, where the
// source fragments only at the MTU that the kernel knows. Segmenting
// writes new checksums, so only a sound segment is; false for any other
// frame, which goes as it is.
static bool send_fitted_segment(const std::uint8_t *frame, std::size_t length, const path_fit &path,
	tunnel_sender send, unsigned *outcome)
{
	header_layout segment;
	if (!find_sound_tcp_segment(frame, length, &segment))
		return false;
	vnet_header vnet = {};
	vnet.gso_type = segment.ipv6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
	vnet.gso_size = static_cast<std::uint16_t>(segment.end - segment.header_end);
	*outcome |= send_segments(frame, length, vnet, path, send);
	return true;
}

bool tcp_segment_identity(const flow_hash_key &key, const std::uint8_t *frame, std::size_t length,
	std::uint32_t *flow, std::uint32_t *sequence)
{
	header_layout segment;
	if (!find_transport_segment(frame, length, &segment) || segment.protocol != IPPROTO_TCP
		|| segment.header_end >= segment.end)
		return false;
	*flow = frame_flow_hash(key, frame, length);
	memcpy(sequence, frame + segment.transport + TCP_SEQ_OFFSET, sizeof *sequence);
	return true;
}

unsigned frame_to_tunnel(std::uint8_t *slot, std::size_t received, const std::uint8_t *control,
	const path_fit &path, tunnel_sender send)
{
	if (received < VNET_HDR_LEN || received > RAW_RECEIVE_SIZE)
		return FRAME_OVERSIZE;  // larger than any frame at the kernel's default limits
	vnet_header vnet;
	memcpy(&vnet, slot, sizeof vnet);
	std::uint8_t *frame = slot + VNET_HDR_LEN;
	const std::uint32_t status = aux_status(control);
	const std::size_t taken = received - VNET_HDR_LEN;
	const std::size_t length = restore_reported_tag(frame, taken, RAW_FRAME_ROOM, control, status);
	shift_vnet_offsets(&vnet, length - taken);

	if (vnet.gso_type != VNET_GSO_NONE)
		return send_segments(frame, length, vnet, path, send);
	// A frame from a local sender that left its checksum to offload is
	// finished here, so that the peer gets it as a NIC would have sent it:
	// where the vnet header says, or where the first TCP or UDP header lies
	// when only the aux data tells of it. Only then is the checksum whole,
	// for a clamped MSS to be followed by it.
	bool checksum_whole = true;
	if ((vnet.flags & VNET_F_NEEDS_CSUM) != 0)
		checksum_whole = complete_checksum_at(frame, length, vnet.csum_start, vnet.csum_offset);
	else if ((status & TP_STATUS_CSUMNOTREADY) != 0)
		complete_checksum_by_parsing(frame, length);
	if (length > path.fragmented_frame_max)
		return FRAME_OVERSIZE;
	const std::size_t fits = path.unfragmented_frame_max;
	unsigned outcome = 0;
	if (path.clamp_mss && checksum_whole && clamp_mss(frame, length, fits))
		outcome |= FRAME_MSS_CLAMPED;
	if (path.clamp_mss && checksum_whole && fits != 0 && length > fits
		&& send_fitted_segment(frame, length, path, send, &outcome))
		return outcome;
	outcome |= past_the_path(length, path);
	iovec vectors[2] = {{frame, length}, {frame + length, 0}};
	send({vectors, 1, length});
	return outcome;
}

// ---------------------------------------------------------------- merging

// A frame that may start or extend a merge: an IPv4 (no options) or IPv6 (no
// extension headers) TCP segment with payload, no flag but ACK, PSH, FIN,
// CWR and ECE, no padding, not a fragment, and a valid IP checksum. Its TCP
// checksum must hold too (tcp_sum_holds): a merged frame's checksum is left
// to offload, so a damaged segment must not be merged into one that looks
// sound. The merge checks it while it copies the payload, in one pass.
constexpr std::uint8_t TCP_MERGEABLE_FLAGS = TCP_ACK | TCP_PSH | TCP_FIN | TCP_CWR | TCP_ECE;

static bool find_mergeable_segment(const std::uint8_t *frame, std::size_t length, header_layout *segment)
{
	if (!find_transport_segment(frame, length, segment) || segment->protocol != IPPROTO_TCP)
		return false;
	if (segment->end != length)
		return false;  // padding, or bytes the stack would not take as the packet
	if (segment->transport != segment->ip + (segment->ipv6 ? IPV6_HEADER_LEN : IPV4_HEADER_MIN))
		return false;
	const std::uint8_t *tcp = frame + segment->transport;
	if (segment->header_end == segment->end)
		return false;  // no payload
	if ((tcp[TCP_FLAGS_OFFSET] & ~TCP_MERGEABLE_FLAGS) != 0 || (tcp[TCP_DATA_OFFSET] & 0x0f) != 0)
		return false;
	return segment->ipv6 || fold(add_words(frame + segment->ip, IPV4_HEADER_MIN)) == 0xffff;
}

static std::size_t payload_of(const header_layout &segment)
{
	return segment.end - segment.header_end;
}

// Whether a mergeable segment's TCP checksum holds, given the sum of its
// payload.
static bool tcp_sum_holds(const std::uint8_t *frame, const header_layout &segment, std::uint64_t payload_sum)
{
	const std::size_t tcp_length = segment.end - segment.transport;
	const std::uint64_t sum = pseudo_header_sum(frame + segment.ip, segment.ipv6, IPPROTO_TCP, tcp_length)
		+ add_words(frame + segment.transport, segment.header_end - segment.transport) + payload_sum;
	return fold(sum) == 0xffff;
}

// The same bytes in two headers over [from, to).
static bool same_span(const std::uint8_t *a, const std::uint8_t *b, std::size_t from, std::size_t to)
{
	return memcmp(a + from, b + from, to - from) == 0;
}

static header_layout first_of(const merge_state &m)
{
	return {m.ip, m.transport, m.header_end, m.header_end + m.first_payload, IPPROTO_TCP, m.ipv6, false};
}

// Whether next has the same link header and tags as first, and the same IP
// header but for length, checksum and (over IPv4) ID, with the ID id_step
// more than first's; first's headers lie as ip says (its IP header at ip,
// of the family ipv6 says).
static bool same_ip_headers(const std::uint8_t *first, std::size_t ip, bool ipv6, const std::uint8_t *next,
	const header_layout &n, std::size_t id_step)
{
	if (n.ip != ip || n.ipv6 != ipv6)
		return false;
	if (memcmp(first, next, ip) != 0)
		return false;
	const std::uint8_t *fi = first + ip;
	const std::uint8_t *ni = next + n.ip;
	if (ipv6)
		return same_span(fi, ni, 0, IPV6_LENGTH_OFFSET) && same_span(fi, ni, IPV6_NEXT_HEADER_OFFSET, IPV6_HEADER_LEN);
	return same_span(fi, ni, 0, IPV4_LENGTH_OFFSET) && same_span(fi, ni, IPV4_FRAGMENT_OFFSET, IPV4_CHECK_OFFSET)
		&& same_span(fi, ni, IPV4_ADDRS_OFFSET, IPV4_HEADER_MIN)
		&& read_be16(ni + IPV4_ID_OFFSET) == ((read_be16(fi + IPV4_ID_OFFSET) + id_step) & 0xffff);
}

// Whether next continues the stream of the merge in order. Every segment of
// a merge has the first one's link header, tags and IP header but for
// length, ID and checksum, so next is held against the first, whose headers
// lie at the start of the merged frame as they came: the same IP header but
// for those (the ID one more per segment merged), the same TCP header but
// for the sequence number, PSH, FIN and CWR and the checksum, and the
// sequence number right after the payload so far. The last segment must not
// have ended the stream's burst (PSH or FIN), nor next bring CWR.
static bool continues(const merge_state &m, const std::uint8_t *next, const header_layout &n)
{
	const std::uint8_t *first = m.out + VNET_HDR_LEN;
	if (n.header_end != m.header_end || !same_ip_headers(first, m.ip, m.ipv6, next, n, m.merged))
		return false;
	const std::uint8_t *ft = first + m.transport;
	const std::uint8_t *nt = next + n.transport;
	const std::size_t tcp_header = m.header_end - m.transport;
	if ((m.last_flags & (TCP_PSH | TCP_FIN)) != 0 || (nt[TCP_FLAGS_OFFSET] & TCP_CWR) != 0)
		return false;
	if (!same_span(ft, nt, 0, TCP_SEQ_OFFSET) || !same_span(ft, nt, TCP_ACK_OFFSET, TCP_FLAGS_OFFSET)
		|| !same_span(ft, nt, TCP_WINDOW_OFFSET, TCP_CHECK_OFFSET) || !same_span(ft, nt, TCP_URGENT_OFFSET, tcp_header))
		return false;
	if (((ft[TCP_FLAGS_OFFSET] ^ nt[TCP_FLAGS_OFFSET]) & ~(TCP_PSH | TCP_FIN | TCP_CWR)) != 0)
		return false;
	const std::size_t payload = m.length - m.header_end;
	return read_be32(nt + TCP_SEQ_OFFSET) == static_cast<std::uint32_t>(read_be32(ft + TCP_SEQ_OFFSET) + payload);
}

// Whether a datagram of length bytes at next may extend the merge: a
// mergeable segment that continues it, behind a last segment as large as
// the first and no larger than that itself, and with it the merge within
// the interface's limits and the IP length's 16 bits.
static bool may_extend(const merge_state &m, const std::uint8_t *next, std::size_t length,
	const merge_limits &limits, header_layout *n)
{
	const std::size_t payload = m.length - m.header_end;
	const std::size_t payload_room = 65535 - (m.header_end - m.ip);
	return m.merged < limits.segments_max && m.last_payload == m.first_payload
		&& find_mergeable_segment(next, length, n) && payload_of(*n) <= m.first_payload
		&& payload + payload_of(*n) <= payload_room && m.header_end + payload + payload_of(*n) <= limits.frame_max
		&& continues(m, next, *n);
}

// Copies the payload of a segment that may extend the merge behind it,
// summing it on the way; false, and the merge as it was (the bytes beyond
// it are nobody's), when the segment's TCP checksum fails.
static bool take_payload(merge_state *m, const std::uint8_t *segment, const header_layout &n)
{
	const std::size_t payload = payload_of(n);
	if (!tcp_sum_holds(segment, n, copy_adding_words(m->out + VNET_HDR_LEN + m->length, segment + n.header_end, payload)))
		return false;
	m->length += payload;
	m->bytes += n.end;
	m->merged += 1;
	m->last_flags = segment[n.transport + TCP_FLAGS_OFFSET];
	m->last_payload = payload;
	return true;
}

// Starts a merge at out with the first datagram of a GRO buffer and the
// second, when they may merge. The first segment's headers go first, so
// that the second can be held against them, and its payload only once the
// second continues it. False, with nothing open, otherwise.
static bool open_merge(const gro_buffer &datagrams, const merge_limits &limits, std::uint8_t *out, merge_state *m)
{
	if (gro_count(datagrams) < 2 || limits.segments_max < 2)
		return false;
	header_layout first;
	if (!find_mergeable_segment(datagrams.data, datagrams.segment_size, &first))
		return false;
	// The interface would refuse the first segment alone, and no later one is
	// larger: each must fit its MTU as a NIC would put it on the wire.
	if (datagrams.segment_size - first.ip > limits.mtu)
		return false;
	const std::uint8_t *data = datagrams.data;
	*m = {out, first.ip, first.transport, first.header_end, first.ipv6, payload_of(first), first.end, 1, first.end,
		data[first.transport + TCP_FLAGS_OFFSET], payload_of(first)};
	memcpy(out + VNET_HDR_LEN, data, first.header_end);
	header_layout second;
	if (!may_extend(*m, gro_datagram(datagrams, 1), gro_datagram_length(datagrams, 1), limits, &second))
		return false;
	m->length = first.header_end;
	m->merged = 0;
	m->bytes = 0;
	return take_payload(m, data, first);
}

// Extends the merge with the datagrams of a GRO buffer from index first on,
// as far as they continue it; returns how many it took.
static std::size_t extend_merge(merge_state *m, const gro_buffer &datagrams, std::size_t first,
	const merge_limits &limits)
{
	const std::size_t count = gro_count(datagrams);
	std::size_t i = first;
	for (; i < count; ++i) {
		const std::uint8_t *next = gro_datagram(datagrams, i);
		header_layout n;
		if (!may_extend(*m, next, gro_datagram_length(datagrams, i), limits, &n) || !take_payload(m, next, n))
			break;
	}
	return i - first;
}

// The merged frame's headers: the first segment's, with the lengths and IP
// checksum of the whole, PSH and FIN of the last segment, and the TCP
// checksum left to offload (the field holds the pseudo-header sum); and a
// vnet header that asks for that offload and the segmentation.
static void write_merged_headers(const merge_state &m)
{
	const header_layout first = first_of(m);
	std::uint8_t *frame = m.out + VNET_HDR_LEN;
	std::uint8_t *ip = frame + first.ip;
	std::uint8_t *tcp = frame + first.transport;
	write_ip_header(ip, first.ipv6, first.transport - first.ip, m.length - first.ip, 0);
	tcp[TCP_FLAGS_OFFSET] |= static_cast<std::uint8_t>(m.last_flags & (TCP_PSH | TCP_FIN));
	const std::uint16_t partial = fold(pseudo_header_sum(ip, first.ipv6, IPPROTO_TCP, m.length - first.transport));
	memcpy(tcp + TCP_CHECK_OFFSET, &partial, sizeof partial);

	vnet_header vnet = {};
	vnet.flags = VNET_F_NEEDS_CSUM;
	vnet.gso_type = first.ipv6 ? VNET_GSO_TCPV6 : VNET_GSO_TCPV4;
	if ((tcp[TCP_FLAGS_OFFSET] & TCP_CWR) != 0)
		vnet.gso_type |= VNET_GSO_ECN;
	vnet.hdr_len = static_cast<std::uint16_t>(first.header_end);
	vnet.gso_size = static_cast<std::uint16_t>(payload_of(first));
	vnet.csum_start = static_cast<std::uint16_t>(first.transport);
	vnet.csum_offset = static_cast<std::uint16_t>(TCP_CHECK_OFFSET);
	memcpy(m.out, &vnet, sizeof vnet);
}

std::size_t merge_segments(const gro_buffer &datagrams, const merge_limits &limits, std::uint8_t *out,
	std::size_t *out_length)
{
	merge_state m;
	if (!open_merge(datagrams, limits, out, &m))
		return 0;
	extend_merge(&m, datagrams, 1, limits);
	if (m.merged < 2)
		return 0;
	write_merged_headers(m);
	*out_length = m.length;
	return m.merged;
}

// ---------------------------------------------------------------- merging UDP

// The most datagrams that one UDP super-frame from a packet socket carries:
// the kernel refuses more (UDP_MAX_SEGMENTS, 64 before Linux 6.9), and no
// GRO buffer holds more.
constexpr std::size_t UDP_MERGE_SEGMENTS_MAX = 64;

// A frame that may start or extend a UDP merge: an IPv4 (no options) or IPv6
// (no extension headers) UDP datagram with payload, not a fragment, whose
// UDP length is its IP packet's (no padding, nothing the stack would cut),
// with a valid IPv4 header checksum and a valid UDP checksum or, over IPv4
// only, none (0). The kernel writes every segment's UDP checksum anew, so a
// damaged datagram must not be merged into ones that look sound; over IPv6
// a datagram without a checksum is refused by a receiver that does not ask
// for it, and would be taken once the kernel gave it one.
static bool find_mergeable_datagram(const std::uint8_t *frame, std::size_t length, header_layout *datagram)
{
	if (!find_transport_segment(frame, length, datagram) || datagram->protocol != IPPROTO_UDP)
		return false;
	if (datagram->end != length)
		return false;
	if (datagram->transport != datagram->ip + (datagram->ipv6 ? IPV6_HEADER_LEN : IPV4_HEADER_MIN))
		return false;
	const std::uint8_t *udp = frame + datagram->transport;
	const std::size_t udp_length = datagram->end - datagram->transport;
	if (read_be16(udp + UDP_LENGTH_OFFSET) != udp_length || udp_length == UDP_HEADER_LEN)
		return false;
	if (!datagram->ipv6 && fold(add_words(frame + datagram->ip, IPV4_HEADER_MIN)) != 0xffff)
		return false;
	if (read_be16(udp + UDP_CHECK_OFFSET) == 0)
		return !datagram->ipv6;
	const std::uint64_t sum = pseudo_header_sum(frame + datagram->ip, datagram->ipv6, IPPROTO_UDP, udp_length)
		+ add_words(udp, udp_length);
	return fold(sum) == 0xffff;
}

// Whether next is the datagram after prev in one outer flow, as the kernel's
// UDP GRO would merge it and its segmentation make it again: the same link
// header and tags, the same IP header but for length and checksum (over
// IPv4 ToS, DF, TTL, addresses; over IPv6 traffic class, flow label, hop
// limit, addresses), the ID one more (segmentation numbers the segments so,
// so a flow of fixed IDs is not merged), and the same ports.
static bool follows_in_flow(const std::uint8_t *prev, const header_layout &p, const std::uint8_t *next,
	const header_layout &n)
{
	if (n.header_end != p.header_end || !same_ip_headers(prev, p.ip, p.ipv6, next, n, 1))
		return false;
	return same_span(prev + p.transport, next + n.transport, 0, UDP_LENGTH_OFFSET);
}

// The UDP super-frame's headers: the first datagram's, with the IP and UDP
// lengths of the whole, a fresh IPv4 header checksum and the UDP checksum
// left to offload (the field holds the pseudo-header sum); and a vnet
// header that asks the kernel to cut it at the first datagram's payload.
static void write_merged_datagram_headers(std::uint8_t *out, const header_layout &first, std::size_t frame_length)
{
	std::uint8_t *frame = out + VNET_HDR_LEN;
	std::uint8_t *ip = frame + first.ip;
	std::uint8_t *udp = frame + first.transport;
	const std::size_t udp_length = frame_length - first.transport;
	write_ip_header(ip, first.ipv6, first.transport - first.ip, frame_length - first.ip, 0);
	write_be16(udp + UDP_LENGTH_OFFSET, udp_length);
	const std::uint16_t partial = fold(pseudo_header_sum(ip, first.ipv6, IPPROTO_UDP, udp_length));
	memcpy(udp + UDP_CHECK_OFFSET, &partial, sizeof partial);

	vnet_header vnet = {};
	vnet.flags = VNET_F_NEEDS_CSUM;
	vnet.gso_type = VNET_GSO_UDP_L4;
	vnet.hdr_len = static_cast<std::uint16_t>(first.header_end);
	vnet.gso_size = static_cast<std::uint16_t>(payload_of(first));
	vnet.csum_start = static_cast<std::uint16_t>(first.transport);
	vnet.csum_offset = static_cast<std::uint16_t>(UDP_CHECK_OFFSET);
	memcpy(out, &vnet, sizeof vnet);
}

std::size_t merge_datagrams(const gro_buffer &datagrams, const merge_limits &limits, std::uint8_t *out,
	std::size_t *out_length)
{
	const std::size_t count = gro_count(datagrams);
	if (!limits.datagrams || count < 2 || limits.segments_max < 2)
		return 0;
	header_layout first;
	if (!find_mergeable_datagram(datagrams.data, datagrams.segment_size, &first)
		|| datagrams.segment_size - first.ip > limits.mtu)
		return 0;
	// The merged packet's IP length must stay within 16 bits.
	const std::size_t payload_room = 65535 - (first.header_end - first.ip);
	const std::size_t most = limits.segments_max < UDP_MERGE_SEGMENTS_MAX ? limits.segments_max : UDP_MERGE_SEGMENTS_MAX;
	const std::uint8_t *prev = datagrams.data;
	header_layout p = first;
	std::size_t payload = payload_of(first);
	std::size_t merged = 1;
	while (merged < count && merged < most) {
		const std::uint8_t *next = gro_datagram(datagrams, merged);
		header_layout n;
		if (payload_of(p) != payload_of(first)
			|| !find_mergeable_datagram(next, gro_datagram_length(datagrams, merged), &n)
			|| payload_of(n) > payload_of(first) || payload + payload_of(n) > payload_room
			|| first.header_end + payload + payload_of(n) > limits.frame_max || !follows_in_flow(prev, p, next, n))
			break;
		payload += payload_of(n);
		prev = next;
		p = n;
		++merged;
	}
	if (merged < 2)
		return 0;

	// The first datagram's headers, then every datagram's payload in order.
	std::uint8_t *frame = out + VNET_HDR_LEN;
	memcpy(frame, datagrams.data, first.header_end);
	std::size_t at = first.header_end;
	for (std::size_t i = 0; i < merged; ++i) {
		const std::size_t taken = gro_datagram_length(datagrams, i) - first.header_end;
		memcpy(frame + at, gro_datagram(datagrams, i) + first.header_end, taken);
		at += taken;
	}
	write_merged_datagram_headers(out, first, at);
	*out_length = at;
	return merged;
}

bool is_udp_super_frame(const std::uint8_t *out)
{
	vnet_header vnet;
	memcpy(&vnet, out, sizeof vnet);
	return vnet.gso_type == VNET_GSO_UDP_L4;
}

// ---------------------------------------------------------------- to the interface

bool may_extend_a_merge(const gro_buffer &datagrams)
{
	header_layout first;
	return find_mergeable_segment(datagrams.data, gro_datagram_length(datagrams, 0), &first);
}

// Whether one more segment as large as the first could extend the merge:
// only such a merge is worth holding open for the next GRO buffer.
static bool may_go_on(const merge_state &m, const merge_limits &limits)
{
	const std::size_t grown = m.length + m.first_payload;
	return m.merged < limits.segments_max && m.last_payload == m.first_payload
		&& (m.last_flags & (TCP_PSH | TCP_FIN)) == 0 && grown <= limits.frame_max && grown - m.ip <= 65535;
}

void close_merge(merge_state *open, const interface_output &output)
{
	if (open->out == nullptr)
		return;
	write_merged_headers(*open);
	output.put(output.context, open->length, open->merged, open->bytes, 0);
	open->out = nullptr;
}

// A datagram that merges with none: a zero vnet header asks no offload of
// the kernel.
static void put_plain_frame(const std::uint8_t *datagram, std::size_t bytes, const path_fit &path, std::uint8_t *out,
	const interface_output &output)
{
	memset(out, 0, VNET_HDR_LEN);
	if (bytes > 0)  // an empty datagram may come with no buffer at all
		memcpy(out + VNET_HDR_LEN, datagram, bytes);
	// The far host's handshake, so that this side's host sends no more than
	// the path back carries either.
	unsigned outcome = 0;
	if (path.clamp_mss && clamp_mss(out + VNET_HDR_LEN, bytes, path.unfragmented_frame_max))
		outcome = FRAME_MSS_CLAMPED;
	output.put(output.context, bytes, 1, bytes, outcome);
}

void frames_to_interface(const gro_buffer &datagrams, const merge_limits &limits, const path_fit &path,
	const interface_output &output, merge_state *open)
{
	const std::size_t count = gro_count(datagrams);
	std::size_t index = 0;
	// A merge left open by the buffer before takes what continues it here,
	// and is put before anything else of this buffer.
	if (open != nullptr && open->out != nullptr) {
		index = extend_merge(open, datagrams, 0, limits);
		if (index == count && may_go_on(*open, limits))
			return;
		close_merge(open, output);
		if (index == count)
			return;
	}
	do {
		const gro_buffer rest = gro_rest(datagrams, index);
		std::uint8_t *out = output.take_buffer(output.context);
		merge_state m;
		if (!open_merge(rest, limits, out, &m)) {
			// Not a TCP stream's: a UDP flow's datagrams, or a frame alone.
			std::size_t frame_length;
			const std::size_t taken = merge_datagrams(rest, limits, out, &frame_length);
			if (taken < 2) {
				put_plain_frame(rest.data, gro_datagram_length(rest, 0), path, out, output);
				++index;
				continue;
			}
			std::size_t bytes = 0;
			for (std::size_t i = 0; i < taken; ++i)
				bytes += gro_datagram_length(rest, i);
			output.put(output.context, frame_length, taken, bytes, 0);
			index += taken;
			continue;
		}
		extend_merge(&m, rest, 1, limits);
		index += m.merged;
		if (m.merged < 2) {
			// The second segment's checksum failed: the first, copied whole
			// already, goes as it came.
			memset(out, 0, VNET_HDR_LEN);
			output.put(output.context, m.length, 1, m.bytes, 0);
		} else if (index == count && open != nullptr && may_go_on(m, limits)) {
			*open = m;
			return;
		} else {
			close_merge(&m, output);
		}
	} while (index < count);
}

// ---------------------------------------------------------------- flows

// What a flow identity starts with: which fields follow.
constexpr std::uint8_t FLOW_OF_TCP = 1;        // addresses and ports
constexpr std::uint8_t FLOW_OF_ADDRESSES = 2;  // IP addresses alone
constexpr std::uint8_t FLOW_OF_LINK = 3;       // link addresses

// The two endpoints of a flow, size bytes each, the lower first, so that
// both directions give the same bytes.
static std::size_t put_endpoints(std::uint8_t *id, const std::uint8_t *one, const std::uint8_t *other,
	std::size_t size)
{
	const bool swapped = memcmp(one, other, size) > 0;
	memcpy(id, swapped ? other : one, size);
	memcpy(id + size, swapped ? one : other, size);
	return 2 * size;
}

std::size_t frame_flow_id(const std::uint8_t *frame, std::size_t length, std::uint8_t *id)
{
	std::uint16_t ethertype = 0;
	const std::size_t ip = find_network_header(frame, length, &ethertype);
	std::size_t addresses;
	std::size_t address_size;
	std::size_t transport = 0;  // where a TCP header's ports are; 0: none to use
	if (ip != 0 && ethertype == ETH_P_IP && length - ip >= IPV4_HEADER_MIN && (frame[ip] >> 4) == 4) {
		addresses = ip + IPV4_ADDRS_OFFSET;
		address_size = 4;
		if (frame[ip + IPV4_PROTOCOL_OFFSET] == IPPROTO_TCP && !is_ipv4_fragment(frame + ip))
			transport = ip + static_cast<std::size_t>(frame[ip] & 0x0f) * 4;
	} else if (ip != 0 && ethertype == ETH_P_IPV6 && length - ip >= IPV6_HEADER_LEN) {
		addresses = ip + IPV6_ADDRS_OFFSET;
		address_size = 16;
		if (frame[ip + IPV6_NEXT_HEADER_OFFSET] == IPPROTO_TCP)
			transport = ip + IPV6_HEADER_LEN;
	} else if (length >= ETH_ADDRS_LEN) {
		id[0] = FLOW_OF_LINK;
		return 1 + put_endpoints(id + 1, frame, frame + ETH_ALEN, ETH_ALEN);
	} else {
		return 0;
	}
	if (transport == 0 || transport + 4 > length) {
		id[0] = FLOW_OF_ADDRESSES;
		return 1 + put_endpoints(id + 1, frame + addresses, frame + addresses + address_size, address_size);
	}
	std::uint8_t source[16 + 2];
	std::uint8_t destination[16 + 2];
	memcpy(source, frame + addresses, address_size);
	memcpy(source + address_size, frame + transport, 2);
	memcpy(destination, frame + addresses + address_size, address_size);
	memcpy(destination + address_size, frame + transport + 2, 2);
	id[0] = FLOW_OF_TCP;
	return 1 + put_endpoints(id + 1, source, destination, address_size + 2);
}

// SipHash-1-3 keyed with the flow key drawn at start-up: without the key,
// nobody can tell which flows share a worker, let alone choose ports that
// do, and all of a hash's bits are spread, so that its low bits pick a flow
// table entry.
static std::uint64_t rotate_left(std::uint64_t word, int bits)
{
	return (word << bits) | (word >> (64 - bits));
}

static void sip_round(std::uint64_t *v)
{
	v[0] += v[1];
	v[1] = rotate_left(v[1], 13) ^ v[0];
	v[0] = rotate_left(v[0], 32);
	v[2] += v[3];
	v[3] = rotate_left(v[3], 16) ^ v[2];
	v[0] += v[3];
	v[3] = rotate_left(v[3], 21) ^ v[0];
	v[2] += v[1];
	v[1] = rotate_left(v[1], 17) ^ v[2];
	v[2] = rotate_left(v[2], 32);
}

static void sip_absorb(std::uint64_t *v, std::uint64_t word)
{
	v[3] ^= word;
	sip_round(v);
	v[0] ^= word;
}

std::uint32_t flow_id_hash(const flow_hash_key &key, const std::uint8_t *id, std::size_t length)
{
	std::uint64_t v[4] = {key.k0 ^ 0x736f6d6570736575u, key.k1 ^ 0x646f72616e646f6du, key.k0 ^ 0x6c7967656e657261u,
		key.k1 ^ 0x7465646279746573u};
	std::size_t at = 0;
	for (; at + 8 <= length; at += 8) {
		std::uint64_t word;
		memcpy(&word, id + at, sizeof word);
		sip_absorb(v, word);
	}
	std::uint64_t last = static_cast<std::uint64_t>(length) << 56;
	for (std::size_t i = 0; at + i < length; ++i)
		last |= static_cast<std::uint64_t>(id[at + i]) << (8 * i);
	sip_absorb(v, last);
	v[2] ^= 0xff;
	sip_round(v);
	sip_round(v);
	sip_round(v);
	const std::uint64_t hash = v[0] ^ v[1] ^ v[2] ^ v[3];
	return static_cast<std::uint32_t>(hash ^ (hash >> 32));
}

std::uint32_t frame_flow_hash(const flow_hash_key &key, const std::uint8_t *frame, std::size_t length)
{
	std::uint8_t id[FLOW_ID_MAX];
	const std::size_t id_length = frame_flow_id(frame, length, id);
	return id_length == 0 ? 0 : flow_id_hash(key, id, id_length);
}
