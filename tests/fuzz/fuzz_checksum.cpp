// complete_checksum and complete_checksum_at over any frame of 0 to
// SLOT_SIZE bytes, in a block of exactly the frame's length, so that
// AddressSanitizer catches a read or write past the received bytes.
//
// complete_checksum (steering byte bit 1 clear). What must hold for every frame: at most
// the two bytes of one checksum field change. And when the frame is an IPv4
// or IPv6 one (behind any number of VLAN tags, no IPv6 extension headers)
// carrying a whole TCP or UDP segment, and steering byte bit 0 asks for it,
// its checksum field is first set to the pseudo-header sum, as a sender
// that leaves the checksum to offload does; afterwards the segment must
// pass the check that the receiving host makes: pseudo-header plus segment
// sum to 0xffff, computed here independently, word by word in network
// byte order.
//
// complete_checksum_at (steering byte bit 1 set), as a vnet header asks
// for it, on plain and encapsulated frames: csum_start and csum_offset name
// one of the TCP or UDP headers found here (the outer one, or an inner one
// behind VXLAN or GENEVE, GRE, or IP in IP) with its own offset, or that
// header with any offset, or any start and offset. The frame must come out
// as t_complete_partial says, which the oracle works out over a copy: the
// ones' complement of the sum from start to the outermost IP packet's end
// (the frame's end when start lies outside it) at start + offset, every
// other byte unchanged, or the frame untouched where it refuses. And when
// steering bit 0 asks for it, the field first holds the pseudo-header sum
// of the header's own IP packet, as a sender leaves it; when that packet
// ends where the outer one does, it must then pass the receiving host's
// check.
//
// Input: byte 0 steers. With bit 1 clear the rest is the frame; with it set,
// byte 1 picks the header and how (bits 0-1: 0 and 1 a header found here
// with its offset, 2 with offset byte 4, 3 start bytes 2-3 and offset byte 4;
// bits 2-7 which header), bytes 2-3 a start (little-endian), byte 4 an
// offset, and the rest is the frame.
#include "fuzz_frames.h"
#include "fuzz_support.h"
#include "frame_internals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The slot of these inputs: any capacity will do.
constexpr std::size_t SLOT_SIZE = 16384;

struct t_segment {
	std::size_t start;
	std::size_t end;
	std::size_t field;
	std::uint32_t pseudo;  // pseudo-header sum, not folded
};

static void fail(const char *what, std::size_t length)
{
	fprintf(stderr, "checksum: %s (frame length %zu)\n", what, length);
	__builtin_trap();
}

static std::uint32_t be16(const std::uint8_t *p)
{
	return static_cast<std::uint32_t>(p[0]) << 8 | p[1];
}

static bool whole_segment(std::uint8_t protocol, std::size_t length)
{
	return (protocol == 6 && length >= 20) || (protocol == 17 && length >= 8);
}

// The TCP or UDP segment of an eligible frame, or false.
static bool find_segment(const std::uint8_t *f, std::size_t length, t_segment *s)
{
	std::size_t at = 12;
	for (; at + 2 <= length && (be16(f + at) == 0x8100 || be16(f + at) == 0x88a8);)
		at += 4;
	if (at + 2 > length)
		return false;
	const std::uint32_t ethertype = be16(f + at);
	const std::size_t ip = at + 2;
	std::uint8_t protocol;
	if (ethertype == 0x0800 && ip + 20 <= length && f[ip] >> 4 == 4) {
		const std::size_t header = (f[ip] & 0x0f) * 4u;
		const std::size_t total = be16(f + ip + 2);
		if (header < 20 || total < header || ip + total > length || (be16(f + ip + 6) & 0x3fff) != 0)
			return false;
		protocol = f[ip + 9];
		s->start = ip + header;
		s->end = ip + total;
		s->pseudo = static_cast<std::uint32_t>(t_sum(f + ip + 12, 8)) + protocol + static_cast<std::uint32_t>(total - header);
	} else if (ethertype == 0x86dd && ip + 40 <= length && f[ip] >> 4 == 6) {
		const std::size_t payload = be16(f + ip + 4);
		if (payload == 0 || ip + 40 + payload > length)
			return false;
		protocol = f[ip + 6];
		s->start = ip + 40;
		s->end = ip + 40 + payload;
		s->pseudo = static_cast<std::uint32_t>(t_sum(f + ip + 8, 32)) + protocol + static_cast<std::uint32_t>(payload);
	} else {
		return false;
	}
	if (!whole_segment(protocol, s->end - s->start))
		return false;
	s->field = s->start + (protocol == 6 ? 16 : 6);
	return true;
}

static void parsed_checksum(std::uint8_t steer, const std::uint8_t *data, std::size_t size)
{
	const std::size_t length = size < SLOT_SIZE ? size : SLOT_SIZE;
	std::uint8_t *frame = static_cast<std::uint8_t *>(malloc(length > 0 ? length : 1));
	if (length > 0)
		memcpy(frame, data, length);

	t_segment segment;
	const bool eligible = find_segment(frame, length, &segment);
	const bool prepared = eligible && (steer & 1);
	if (prepared) {
		const std::uint16_t partial = static_cast<std::uint16_t>(t_fold(segment.pseudo));
		frame[segment.field] = static_cast<std::uint8_t>(partial >> 8);
		frame[segment.field + 1] = static_cast<std::uint8_t>(partial);
	}
	static std::uint8_t before[SLOT_SIZE];
	memcpy(before, frame, length);

	complete_checksum_by_parsing(frame, length);

	std::size_t first = length;
	std::size_t last = 0;
	for (std::size_t i = 0; i < length; ++i) {
		if (frame[i] != before[i]) {
			first = i < first ? i : first;
			last = i;
		}
	}
	if (first < length && last - first > 1)
		fail("bytes changed beyond one checksum field", length);
	if (eligible && first < length && (first < segment.field || last > segment.field + 1))
		fail("a byte other than the checksum field changed", length);
	if (prepared) {
		const std::uint64_t sum = segment.pseudo + t_sum(frame + segment.start, segment.end - segment.start);
		if (t_fold(sum) != 0xffff)
			fail("completed segment fails the receiver's check", length);
		const bool udp = segment.field == segment.start + 6;
		if (udp && be16(frame + segment.field) == 0)
			fail("UDP checksum written as 0, which means none", length);
	}
	free(frame);
}

