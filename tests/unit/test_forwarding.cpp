// Unit tests of the forwarding engine's pure helpers (tag restoration, the
// slot of a completion, the link-status byte) and of the ring records that
// post_receive and post_send leave behind, on a real io_uring over a local
// socket pair.
#include "frame_internals.h"

#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define T_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define T_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define T_POISON(p, n) ((void)(p), (void)(n))
#define T_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

// The buffer capacity of the tests of tag restoration: any will do.
constexpr std::size_t TAG_TEST_CAPACITY = 16384;

// ---------------------------------------------------------------- restore_tag

// A slot buffer with guard bytes on both sides. The guards are checked in
// every build and, under AddressSanitizer, also poisoned, so that a read or
// a write just outside the slot is reported where it happens.
struct t_slot {
	static constexpr std::size_t GUARD = 64;
	static constexpr std::uint8_t GUARD_BYTE = 0xA5;
	std::vector<std::uint8_t> block = std::vector<std::uint8_t>(GUARD + TAG_TEST_CAPACITY + GUARD, GUARD_BYTE);

	t_slot() { poison(); }
	~t_slot() { unpoison(); }
	std::uint8_t *frame() { return block.data() + GUARD; }
	void poison()
	{
		T_POISON(block.data(), GUARD);
		T_POISON(block.data() + GUARD + TAG_TEST_CAPACITY, GUARD);
	}
	void unpoison() { T_UNPOISON(block.data(), block.size()); }
	bool guards_intact()
	{
		unpoison();
		bool intact = true;
		for (std::size_t i = 0; i < GUARD; ++i)
			intact = intact && block[i] == GUARD_BYTE && block[GUARD + TAG_TEST_CAPACITY + i] == GUARD_BYTE;
		poison();
		return intact;
	}
};

struct t_aux {
	std::int32_t level;
	std::int32_t type;
	std::uint32_t status;
	std::uint16_t tci;
	std::uint16_t tpid;
};

constexpr t_aux VLAN_8021Q = {SOL_PACKET, PACKET_AUXDATA, TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID,
	0x0064, ETH_P_8021Q};

// Writes aux data the way the kernel lays it out, at the fixed offsets, into
// a control buffer that may sit at any address.
void t_write_control(std::uint8_t *control, const t_aux &aux)
{
	memset(control, 0x5A, CONTROL_SIZE);  // stale bytes, as between receives
	const std::uint64_t cmsg_len = CMSG_LEN(sizeof(tpacket_auxdata));
	memcpy(control, &cmsg_len, sizeof cmsg_len);
	memcpy(control + CMSG_LEVEL_OFFSET, &aux.level, sizeof aux.level);
	memcpy(control + CMSG_TYPE_OFFSET, &aux.type, sizeof aux.type);
	memcpy(control + AUX_STATUS_OFFSET, &aux.status, sizeof aux.status);
	memcpy(control + AUX_TCI_OFFSET, &aux.tci, sizeof aux.tci);
	memcpy(control + AUX_TPID_OFFSET, &aux.tpid, sizeof aux.tpid);
}

std::vector<std::uint8_t> t_frame_bytes(std::size_t length)
{
	std::vector<std::uint8_t> bytes;
	bytes.reserve(length + 1);  // data() is never null, also for an empty frame
	bytes.resize(length);
	for (std::size_t i = 0; i < length; ++i)
		bytes[i] = static_cast<std::uint8_t>(i * 13 + i / 251 + 1);
	return bytes;
}

struct restore_case {
	const char *name;
	std::size_t length;
	t_aux aux;
	bool restored;
	std::uint8_t tag[4];  // bytes 12 to 15 when restored
	std::size_t new_length;
};

constexpr std::uint32_t BOTH_VALID = TP_STATUS_VLAN_VALID | TP_STATUS_VLAN_TPID_VALID;

