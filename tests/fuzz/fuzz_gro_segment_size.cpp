// gro_segment_size over any control buffer. Input: bytes 0-1 the message's
// msg_controllen (little-endian, modulo the bytes that follow plus one), the
// bytes after them its control data, of which the first msg_controllen lie in
// a heap block of exactly that size, so that AddressSanitizer sees a read
// past what the message holds.
//
// The result must be what a walk of the control messages says, worked out
// here: the last UDP_GRO message (level SOL_UDP) whose cmsg_len leaves room
// for its int gives the segment size, 0 where that is not positive or there
// is none; an int is read only where it lies within msg_controllen, as the
// kernel's own messages always do (it cuts cmsg_len to what fits). A
// message starts where the one before it ends, rounded up to 8 bytes, as
// long as its header fits after that one (glibc's CMSG_NXTHDR).
#include "fuzz_frames.h"
#include "frame_internals.h"

#include <netinet/udp.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

static void fail(const char *what, std::size_t detail)
{
	fprintf(stderr, "gro_segment_size: %s (%zu)\n", what, detail);
	__builtin_trap();
}

static std::size_t walk(const std::uint8_t *control, std::size_t length)
{
	std::size_t size = 0;
	for (std::size_t at = 0; at + sizeof(cmsghdr) <= length;) {
		cmsghdr header;
		memcpy(&header, control + at, sizeof header);
		if (header.cmsg_len < sizeof(cmsghdr))
			break;
		const bool gro = header.cmsg_level == SOL_UDP && header.cmsg_type == UDP_GRO;
		if (gro && header.cmsg_len >= CMSG_LEN(sizeof(int))
			&& at + CMSG_LEN(sizeof(int)) <= length) {
			int value;
			memcpy(&value, control + at + CMSG_LEN(0), sizeof value);
			size = value > 0 ? static_cast<std::size_t>(value) : 0;
		}
		// Room for this message, its padding and the next header.
		const std::size_t room = length - at;
		const std::size_t padding = CMSG_ALIGN(header.cmsg_len % 8) - header.cmsg_len % 8;
		if (room < sizeof(cmsghdr) + padding || room - sizeof(cmsghdr) - padding < header.cmsg_len)
			break;
		at += header.cmsg_len + padding;
	}
	return size;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	t_input in = {data, size};
	const std::size_t length = in.le16() % (in.rest_size() + 1);
	const auto control = t_exact_copy(in.rest(), length);
	msghdr message = {};
	message.msg_control = length > 0 ? control.get() : nullptr;
	message.msg_controllen = length;
	const std::size_t expected = walk(control.get(), length);
	const std::size_t got = gro_segment_size(&message);
	if (got != expected)
		fail("segment size other than the control messages give", got);
	return 0;
}
