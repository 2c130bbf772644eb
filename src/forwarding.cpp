// Forwarding engine: the two rings and their slot pools, and the three
// workers. raw_thread alone consumes raw_ring and writes raw_pool;
// udp_thread alone uses udp_sock's receive side, udp_ring and udp_pool;
// stat_thread touches only the two sockets. No lock anywhere.
#include "orvelin.h"

#include <linux/if_ether.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static void create_ring(io_uring *ring)
{
	if (io_uring_queue_init(RING_ENTRIES, ring, 0) < 0)
		err("failed to init ring");
}

static void allocate_pool(slot_pool *pool, bool with_controls)
{
	pool->buffers = static_cast<std::uint8_t *>(allocate(SLOT_COUNT * SLOT_SIZE));
	pool->headers = static_cast<msghdr *>(allocate(SLOT_COUNT * sizeof(msghdr)));
	pool->vectors = static_cast<iovec *>(allocate(SLOT_COUNT * sizeof(iovec)));
	pool->controls = with_controls
		? static_cast<std::uint8_t *>(allocate(SLOT_COUNT * CONTROL_SIZE))
		: nullptr;
}

void init_rings()
{
	create_ring(&g.raw_ring);
	allocate_pool(&g.raw_pool, true);
	create_ring(&g.udp_ring);
	allocate_pool(&g.udp_pool, false);
}

static std::uint8_t *slot_buffer(const slot_pool &pool, int slot)
{
	return pool.buffers + static_cast<std::size_t>(slot) * SLOT_SIZE;
}

static std::uint8_t *slot_control(const slot_pool &pool, int slot)
{
	return pool.controls + static_cast<std::size_t>(slot) * CONTROL_SIZE;
}

// The user data of every ring entry is its slot buffer's address; the slot
// index follows from it and the pool's buffer block alone.
int slot_of(const slot_pool &pool, std::uint64_t user_data)
{
	return static_cast<int>((user_data - reinterpret_cast<std::uintptr_t>(pool.buffers)) / SLOT_SIZE);
}

static void fill_slot_records(const slot_pool &pool, int slot, std::size_t length, void *control,
	std::size_t control_length)
{
	iovec *vector = &pool.vectors[slot];
	vector->iov_base = slot_buffer(pool, slot);
	vector->iov_len = length;

	msghdr *header = &pool.headers[slot];
	header->msg_name = nullptr;
	header->msg_namelen = 0;
	header->msg_iov = vector;
	header->msg_iovlen = 1;
	header->msg_control = control;
	header->msg_controllen = control_length;
	header->msg_flags = 0;
}

void post_receive(io_uring_sqe *sqe, int slot)
{
	fill_slot_records(g.raw_pool, slot, SLOT_SIZE, slot_control(g.raw_pool, slot), CONTROL_SIZE);
	io_uring_prep_recvmsg(sqe, g.raw_sock, &g.raw_pool.headers[slot], 0);
	io_uring_sqe_set_data(sqe, slot_buffer(g.raw_pool, slot));
	io_uring_submit(&g.raw_ring);
}

void post_send(io_uring_sqe *sqe, int slot, std::size_t length)
{
	fill_slot_records(g.udp_pool, slot, length, nullptr, 0);
	io_uring_prep_sendmsg(sqe, g.raw_sock, &g.udp_pool.headers[slot], 0);
	io_uring_sqe_set_data(sqe, slot_buffer(g.udp_pool, slot));
	io_uring_submit(&g.udp_ring);
}

void arm_receives()
{
	for (int slot = 0; slot < SLOT_COUNT; ++slot) {
		io_uring_sqe *sqe = io_uring_get_sqe(&g.raw_ring);
		if (sqe == nullptr)
			err("error getting sqe");
		post_receive(sqe, slot);
	}
}

// The tp_status of a receive's aux data, or 0 when the control buffer does
// not start with an aux data message.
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
// aux data reports one, and returns the frame's new length. The control
// buffer is read with memcpy: every second one is only 4-byte aligned.
// A restored frame that would pass SLOT_SIZE loses its last bytes; a frame
// too short to hold the two addresses is left as it is.
static std::size_t restore_reported_tag(std::uint8_t *frame, std::size_t length, const std::uint8_t *control,
	std::uint32_t status)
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
	const std::size_t room = SLOT_SIZE - ETH_ADDRS_LEN - VLAN_TAG_LEN;
	if (tail > room)
		tail = room;
	memmove(frame + ETH_ADDRS_LEN + VLAN_TAG_LEN, frame + ETH_ADDRS_LEN, tail);
	frame[12] = static_cast<std::uint8_t>(tpid >> 8);
	frame[13] = static_cast<std::uint8_t>(tpid & 0xff);
	frame[14] = static_cast<std::uint8_t>(tci >> 8);
	frame[15] = static_cast<std::uint8_t>(tci & 0xff);
	return ETH_ADDRS_LEN + VLAN_TAG_LEN + tail;
}

std::size_t restore_tag(std::uint8_t *frame, std::size_t length, const std::uint8_t *control)
{
	return restore_reported_tag(frame, length, control, aux_status(control));
}