const restore_case restore_cases[] = {
	{"no aux data", 60, {0, 0, BOTH_VALID, 0x0064, ETH_P_8021Q}, false, {}, 60},
	{"wrong level", 60, {SOL_SOCKET, PACKET_AUXDATA, BOTH_VALID, 0x0064, ETH_P_8021Q}, false, {}, 60},
	{"wrong type", 60, {SOL_PACKET, PACKET_AUXDATA + 1, BOTH_VALID, 0x0064, ETH_P_8021Q}, false, {}, 60},
	{"vlan not valid", 60, {SOL_PACKET, PACKET_AUXDATA, TP_STATUS_VLAN_TPID_VALID, 0x0064, ETH_P_8021Q},
		false, {}, 60},
	{"tpid not valid", 60, {SOL_PACKET, PACKET_AUXDATA, TP_STATUS_VLAN_VALID, 0xE00A, 0x88A8}, true,
		{0x81, 0x00, 0xE0, 0x0A}, 64},
	{"802.1ad", 60, {SOL_PACKET, PACKET_AUXDATA, BOTH_VALID, 0x2064, 0x88A8}, true,
		{0x88, 0xA8, 0x20, 0x64}, 64},
	{"tci 0", 60, {SOL_PACKET, PACKET_AUXDATA, BOTH_VALID, 0, ETH_P_8021Q}, true, {0x81, 0x00, 0, 0}, 64},
	{"14 bytes", 14, VLAN_8021Q, true, {0x81, 0x00, 0x00, 0x64}, 18},
	{"12 bytes", 12, VLAN_8021Q, true, {0x81, 0x00, 0x00, 0x64}, 16},
	{"11 bytes", 11, VLAN_8021Q, false, {}, 11},
	{"empty", 0, VLAN_8021Q, false, {}, 0},
	{"16379 bytes", 16379, VLAN_8021Q, true, {0x81, 0x00, 0x00, 0x64}, 16383},
	{"16380 bytes", 16380, VLAN_8021Q, true, {0x81, 0x00, 0x00, 0x64}, 16384},
	{"16381 bytes", 16381, VLAN_8021Q, true, {0x81, 0x00, 0x00, 0x64}, 16384},
	{"16384 bytes", 16384, VLAN_8021Q, true, {0x81, 0x00, 0x00, 0x64}, 16384},
	{"16384 untagged", 16384, {SOL_PACKET, PACKET_AUXDATA, 0, 0, 0}, false, {}, 16384},
};

// Every case runs with its control buffer at an 8-byte boundary and at
// 44 bytes past one, where every second control buffer of the pool lies; a
// cast read there is what UndefinedBehaviorSanitizer reports.
TEST(RestoreTag, Table)
{
	alignas(8) std::uint8_t controls[2 * CONTROL_SIZE];
	for (const restore_case &c : restore_cases) {
		for (std::size_t at : {std::size_t{0}, CONTROL_SIZE}) {
			SCOPED_TRACE(std::string(c.name) + (at ? ", control 4-byte aligned" : ", control 8-byte aligned"));
			std::uint8_t *control = controls + at;
			t_write_control(control, c.aux);

			t_slot slot;
			const std::vector<std::uint8_t> sent = t_frame_bytes(c.length);
			memcpy(slot.frame(), sent.data(), c.length);
			const std::size_t got = restore_tag(slot.frame(), c.length, TAG_TEST_CAPACITY, control);

			ASSERT_EQ(got, c.new_length);
			std::vector<std::uint8_t> expected = sent;
			if (c.restored) {
				expected.insert(expected.begin() + ETH_ADDRS_LEN, c.tag, c.tag + VLAN_TAG_LEN);
				expected.resize(c.new_length);  // what has no room in the slot is dropped
			}
			EXPECT_EQ(std::vector<std::uint8_t>(slot.frame(), slot.frame() + got), expected);
			if (!c.restored && c.length < TAG_TEST_CAPACITY) {
				EXPECT_EQ(slot.frame()[c.length], t_slot::GUARD_BYTE) << "byte past an unchanged frame written";
			}
			EXPECT_TRUE(slot.guards_intact()) << "bytes outside the slot buffer written";
		}
	}
}

