// clamp_mss over any frame and any budget. Input: bytes 0-1 the budget
// (little-endian), the rest the frame, in a heap block of exactly its size.
//
// Refused, the frame must be untouched. Clamped, it must be a TCP SYN of an
// IPv4 or IPv6 packet found by this target's own parse, and only two places
// may have changed: a 16-bit MSS value inside the TCP header, now exactly
// what the budget leaves after the headers up to the bare TCP header (and
// lower than before), and the TCP checksum field; and the ones' complement
// sum over the pseudo-header and the segment must come out as before, so
// that a sound checksum stays sound and a damaged one stays damaged.
#include "fuzz_frames.h"
#include "frame_internals.h"

#include <cstdio>
#include <cstring>

static void fail(const char *what, std::size_t detail)
{
	fprintf(stderr, "clamp_mss: %s (%zu)\n", what, detail);
	__builtin_trap();
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 2)
		return 0;
	const std::size_t budget = data[0] | static_cast<std::size_t>(data[1]) << 8;
	const std::size_t length = size - 2;
	const auto frame = t_exact_copy(data + 2, length);
	const bool clamped = clamp_mss(frame.get(), length, budget);
	const std::uint8_t *before = data + 2;
	if (!clamped) {
		if (length > 0 && memcmp(frame.get(), before, length) != 0)
			fail("a refused frame was changed", 0);
		return 0;
	}
	t_packet packet;
	if (!t_find_ip(before, length, &packet) || packet.protocol != 6 || packet.end - packet.payload < 20)
		fail("clamped what is no TCP packet", 0);
	const std::size_t tcp = packet.payload;
	const std::size_t header_end = tcp + (before[tcp + 12] >> 4) * 4u;
	if ((before[tcp + 13] & 0x02) == 0 || header_end > packet.end)
		fail("clamped what is no SYN with a whole header", tcp);
	// The MSS option by the option rules: kinds 0 (the end) and 1 (one
	// byte) and then kind, length, value; the first MSS option counts.
	std::size_t at = 0;
	for (std::size_t i = tcp + 20; i < header_end;) {
		const std::size_t kind = before[i];
		if (kind == 0)
			break;
		if (kind == 1) {
			++i;
			continue;
		}
		if (i + 1 >= header_end || before[i + 1] < 2 || before[i + 1] > header_end - i)
			break;
		if (kind == 2) {
			at = before[i + 1] == 4 ? i + 2 : 0;
			break;
		}
		i += before[i + 1];
	}
	if (at == 0)
		fail("clamped a SYN without a well-formed MSS option", tcp);
	for (std::size_t i = 0; i < length; ++i) {
		if (frame[i] != before[i] && i != at && i != at + 1 && i != tcp + 16 && i != tcp + 17)
			fail("a byte changed outside the MSS value and the checksum", i);
	}
	if (budget < tcp + 20 || t_be16(frame.get() + at) != budget - tcp - 20 || t_be16(frame.get() + at) >= t_be16(before + at))
		fail("the MSS is not what the budget leaves", t_be16(frame.get() + at));
	const std::size_t tcp_length = packet.end - tcp;
	const std::uint8_t *ip_before = before + packet.ip;
	const std::size_t sum_before =
		t_fold(t_pseudo_sum(ip_before, packet.ipv6, 6, tcp_length) + t_sum(before + tcp, tcp_length));
	const std::size_t sum_after =
		t_fold(t_pseudo_sum(frame.get() + packet.ip, packet.ipv6, 6, tcp_length) + t_sum(frame.get() + tcp, tcp_length));
	if (!t_same_checksum(sum_before, sum_after))
		fail("the checksum did not follow the change", sum_after);
	return 0;
}
