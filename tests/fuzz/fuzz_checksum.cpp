// complete_checksum over any frame of 0 to SLOT_SIZE bytes, in a block of
// exactly the frame's length, so that AddressSanitizer catches a read or
// write past the received bytes. What must hold for every frame: at most
// the two bytes of one checksum field change. And when the frame is an IPv4
// or IPv6 one (behind up to two VLAN tags, no IPv6 extension headers)
// carrying a whole TCP or UDP segment, and steering byte bit 0 asks for it,
// its checksum field is first set to the pseudo-header sum, as a sender
// that leaves the checksum to offload does; afterwards the segment must
// pass the check that the receiving host makes: pseudo-header plus segment
// sum to 0xffff, computed here independently, word by word in network
// byte order.
//
// Input: byte 0 steers, the rest is the frame.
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

static std::uint32_t sum_be16(const std::uint8_t *p, std::size_t n)
{
	std::uint32_t sum = 0;
	for (std::size_t i = 0; i + 1 < n; i += 2)
		sum += be16(p + i);
	if (n % 2 != 0)
		sum += static_cast<std::uint32_t>(p[n - 1]) << 8;
	return sum;
}

static std::uint16_t fold16(std::uint32_t sum)
{
	while (sum > 0xffff)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<std::uint16_t>(sum);
}

static bool whole_segment(std::uint8_t protocol, std::size_t length)
{
	return (protocol == 6 && length >= 20) || (protocol == 17 && length >= 8);
}

// The TCP or UDP segment of an eligible frame, or false.
static bool find_segment(const std::uint8_t *f, std::size_t length, t_segment *s)
{
	std::size_t at = 12;
	for (int tags = 0; at + 2 <= length && tags < 2 && (be16(f + at) == 0x8100 || be16(f + at) == 0x88a8); ++tags)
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
		s->pseudo = sum_be16(f + ip + 12, 8) + protocol + static_cast<std::uint32_t>(total - header);
	} else if (ethertype == 0x86dd && ip + 40 <= length && f[ip] >> 4 == 6) {
		const std::size_t payload = be16(f + ip + 4);
		if (payload == 0 || ip + 40 + payload > length)
			return false;
		protocol = f[ip + 6];
		s->start = ip + 40;
		s->end = ip + 40 + payload;
		s->pseudo = sum_be16(f + ip + 8, 32) + protocol + static_cast<std::uint32_t>(payload);
	} else {
		return false;
	}
	if (!whole_segment(protocol, s->end - s->start))
		return false;
	s->field = s->start + (protocol == 6 ? 16 : 6);
	return true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size == 0)
		return 0;
	const std::uint8_t steer = data[0];
	const std::size_t length = size - 1 < SLOT_SIZE ? size - 1 : SLOT_SIZE;
	std::uint8_t *frame = static_cast<std::uint8_t *>(malloc(length > 0 ? length : 1));
	if (length > 0)
		memcpy(frame, data + 1, length);

	t_segment segment;
	const bool eligible = find_segment(frame, length, &segment);
	const bool prepared = eligible && (steer & 1);
	if (prepared) {
		const std::uint16_t partial = fold16(segment.pseudo);
		frame[segment.field] = static_cast<std::uint8_t>(partial >> 8);
		frame[segment.field + 1] = static_cast<std::uint8_t>(partial);
	}
	static std::uint8_t before[SLOT_SIZE];
	memcpy(before, frame, length);

	complete_checksum(frame, length);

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
		const std::uint32_t sum = segment.pseudo + sum_be16(frame + segment.start, segment.end - segment.start);
		if (fold16(sum) != 0xffff)
			fail("completed segment fails the receiver's check", length);
		const bool udp = segment.field == segment.start + 6;
		if (udp && be16(frame + segment.field) == 0)
			fail("UDP checksum written as 0, which means none", length);
	}
	free(frame);
	return 0;
}