// A restored frame's bytes past the new length are never touched: the
// slot after a 60-byte frame keeps what it held.
TEST(RestoreTag, WritesNothingPastTheRestoredFrame)
{
	alignas(8) std::uint8_t control[CONTROL_SIZE];
	t_write_control(control, VLAN_8021Q);
	t_slot slot;
	memset(slot.frame(), 0xEE, TAG_TEST_CAPACITY);
	const std::vector<std::uint8_t> sent = t_frame_bytes(60);
	memcpy(slot.frame(), sent.data(), sent.size());
	ASSERT_EQ(restore_tag(slot.frame(), sent.size(), TAG_TEST_CAPACITY, control), 64u);
	for (std::size_t i = 64; i < TAG_TEST_CAPACITY; ++i)
		ASSERT_EQ(slot.frame()[i], 0xEE) << "at " << i;
}

// ---------------------------------------------------------------- slot_of

TEST(SlotOf, FromBufferAddress)
{
	for (std::size_t size : {RAW_SLOT_SIZE, UDP_SLOT_SIZE}) {
		std::vector<std::uint8_t> block(SLOT_COUNT * size);
		slot_pool pool = {SLOT_COUNT, size, block.data(), nullptr, nullptr, nullptr};
		const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(block.data());
		for (int slot : {0, 1, 5, 62, 63})
			EXPECT_EQ(slot_of(pool, base + static_cast<std::uintptr_t>(slot) * size), slot) << slot;
	}
}

// ---------------------------------------------------------------- link_status_byte

TEST(LinkStatusByte, UpAndRunningOnly)
{
	const struct {
		short flags;
		std::uint8_t status;
	} cases[] = {
		{0, 0},
		{IFF_UP, 0},
		{IFF_RUNNING, 0},
		{IFF_UP | IFF_RUNNING, 1},
		{IFF_UP | IFF_RUNNING | IFF_BROADCAST | IFF_PROMISC | IFF_MULTICAST, 1},
		{IFF_UP | IFF_BROADCAST | IFF_PROMISC | IFF_MULTICAST, 0},
		{static_cast<short>(~IFF_UP), 0},
		{static_cast<short>(~IFF_RUNNING), 0},
		{static_cast<short>(-1), 1},
	};
	for (const auto &c : cases)
		EXPECT_EQ(link_status_byte(c.flags), c.status) << "flags 0x" << std::hex << c.flags;
}

// ---------------------------------------------------------------- ring records

// init_rings, arm_receives, post_receive and post_send on the real rings,
// with raw_sock one end of a datagram socket pair, so that what the entries
// name can be checked and what they move can be seen at the other end.
class Rings : public ::testing::Test {
protected:
	static int far_end;

	static void SetUpTestSuite()
	{
		io_uring probe;
		if (io_uring_queue_init(RING_ENTRIES, &probe, 0) < 0)
			return;  // each test skips
		io_uring_queue_exit(&probe);
		int pair[2];
		if (socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) < 0)
			return;
		g.workers[0].raw_sock = pair[0];
		far_end = pair[1];
		init_rings();  // once per process: rings and pools are never released
	}

	void SetUp() override
	{
		if (far_end < 0)
			GTEST_SKIP() << "io_uring unavailable here";
	}

	static io_uring_cqe *wait_completion(io_uring *ring)
	{
		io_uring_cqe *cqe = nullptr;
		__kernel_timespec timeout = {5, 0};
		int waited;
		do
			waited = io_uring_wait_cqe_timeout(ring, &cqe, &timeout);
		while (waited == -EINTR);
		return waited == 0 ? cqe : nullptr;
	}
};

int Rings::far_end = -1;

