// restore_tag over any frame of 0 to SLOT_SIZE bytes and any control buffer.
// The frame lies in a heap block of exactly SLOT_SIZE bytes and the control
// buffer ends its block, so AddressSanitizer catches any byte touched
// outside them. The result is checked against the datagram layout: the
// addresses, then the tag, then the rest of the frame, cut at SLOT_SIZE.
//
// Input: byte 0 steers (bit 0: make the control message a packet aux data
// one, bit 1: set the VLAN-valid status bit, bit 2: place the control buffer
// 4-byte aligned, as every second one of the pool is); bytes 1-2 the frame
// length, little-endian, modulo SLOT_SIZE + 1; then 44 control bytes; the
// rest is repeated to fill the frame. Missing bytes count as zero.
#include "fuzz_support.h"
#include "frame_internals.h"

#include <linux/if_ether.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The slot of these inputs: any capacity will do.
constexpr std::size_t SLOT_SIZE = 16384;

constexpr std::size_t HEAD_SIZE = 3 + CONTROL_SIZE;
constexpr std::uint8_t FILLER = 0xa5;

static void fail(const char *what, std::size_t length)
{
	fprintf(stderr, "restore_tag: %s (frame length %zu)\n", what, length);
	__builtin_trap();
}

static std::uint8_t input_byte(const std::uint8_t *data, std::size_t size, std::size_t at)
{
	return at < size ? data[at] : 0;
}

static void fill_frame(std::uint8_t *frame, std::size_t length, const std::uint8_t *data, std::size_t size)
{
	memset(frame, FILLER, SLOT_SIZE);
	const std::size_t content = size > HEAD_SIZE ? size - HEAD_SIZE : 0;
	for (std::size_t i = 0; i < length; ++i)
		frame[i] = content > 0 ? data[HEAD_SIZE + i % content] : 0;
}

static void fill_control(std::uint8_t *control, std::uint8_t steer, const std::uint8_t *data, std::size_t size)
{
	for (std::size_t i = 0; i < CONTROL_SIZE; ++i)
		control[i] = input_byte(data, size, 3 + i);
	cmsghdr header;
	memcpy(&header, control, sizeof header);
	if (steer & 1) {
		header.cmsg_level = SOL_PACKET;
		header.cmsg_type = PACKET_AUXDATA;
	}
	memcpy(control, &header, sizeof header);
	tpacket_auxdata aux;
	memcpy(&aux, control + CMSG_LEN(0), sizeof aux);
	if (steer & 2)
		aux.tp_status |= TP_STATUS_VLAN_VALID;
	memcpy(control + CMSG_LEN(0), &aux, sizeof aux);
}

// Where the tag and the rest of the frame must stand after restoration.
static void check_tagged(const std::uint8_t *frame, const std::uint8_t *before, std::size_t length,
	std::size_t result, const tpacket_auxdata &aux)
{
	const std::size_t expected = length + VLAN_TAG_LEN < SLOT_SIZE ? length + VLAN_TAG_LEN : SLOT_SIZE;
	if (result != expected)
		fail("wrong length after restoration", length);
	const std::uint16_t tpid = (aux.tp_status & TP_STATUS_VLAN_TPID_VALID) ? aux.tp_vlan_tpid : ETH_P_8021Q;
	const std::uint8_t tag[4] = {static_cast<std::uint8_t>(tpid >> 8), static_cast<std::uint8_t>(tpid),
		static_cast<std::uint8_t>(aux.tp_vlan_tci >> 8), static_cast<std::uint8_t>(aux.tp_vlan_tci)};
	if (memcmp(frame, before, ETH_ADDRS_LEN) != 0)
		fail("addresses changed", length);
	if (memcmp(frame + ETH_ADDRS_LEN, tag, sizeof tag) != 0)
		fail("tag bytes wrong", length);
	const std::size_t rest = expected - ETH_ADDRS_LEN - VLAN_TAG_LEN;
	if (memcmp(frame + ETH_ADDRS_LEN + VLAN_TAG_LEN, before + ETH_ADDRS_LEN, rest) != 0)
		fail("rest of the frame not moved whole", length);
	if (memcmp(frame + expected, before + expected, SLOT_SIZE - expected) != 0)
		fail("bytes beyond the restored frame written", length);
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
	const std::uint8_t steer = input_byte(data, size, 0);
	const std::size_t length =
		(input_byte(data, size, 1) | static_cast<std::size_t>(input_byte(data, size, 2)) << 8) % (SLOT_SIZE + 1);

	std::uint8_t *frame = static_cast<std::uint8_t *>(malloc(SLOT_SIZE));
	static std::uint8_t before[SLOT_SIZE];
	fill_frame(frame, length, data, size);
	memcpy(before, frame, SLOT_SIZE);

	// Ending the block: a pool's control buffers lie 44 bytes apart, so
	// the odd ones start on a 4-byte and not an 8-byte boundary.
	const std::size_t offset = (steer & 4) ? CONTROL_SIZE : 0;
	std::uint8_t *block = static_cast<std::uint8_t *>(malloc(offset + CONTROL_SIZE));
	std::uint8_t *control = block + offset;
	fill_control(control, steer, data, size);
	std::uint8_t control_before[CONTROL_SIZE];
	memcpy(control_before, control, CONTROL_SIZE);

	const std::size_t result = restore_tag(frame, length, SLOT_SIZE, control);

	cmsghdr header;
	tpacket_auxdata aux;
	memcpy(&header, control_before, sizeof header);
	memcpy(&aux, control_before + CMSG_LEN(0), sizeof aux);
	const bool reported = header.cmsg_level == SOL_PACKET && header.cmsg_type == PACKET_AUXDATA
		&& (aux.tp_status & TP_STATUS_VLAN_VALID) != 0;
	if (memcmp(control, control_before, CONTROL_SIZE) != 0)
		fail("control buffer written", length);
	if (reported && length >= ETH_ADDRS_LEN) {
		check_tagged(frame, before, length, result, aux);
	} else {
		// No tag to restore, or no room for the addresses: the frame
		// travels exactly as received.
		if (result != length)
			fail("length changed without a tag", length);
		if (memcmp(frame, before, SLOT_SIZE) != 0)
			fail("frame changed without a tag", length);
	}
	free(block);
	free(frame);
	return 0;
}
