// Completing partial transport checksums. A frame that a local sender (this
// host, a container behind a veth, a virtual machine behind a TAP) hands to
// the interface with its checksum left to offload reaches the packet socket
// as the kernel holds it: the TCP or UDP checksum field carries only the
// folded sum of the pseudo-header, and the aux data reports
// TP_STATUS_CSUMNOTREADY. Forwarded like that, the far host drops it.
// raw_thread lets complete_checksum finish such a frame in place, the way a
// NIC with checksum offload would have done on the wire.
//
// The completion is the NIC's: the ones' complement sum over the transport
// segment, checksum field included as it stands, complemented into that
// field. Because the field already holds the pseudo-header sum that the
// sender chose, this needs no knowledge of which addresses went into it (an
// IPv6 routing header makes it the final destination's, a home address
// option the home address's) and yields the same bytes that the sender's
// own stack would have produced without offload.
//
// Only the sum is computed; nothing is allocated or copied, and a frame that
// is not IPv4 or IPv6 carrying TCP or UDP, that is a fragment, that carries
// an unknown IPv6 extension header, or whose headers or IP length do not fit
// within the received length, is left exactly as it is. The IP header's
// length fields, not the frame length, give the segment's end: a short
// frame may carry Ethernet padding after the IP packet.
#include "orvelin.h"

#include <cstring>

// The headers walked through to reach TCP or UDP (EtherTypes and protocol
// numbers are the kernel headers' ETH_P_* and IPPROTO_*).
constexpr int VLAN_TAGS_MAX = 2;  // an outer (or restored) tag and one inside it
constexpr std::size_t IPV4_HEADER_MIN = 20;
constexpr std::size_t IPV6_HEADER_LEN = 40;
constexpr std::size_t IPV6_EXT_UNIT = 8;  // extension header lengths count 8-byte units
constexpr std::size_t TCP_HEADER_MIN = 20;
constexpr std::size_t TCP_CHECK_OFFSET = 16;
constexpr std::size_t UDP_HEADER_LEN = 8;
constexpr std::size_t UDP_CHECK_OFFSET = 6;

// Where the TCP or UDP segment of a frame lies.
struct transport_segment {
	std::size_t offset;  // first byte of the TCP or UDP header
	std::size_t length;  // bytes up to the IP packet's end
	std::uint8_t protocol;
};

static std::uint16_t read_be16(const std::uint8_t *bytes)
{
	return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

// Skips the VLAN tags in front of the network header (a restored one and one
// the kernel left inside, or two inside) and returns the network header's
// offset, or 0 when the frame is too short or more deeply tagged.
static std::size_t find_network_header(const std::uint8_t *frame, std::size_t length,
	std::uint16_t *ethertype)
{
	std::size_t offset = ETH_ADDRS_LEN;
	for (int tags = 0; tags <= VLAN_TAGS_MAX; ++tags) {
		if (offset + 2 > length)
			return 0;
		const std::uint16_t type = read_be16(frame + offset);
		if (type != ETH_P_8021Q && type != ETH_P_8021AD) {
			*ethertype = type;
			return offset + 2;
		}
		offset += VLAN_TAG_LEN;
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

static bool find_ipv4_segment(const std::uint8_t *frame, std::size_t length, std::size_t ip,
	transport_segment *segment)
{
	if (ip + IPV4_HEADER_MIN > length)
		return false;
	const std::uint8_t *header = frame + ip;
	const std::size_t header_length = static_cast<std::size_t>(header[0] & 0x0f) * 4;
	const std::size_t total_length = read_be16(header + 2);
	const bool fragment = (read_be16(header + 6) & 0x3fff) != 0;  // more fragments, or an offset
	if ((header[0] >> 4) != 4 || header_length < IPV4_HEADER_MIN || total_length < header_length
		|| total_length > length - ip || fragment)
		return false;
	segment->offset = ip + header_length;
	segment->length = total_length - header_length;
	segment->protocol = header[9];
	return is_transport(segment->protocol, segment->length);
}

static bool is_skipped_extension(std::uint8_t next_header)
{
	return next_header == IPPROTO_HOPOPTS || next_header == IPPROTO_ROUTING
		|| next_header == IPPROTO_DSTOPTS;
}

static bool find_ipv6_segment(const std::uint8_t *frame, std::size_t length, std::size_t ip,
	transport_segment *segment)
{
	if (ip + IPV6_HEADER_LEN > length)
		return false;
	const std::uint8_t *header = frame + ip;
	const std::size_t payload_length = read_be16(header + 4);
	// A jumbogram (payload length 0) has no room for its hop-by-hop header.
	if ((header[0] >> 4) != 6 || payload_length > length - ip - IPV6_HEADER_LEN)
		return false;
	const std::size_t end = ip + IPV6_HEADER_LEN + payload_length;
	std::size_t offset = ip + IPV6_HEADER_LEN;
	std::uint8_t next_header = header[6];
	// Every extension header takes at least 8 bytes, so the walk ends.
	while (is_skipped_extension(next_header)) {
		if (end - offset < IPV6_EXT_UNIT)
			return false;
		const std::size_t extension_length = (static_cast<std::size_t>(frame[offset + 1]) + 1) * IPV6_EXT_UNIT;
		if (extension_length > end - offset)
			return false;
		next_header = frame[offset];
		offset += extension_length;
	}
	segment->offset = offset;
	segment->length = end - offset;
	segment->protocol = next_header;
	return is_transport(segment->protocol, segment->length);
}

// The ones' complement sum of the bytes taken as 16-bit words in the host's
// order, not yet folded. The sum does not depend on byte order beyond a
// swap of its two halves, so the folded result goes back into the frame
// with a plain memcpy.
static std::uint64_t add_words(const std::uint8_t *bytes, std::size_t length)
{
	std::uint64_t sum = 0;
	std::size_t at = 0;
	for (; at + 4 <= length; at += 4) {
		std::uint32_t word;
		memcpy(&word, bytes + at, sizeof word);
		sum += word;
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

void complete_checksum(std::uint8_t *frame, std::size_t length)
{
	std::uint16_t ethertype = 0;
	const std::size_t ip = find_network_header(frame, length, &ethertype);
	if (ip == 0)
		return;
	transport_segment segment;
	bool found = false;
	if (ethertype == ETH_P_IP)
		found = find_ipv4_segment(frame, length, ip, &segment);
	else if (ethertype == ETH_P_IPV6)
		found = find_ipv6_segment(frame, length, ip, &segment);
	if (!found)
		return;

	std::uint16_t checksum = static_cast<std::uint16_t>(~fold(add_words(frame + segment.offset, segment.length)));
	std::size_t field = segment.offset + TCP_CHECK_OFFSET;
	if (segment.protocol == IPPROTO_UDP) {
		field = segment.offset + UDP_CHECK_OFFSET;
		if (checksum == 0)
			checksum = 0xffff;  // 0 would mean "no checksum" in UDP
	}
	memcpy(frame + field, &checksum, sizeof checksum);
}
