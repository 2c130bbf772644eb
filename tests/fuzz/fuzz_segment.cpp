// plan_segments and write_segment_headers over any frame and any GSO type
// and size. Input: byte 0 the GSO type, bytes 1 and 2 the GSO size
// (little-endian), the rest the frame, in a heap block of exactly its size
// so that AddressSanitizer sees any read past it. When a plan is made, the
// segments must stay within the frame and a datagram, their payloads must
// add up to the frame's payload in order, each must carry the header bytes
// of the frame but for the fields that segmentation sets, and each one's IP
// length must match its size.
#include "frame_internals.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

static void fail(const char *what, std::size_t index)
{
	fprintf(stderr, "segment: %s (segment %zu)\n", what, index);
	__builtin_trap();
}

static std::size_t read_be16(const std::uint8_t *bytes)
{
	return static_cast<std::size_t>(bytes[0]) << 8 | bytes[1];
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	if (size < 3)
		return 0;
	vnet_header vnet = {};
	vnet.gso_type = data[0];
	vnet.gso_size = static_cast<std::uint16_t>(data[1] | data[2] << 8);
	const std::size_t length = size - 3;
	std::uint8_t *frame = static_cast<std::uint8_t *>(malloc(length > 0 ? length : 1));
	if (length > 0)
		memcpy(frame, data + 3, length);

	segment_plan plan;
	if (plan_segments(frame, length, vnet, &plan)) {
		if (plan.inner.header_end > SEGMENT_HEADERS_MAX || plan.inner.header_end + plan.payload_length > length)
			fail("plan outside the frame", 0);
		if (plan.count == 0 || plan.segment_payload == 0)
			fail("empty plan", 0);
		std::size_t carried = 0;
		for (std::size_t i = 0; i < plan.count; ++i) {
			std::uint8_t headers[SEGMENT_HEADERS_MAX];
			const std::size_t payload = write_segment_headers(frame, plan, i, headers);
			if (payload > plan.segment_payload || (payload == 0 && plan.payload_length > 0))
				fail("payload size", i);
			if (plan.inner.header_end + payload > UDP_PAYLOAD_MAX)
				fail("larger than a datagram", i);
			if (i * plan.segment_payload != carried)
				fail("payload out of order", i);
			carried += payload;
			const std::size_t ip = plan.inner.ip;
			if (memcmp(headers, frame, ip) != 0)
				fail("link header or tags changed", i);
			const std::size_t ip_length = plan.inner.ipv6 ? read_be16(headers + ip + 4) + 40 : read_be16(headers + ip + 2);
			if (ip_length != plan.inner.header_end + payload - ip)
				fail("IP length", i);
		}
		if (carried != plan.payload_length)
			fail("payload lost or repeated", plan.count);
	}
	free(frame);
	return 0;
}
