// The frame module's insides, for the unit tests and fuzz targets alone:
// the program's own files include orvelin.h, which has the module's entry
// points and nothing of this. Every function here is the module's
// own step, reached one by one so that each can be checked against a
// reference of its own.
#pragma once

#include "orvelin.h"

// The kernel's struct virtio_net_hdr in the host's byte order, which
// <linux/virtio_net.h> declares in a form that C++ cannot read (a field
// named class) and, in Debian 12, without UDP_L4. On a receive it tells how
// the kernel would have segmented a super-frame and where a partial
// checksum lies; on a send it asks the same of the kernel, or nothing (all
// zero, a plain frame).
struct vnet_header {
	std::uint8_t flags;
	std::uint8_t gso_type;
	std::uint16_t hdr_len;
	std::uint16_t gso_size;
	std::uint16_t csum_start;
	std::uint16_t csum_offset;
};
static_assert(sizeof(vnet_header) == VNET_HDR_LEN);
constexpr std::uint8_t VNET_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VNET_GSO_NONE = 0;
constexpr std::uint8_t VNET_GSO_TCPV4 = 1;
constexpr std::uint8_t VNET_GSO_TCPV6 = 4;
constexpr std::uint8_t VNET_GSO_UDP_L4 = 5;
constexpr std::uint8_t VNET_GSO_ECN = 0x80;  // TCP with ECN: CWR may be set

// Where the kernel puts the packet aux data in a receive's control buffer on
// x86-64: a cmsghdr (16 bytes) and then a tpacket_auxdata (20 bytes).
constexpr std::size_t CMSG_LEVEL_OFFSET = offsetof(cmsghdr, cmsg_level);
constexpr std::size_t CMSG_TYPE_OFFSET = offsetof(cmsghdr, cmsg_type);
constexpr std::size_t AUX_OFFSET = CMSG_LEN(0);
constexpr std::size_t AUX_STATUS_OFFSET = AUX_OFFSET + offsetof(tpacket_auxdata, tp_status);
constexpr std::size_t AUX_TCI_OFFSET = AUX_OFFSET + offsetof(tpacket_auxdata, tp_vlan_tci);
constexpr std::size_t AUX_TPID_OFFSET = AUX_OFFSET + offsetof(tpacket_auxdata, tp_vlan_tpid);
static_assert(CMSG_LEVEL_OFFSET == 8 && CMSG_TYPE_OFFSET == 12);
static_assert(AUX_STATUS_OFFSET == 16 && AUX_TCI_OFFSET == 32 && AUX_TPID_OFFSET == 34);
static_assert(CMSG_LEN(sizeof(tpacket_auxdata)) <= CONTROL_SIZE);

// Puts back the VLAN tag that the kernel took off a received frame, when the
// aux data in control reports one, and returns the frame's new length.
std::size_t restore_tag(std::uint8_t *frame, std::size_t length, std::size_t capacity,
	const std::uint8_t *control);

// Finishes the first TCP or UDP checksum of a frame that the aux data alone
// reports as partial, found by parsing.
void complete_checksum_by_parsing(std::uint8_t *frame, std::size_t length);
// Finishes the checksum that a vnet header describes: the ones' complement
// sum from start to the packet's end, stored at start + offset. False, and
// the frame untouched, when the two do not lie within the frame or name
// SCTP's CRC.
bool complete_checksum_at(std::uint8_t *frame, std::size_t length, std::size_t start, std::size_t offset);

// Where a frame's headers lie: an IP packet, what its IP headers lead to,
// and where it ends.
struct header_layout {
	std::size_t ip;          // first byte of the IP header
	std::size_t transport;   // first byte after the IP header (and IPv6's extension headers)
	std::size_t header_end;  // first byte after the TCP or UDP header there, once known
	std::size_t end;         // the IP packet's end, from its length field
	std::uint8_t protocol;   // what follows the IP headers
	bool ipv6;
	bool routed;  // an IPv6 routing header lies on the way
};

// How a super-frame splits into wire-sized segments, each the frame's
// headers (link, tags, IP, TCP or UDP; for an encapsulated frame all of its
// outer and inner headers) followed by its share of the payload.
struct segment_plan {
	header_layout inner;          // the segmented packet; the frame's only one unless tunnel
	std::size_t payload_length;   // bytes after inner.header_end, up to the packet's end
	std::size_t segment_payload;  // payload bytes per segment but the last
	std::size_t count;            // segments
	bool tunnel;                  // outer lies around inner
	bool outer_checksum;          // the outer UDP or GRE checksum is filled in per segment
	header_layout outer;          // outer.transport: its UDP or GRE header, or the inner IP header
};

// The most header bytes that a segment carries: link header and tags, an
// IPv6 header with extension headers and the longest TCP header, or for an
// encapsulated frame its outer headers, a tunnel header and inner link
// header, and inner IP and TCP headers.
constexpr std::size_t SEGMENT_HEADERS_MAX = 256;

bool plan_segments(const std::uint8_t *frame, std::size_t length, const vnet_header &vnet,
	segment_plan *plan);
std::size_t write_segment_headers(const std::uint8_t *frame, const segment_plan &plan, std::size_t index,
	std::uint8_t *headers);

// The most datagrams that one send with UDP segmentation offload carries
// (the kernel's limit, 64 before Linux 6.8); the UDP payload limit applies
// to their sum too.
constexpr std::size_t GSO_SEND_SEGMENTS_MAX = 64;

// The segments that one such send carries: equal in length but for the
// last, back to back, as iovecs of headers and payload (two per segment).
struct segment_batch {
	std::size_t first;           // index of its first segment
	std::size_t count;           // segments in it
	std::size_t segment_length;  // of each segment but the last
	std::size_t bytes;           // in all
};
segment_batch next_batch(const segment_plan &plan, std::size_t first);
void lay_out_batch(const std::uint8_t *frame, const segment_plan &plan, const segment_batch &batch,
	std::uint8_t (*headers)[SEGMENT_HEADERS_MAX], iovec *vectors);

// Merges datagrams of a GRO buffer from the first on, as far as they are in-order TCP
// segments of one stream that the receiving stack could have merged itself
// (GRO's rules) and the limits allow, into one super-frame at out: a vnet
// header that lets the kernel or the NIC segment it again, then the first
// segment's headers and all the payload. Returns how many datagrams it
// merged; below 2 nothing is written.
std::size_t merge_segments(const gro_buffer &datagrams, const merge_limits &limits, std::uint8_t *out,
	std::size_t *out_length);

// Lowers the MSS option of a TCP SYN or SYN-ACK (IPv4 or IPv6, behind any
// tags) to what a frame of budget bytes carries, with the TCP checksum
// following the change; never raises it. True when it lowered it; any other
// frame, and a SYN whose options do not parse, is left alone.
bool clamp_mss(std::uint8_t *frame, std::size_t length, std::size_t budget);
// Segments a TCP plan at what a frame of budget bytes carries where its
// segments would be larger; true when it changed the plan.
bool fit_segments(segment_plan *plan, std::size_t budget);