void t_expect_entry(const io_uring_sqe *sqe, int opcode, const slot_pool &pool, int slot)
{
	EXPECT_EQ(+sqe->opcode, opcode);
	EXPECT_EQ(+sqe->fd, g.workers[0].raw_sock);
	EXPECT_EQ(+sqe->off, 0u);
	EXPECT_EQ(+sqe->addr, reinterpret_cast<std::uintptr_t>(&pool.headers[slot]));
	EXPECT_EQ(+sqe->len, 1u);
	EXPECT_EQ(+sqe->msg_flags, opcode == IORING_OP_RECVMSG ? unsigned{MSG_TRUNC} : 0u);
	EXPECT_EQ(+sqe->user_data, reinterpret_cast<std::uintptr_t>(pool.buffers + slot * pool.slot_size));
	EXPECT_EQ(+sqe->flags, 0u);
	EXPECT_EQ(+sqe->ioprio, 0u);
	EXPECT_EQ(+sqe->buf_index, 0u);
	EXPECT_EQ(+sqe->personality, 0u);
	EXPECT_EQ(+sqe->file_index, 0u);
	EXPECT_EQ(+sqe->addr3, 0u);
}

void t_expect_records(const slot_pool &pool, int slot, std::size_t length, const void *control,
	std::size_t control_length)
{
	const iovec &vector = pool.vectors[slot];
	EXPECT_EQ(vector.iov_base, pool.buffers + slot * pool.slot_size);
	EXPECT_EQ(vector.iov_len, length);
	const msghdr &header = pool.headers[slot];
	EXPECT_EQ(header.msg_name, nullptr);
	EXPECT_EQ(header.msg_namelen, 0u);
	EXPECT_EQ(header.msg_iov, &pool.vectors[slot]);
	EXPECT_EQ(header.msg_iovlen, 1u);
	EXPECT_EQ(header.msg_control, control);
	EXPECT_EQ(header.msg_controllen, control_length);
}

// Every slot of the receive pool is armed, each entry's user data names its
// own buffer, and datagrams that wait in the socket come one at a time, in
// order, each in the slot that its completion's user data names; re-arming
// a slot writes its records and its entry afresh.
TEST_F(Rings, ArmedReceivesTakeDatagramsInOrder)
{
	arm_receives();
	EXPECT_EQ(io_uring_sq_ready(&g.workers[0].receive_ring), 0u) << "entries left unsubmitted";
	for (int slot = 0; slot < RAW_SLOT_COUNT; ++slot)
		t_expect_records(g.workers[0].receive_pool, slot, RAW_RECEIVE_SIZE, g.workers[0].receive_pool.controls + slot * CONTROL_SIZE,
			CONTROL_SIZE);

	constexpr int DATAGRAMS = 5;
	for (int i = 0; i < DATAGRAMS; ++i) {
		const std::string datagram = "datagram " + std::to_string(i);
		ASSERT_EQ(send(far_end, datagram.data(), datagram.size(), 0), static_cast<ssize_t>(datagram.size()));
	}
	for (int i = 0; i < DATAGRAMS; ++i) {
		const std::string datagram = "datagram " + std::to_string(i);
		io_uring_cqe *cqe = wait_completion(&g.workers[0].receive_ring);
		ASSERT_NE(cqe, nullptr) << "no completion for datagram " << i;
		ASSERT_EQ(cqe->res, static_cast<int>(datagram.size()));
		const int slot = slot_of(g.workers[0].receive_pool, cqe->user_data);
		ASSERT_GE(slot, 0);
		ASSERT_LT(slot, RAW_SLOT_COUNT);
		EXPECT_EQ(cqe->user_data, reinterpret_cast<std::uintptr_t>(g.workers[0].receive_pool.buffers + slot * RAW_SLOT_SIZE));
		EXPECT_EQ(std::string(reinterpret_cast<char *>(g.workers[0].receive_pool.buffers + slot * RAW_SLOT_SIZE), datagram.size()),
			datagram);
		io_uring_cqe_seen(&g.workers[0].receive_ring, cqe);

		g.workers[0].receive_pool.vectors[slot].iov_len = 1;
		g.workers[0].receive_pool.headers[slot].msg_controllen = 0;
		g.workers[0].receive_pool.headers[slot].msg_flags = MSG_TRUNC;
		io_uring_sqe *sqe = io_uring_get_sqe(&g.workers[0].receive_ring);
		ASSERT_NE(sqe, nullptr);
		memset(sqe, 0xFF, sizeof *sqe);
		post_receive(g.workers[0], sqe, slot);
		t_expect_entry(sqe, IORING_OP_RECVMSG, g.workers[0].receive_pool, slot);
		// While datagrams wait, the receive completes at once and the kernel
		// writes the records back; after the last one they stay as armed.
		if (i == DATAGRAMS - 1) {
			t_expect_records(g.workers[0].receive_pool, slot, RAW_RECEIVE_SIZE, g.workers[0].receive_pool.controls + slot * CONTROL_SIZE,
				CONTROL_SIZE);
			EXPECT_EQ(g.workers[0].receive_pool.headers[slot].msg_flags, 0);
		}
	}
}