// A receive that fails with one of these is armed again instead of ending
// the process: ENETDOWN comes once when the interface goes down (or away,
// which stat_thread reports), EINTR after the process was stopped and
// continued.
static bool receive_error_is_passing(int result)
{
	return result == -ENETDOWN || result == -EINTR;
}

static void rearm_receive(int slot)
{
	io_uring_sqe *sqe = io_uring_get_sqe(&g.raw_ring);
	if (sqe == nullptr)
		err("raw thread exited");
	post_receive(sqe, slot);
}

void *raw_thread(void *)
{
	for (;;) {
		io_uring_cqe *cqe;
		const int waited = io_uring_wait_cqe(&g.raw_ring, &cqe);
		if (waited == -EINTR)
			continue;
		if (waited != 0)
			err("raw thread exited");

		const int result = cqe->res;
		std::uint8_t *buf = static_cast<std::uint8_t *>(io_uring_cqe_get_data(cqe));
		const int slot = slot_of(g.raw_pool, reinterpret_cast<std::uintptr_t>(buf));
		if (result < 0) {
			if (!receive_error_is_passing(result))
				err("raw thread exited");
			io_uring_cqe_seen(&g.raw_ring, cqe);
			rearm_receive(slot);
			continue;
		}

		const std::uint8_t *control = slot_control(g.raw_pool, slot);
		const std::uint32_t status = aux_status(control);
		const std::size_t length = restore_reported_tag(buf, static_cast<std::size_t>(result), control, status);
		// A frame from a local sender that left its checksum to offload is
		// finished here, so that the peer gets it as a NIC would have sent it.
		if ((status & TP_STATUS_CSUMNOTREADY) != 0)
			complete_checksum(buf, length);
		g.counters.received_packets.fetch_add(1, std::memory_order_relaxed);
		g.counters.received_bytes.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
		// A frame that cannot be sent is lost without notice; it stays counted.
		send(g.udp_sock, buf, length, 0);
		io_uring_cqe_seen(&g.raw_ring, cqe);
		rearm_receive(slot);
	}
}

// Takes every send completion that is waiting, without a system call, so
// that udp_ring's completion queue never fills. in_flight, on udp_thread's
// stack, counts the sends that the kernel has not yet completed; the
// completions are of no other interest.
static void drain_send_completions(int *in_flight)
{
	io_uring_cqe *cqe;
	unsigned head;
	unsigned seen = 0;
	io_uring_for_each_cqe(&g.udp_ring, head, cqe)
		++seen;
	io_uring_cq_advance(&g.udp_ring, seen);
	*in_flight -= static_cast<int>(seen);
}

// A send that finds the interface's send buffer full waits in the kernel and
// is retried later, so a send posted after it could overtake it and frames
// would leave out of order. The next send is therefore posted only once the
// earlier ones are complete. A send that goes out at once has completed by
// the time its submission returns, so on a free path this never waits; on a
// full one it holds the thread back, and the tunnel socket's buffer takes
// up the slack. It also means that no slot is rewritten while the kernel
// may still read it.
static void wait_for_earlier_sends(int *in_flight)
{
	drain_send_completions(in_flight);
	while (*in_flight > 0) {
		io_uring_cqe *cqe;
		const int waited = io_uring_wait_cqe(&g.udp_ring, &cqe);
		if (waited == -EINTR)
			continue;
		if (waited != 0)
			err("udp thread exited");
		drain_send_completions(in_flight);
	}
}

void *udp_thread(void *)
{
	std::uint8_t datagram[SLOT_SIZE];
	int in_flight = 0;
	int slot = 0;
	for (;;) {
		const ssize_t received = recv(g.udp_sock, datagram, sizeof datagram, 0);
		if (received < 0) {
			if (errno == EINTR)
				continue;
			err("udp thread exited");
		}
		const std::size_t length = static_cast<std::size_t>(received);
		g.counters.sent_packets.fetch_add(1, std::memory_order_relaxed);
		g.counters.sent_bytes.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);

		wait_for_earlier_sends(&in_flight);
		io_uring_sqe *sqe = io_uring_get_sqe(&g.udp_ring);
		if (sqe == nullptr)
			err("udp thread exited");
		slot = (slot + 1) % SLOT_COUNT;
		memcpy(slot_buffer(g.udp_pool, slot), datagram, length);
		++in_flight;
		post_send(sqe, slot, length);
	}
}

std::uint8_t link_status_byte(short flags)
{
	const short up_and_running = IFF_UP | IFF_RUNNING;
	return (flags & up_and_running) == up_and_running ? 1 : 0;
}

void *stat_thread(void *)
{
	const std::size_t name_size = strlen(g.iface_name) + 1;  // at most IFNAMSIZ
	for (;;) {
		sleep(1);
		ifreq request;
		memset(&request, 0, sizeof request);
		memcpy(request.ifr_name, g.iface_name, name_size);
		if (ioctl(g.raw_sock, SIOCGIFFLAGS, &request) < 0)
			err("stat thread exited");
		const std::uint8_t status = link_status_byte(request.ifr_flags);
		// A report that cannot be sent is simply followed by the next one.
		sendto(g.udp_sock, &status, sizeof status, 0, reinterpret_cast<sockaddr *>(&g.remote_addr),
			sizeof g.remote_addr);
	}
}