// A TCP or UDP header that a vnet header may name, and the IP packet that
// carries it.
struct t_header {
	std::size_t start;
	std::size_t offset;
	t_packet ip;
};

// The headers of the IP packet p: its own TCP or UDP header and, through a
// UDP tunnel (an 8-byte VXLAN or GENEVE header with its options, then an
// Ethernet header), GRE (the Ethernet header of transparent bridging, or an
// IP header) or IP in IP, those of the packet inside, one level deep.
static std::size_t find_headers(const std::uint8_t *f, const t_packet &p, t_header *out, bool inner)
{
	const std::uint8_t *l4 = f + p.payload;
	const std::size_t room = p.end - p.payload;
	std::size_t n = 0;
	t_packet in;
	if ((p.protocol == IPPROTO_TCP && room >= 20) || (p.protocol == IPPROTO_UDP && room >= 8))
		out[n++] = {p.payload, p.protocol == IPPROTO_TCP ? 16u : 6u, p};
	if (inner)
		return n;
	bool found = false;
	if (p.protocol == IPPROTO_UDP && room >= 16) {
		const std::size_t tunnel = 8 + (t_be16(l4 + 8) == 0x0800 ? 0 : (l4[8] & 0x3fu) * 4u);
		found = p.payload + 8 + tunnel <= p.end && t_find_ip(f, p.end, &in, p.payload + 8 + tunnel);
	} else if (p.protocol == IPPROTO_GRE && room >= 4) {
		const std::size_t gre = 4 + 4 * ((l4[0] >> 7 & 1) + (l4[0] >> 5 & 1) + (l4[0] >> 4 & 1));
		const std::size_t type = t_be16(l4 + 2);
		found = gre <= room
			&& (type == 0x6558 ? t_find_ip(f, p.end, &in, p.payload + gre)
					   : t_parse_ip(f, p.end, p.payload + gre, type, &in));
	} else if (p.protocol == IPPROTO_IPIP || p.protocol == IPPROTO_IPV6) {
		found = t_parse_ip(f, p.end, p.payload, p.protocol == IPPROTO_IPIP ? 0x0800 : 0x86dd, &in);
	}
	return found ? n + find_headers(f, in, out + n, true) : n;
}

static void partial_checksum(std::uint8_t steer, const std::uint8_t *data, std::size_t size)
{
	t_input in = {data, size};
	const std::uint8_t choice = in.byte();
	const std::size_t any_start = in.le16();
	const std::size_t any_offset = in.byte();
	const std::size_t length = in.rest_size() < SLOT_SIZE ? in.rest_size() : SLOT_SIZE;
	const auto copy = t_exact_copy(in.rest(), length);
	std::uint8_t *frame = copy.get();

	t_header headers[4];
	t_packet outer;
	const std::size_t found = t_find_ip(frame, length, &outer) ? find_headers(frame, outer, headers, false) : 0;
	const std::size_t how = choice & 3;
	const t_header *named = found > 0 && how < 3 ? &headers[(choice >> 2) % found] : nullptr;
	const std::size_t start = named != nullptr ? named->start : any_start % (length + 8);
	const std::size_t offset = named != nullptr && how < 2 ? named->offset : any_offset;
	const bool prepared = named != nullptr && how < 2 && (steer & 1) != 0;
	std::uint64_t pseudo = 0;
	if (prepared) {
		const t_packet &ip = named->ip;
		pseudo = t_pseudo_sum(frame + ip.ip, ip.ipv6, ip.protocol, ip.end - ip.payload);
		t_put16(frame + start + offset, t_fold(pseudo));
	}
	static std::uint8_t before[SLOT_SIZE];
	static std::uint8_t expected[SLOT_SIZE];
	memcpy(before, frame, length);
	memcpy(expected, frame, length);
	std::size_t end = 0;
	const bool completes = t_complete_partial(expected, length, start, offset, &end);

	if (complete_checksum_at(frame, length, start, offset) != completes)
		fail(completes ? "refused a checksum that lies within the frame"
			       : "completed a checksum it should refuse",
			length);
	if (memcmp(frame, expected, length) != 0)
		fail(completes ? "completed checksum is not the sum up to the packet's end, or other bytes changed"
			       : "refused, yet the frame changed",
			length);
	if (completes && prepared && named->ip.end == end
		&& t_fold(pseudo + t_sum(frame + start, end - start)) != 0xffff)
		fail("completed segment fails the receiver's check", length);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	if ((data[0] & 2) != 0)
		partial_checksum(data[0], data + 1, size - 1);
	else
		parsed_checksum(data[0], data + 1, size - 1);
	return 0;
}