// A posted send names its slot's buffer with the vnet header and the
// datagram's length and no control data, and the bytes leave through
// raw_sock as one datagram.
TEST_F(Rings, PostSendRecords)
{
	const struct {
		int slot;
		std::size_t length;
	} cases[] = {{7, 60}, {0, 1}, {63, 16384}, {1, 0}};
	std::vector<std::uint8_t> back(UDP_SLOT_SIZE + 1);
	for (const auto &c : cases) {
		SCOPED_TRACE("slot " + std::to_string(c.slot));
		const std::vector<std::uint8_t> datagram = t_frame_bytes(c.length);
		std::uint8_t *buffer = g.workers[0].sender.send_pool.buffers + c.slot * UDP_SLOT_SIZE;
		memset(buffer, 0, VNET_HDR_LEN);
		memcpy(buffer + VNET_HDR_LEN, datagram.data(), c.length);
		memset(&g.workers[0].sender.send_pool.headers[c.slot], 0xFF, sizeof(msghdr));
		io_uring_sqe *sqe = io_uring_get_sqe(&g.workers[0].sender.send_ring);
		ASSERT_NE(sqe, nullptr);
		memset(sqe, 0xFF, sizeof *sqe);
		post_send(g.workers[0].sender, sqe, c.slot, c.length);
		t_expect_entry(sqe, IORING_OP_SENDMSG, g.workers[0].sender.send_pool, c.slot);
		t_expect_records(g.workers[0].sender.send_pool, c.slot, VNET_HDR_LEN + c.length, nullptr, 0);
		EXPECT_EQ(g.workers[0].sender.send_pool.headers[c.slot].msg_flags, 0);

		io_uring_cqe *cqe = wait_completion(&g.workers[0].sender.send_ring);
		ASSERT_NE(cqe, nullptr);
		EXPECT_EQ(cqe->res, static_cast<int>(VNET_HDR_LEN + c.length));
		EXPECT_EQ(slot_of(g.workers[0].sender.send_pool, cqe->user_data), c.slot);
		io_uring_cqe_seen(&g.workers[0].sender.send_ring, cqe);
		const ssize_t got = recv(far_end, back.data(), back.size(), MSG_DONTWAIT);
		ASSERT_EQ(got, static_cast<ssize_t>(VNET_HDR_LEN + c.length));
		EXPECT_EQ(memcmp(back.data() + VNET_HDR_LEN, datagram.data(), c.length), 0);
	}
}

// Entries that a submission left behind, as when the kernel takes fewer
// than it was offered, must still complete: a wait that only waited would
// wait for ever (the alarm ends the test then).
TEST(WaitCompletion, SubmitsWhatAnEarlierSubmissionLeftBehind)
{
	io_uring ring;
	ASSERT_EQ(io_uring_queue_init(8, &ring, 0), 0);
	for (int i = 0; i < 2; ++i) {
		io_uring_sqe *sqe = io_uring_get_sqe(&ring);
		ASSERT_NE(sqe, nullptr);
		io_uring_prep_nop(sqe);
		io_uring_sqe_set_data64(sqe, static_cast<std::uint64_t>(i + 1));
	}
	alarm(10);
	for (std::uint64_t expected = 1; expected <= 2; ++expected) {
		io_uring_cqe *cqe = wait_completion(&ring, "wait failed");
		EXPECT_EQ(io_uring_cqe_get_data64(cqe), expected);
		io_uring_cqe_seen(&ring, cqe);
	}
	alarm(0);
	io_uring_queue_exit(&ring);
}

}  // namespace
