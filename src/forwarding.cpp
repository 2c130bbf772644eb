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

static void allocate_pool(slot_pool *pool, std::size_t slot_size, bool with_controls)
{
	pool->slot_size = slot_size;
	pool->buffers = static_cast<std::uint8_t *>(allocate(SLOT_COUNT * slot_size));
	pool->headers = static_cast<msghdr *>(allocate(SLOT_COUNT * sizeof(msghdr)));
	pool->vectors = static_cast<iovec *>(allocate(SLOT_COUNT * sizeof(iovec)));
	pool->controls = with_controls
		? static_cast<std::uint8_t *>(allocate(SLOT_COUNT * CONTROL_SIZE))
		: nullptr;
}

void init_rings()
{
	create_ring(&g.raw_ring);
	allocate_pool(&g.raw_pool, RAW_SLOT_SIZE, true);
	create_ring(&g.udp_ring);
	allocate_pool(&g.udp_pool, UDP_SLOT_SIZE, false);
}

static std::uint8_t *slot_buffer(const slot_pool &pool, int slot)
{
	return pool.buffers + static_cast<std::size_t>(slot) * pool.slot_size;
}

static std::uint8_t *slot_control(const slot_pool &pool, int slot)
{
	return pool.controls + static_cast<std::size_t>(slot) * CONTROL_SIZE;
}

// The user data of every ring entry is its slot buffer's address; the slot
// index follows from it and the pool's buffer block alone.
int slot_of(const slot_pool &pool, std::uint64_t user_data)
{
	return static_cast<int>((user_data - reinterpret_cast<std::uintptr_t>(pool.buffers)) / pool.slot_size);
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

// The receive asks for MSG_TRUNC, so that its result is the frame's true
// length: a frame that did not fit is recognised and dropped, never cut.
void post_receive(io_uring_sqe *sqe, int slot)
{
	fill_slot_records(g.raw_pool, slot, RAW_RECEIVE_SIZE, slot_control(g.raw_pool, slot), CONTROL_SIZE);
	io_uring_prep_recvmsg(sqe, g.raw_sock, &g.raw_pool.headers[slot], MSG_TRUNC);
	io_uring_sqe_set_data(sqe, slot_buffer(g.raw_pool, slot));
	io_uring_submit(&g.raw_ring);
}

// The slot holds the datagram behind VNET_HDR_LEN bytes; the send carries
// both, the vnet header being the caller's.
void post_send(io_uring_sqe *sqe, int slot, std::size_t length)
{
	fill_slot_records(g.udp_pool, slot, VNET_HDR_LEN + length, nullptr, 0);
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
// A restored frame that would pass the buffer's capacity loses its last
// bytes (raw_thread's receives always leave room); a frame too short to hold
// the two addresses is left as it is.
static std::size_t restore_reported_tag(std::uint8_t *frame, std::size_t length, std::size_t capacity,
	const std::uint8_t *control, std::uint32_t status)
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
	const std::size_t room = capacity - ETH_ADDRS_LEN - VLAN_TAG_LEN;
	if (tail > room)
		tail = room;
	memmove(frame + ETH_ADDRS_LEN + VLAN_TAG_LEN, frame + ETH_ADDRS_LEN, tail);
	frame[12] = static_cast<std::uint8_t>(tpid >> 8);
	frame[13] = static_cast<std::uint8_t>(tpid & 0xff);
	frame[14] = static_cast<std::uint8_t>(tci >> 8);
	frame[15] = static_cast<std::uint8_t>(tci & 0xff);
	return ETH_ADDRS_LEN + VLAN_TAG_LEN + tail;
}

std::size_t restore_tag(std::uint8_t *frame, std::size_t length, std::size_t capacity,
	const std::uint8_t *control)
{
	return restore_reported_tag(frame, length, capacity, control, aux_status(control));
}

// A receive that fails with one of these is armed again instead of ending
// the process: ENETDOWN comes once when the interface goes down (or away,
// which stat_thread reports), EINTR after the process was stopped and
// continued, EINVAL for a single frame whose offload state the vnet header
// cannot express (the kernel has already dropped that frame).
static bool receive_error_is_passing(int result)
{
	return result == -ENETDOWN || result == -EINTR || result == -EINVAL;
}

static void rearm_receive(int slot)
{
	io_uring_sqe *sqe = io_uring_get_sqe(&g.raw_ring);
	if (sqe == nullptr)
		err("raw thread exited");
	post_receive(sqe, slot);
}

static void count_received(std::size_t length)
{
	g.counters.received_packets.fetch_add(1, std::memory_order_relaxed);
	g.counters.received_bytes.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
}

// One datagram into the tunnel from one or two pieces. A datagram that
// cannot be sent is lost without notice; it stays counted.
static void send_datagram(const std::uint8_t *head, std::size_t head_length, const std::uint8_t *tail,
	std::size_t tail_length)
{
	iovec pieces[2] = {{const_cast<std::uint8_t *>(head), head_length},
		{const_cast<std::uint8_t *>(tail), tail_length}};
	msghdr message = {};
	message.msg_iov = pieces;
	message.msg_iovlen = tail_length > 0 ? 2 : 1;
	count_received(head_length + tail_length);
	sendmsg(g.udp_sock, &message, 0);
}

// A super-frame leaves as the segments the NIC would have put on the wire,
// each its own datagram; one that cannot be segmented exactly is dropped.
static void send_segments(const std::uint8_t *frame, std::size_t length, const vnet_header &vnet)
{
	segment_plan plan;
	if (!plan_segments(frame, length, vnet, &plan))
		return;
	std::uint8_t headers[SEGMENT_HEADERS_MAX];
	for (std::size_t index = 0; index < plan.count; ++index) {
		const std::size_t payload = write_segment_headers(frame, plan, index, headers);
		send_datagram(headers, plan.header_length,
			frame + plan.header_length + index * plan.segment_payload, payload);
	}
}

// Sends the frame that a completed receive left in the slot: its tag put
// back, its checksum finished or the super-frame segmented, as the kernel
// would have done before the wire.
static void forward_frame(int slot, std::size_t received)
{
	std::uint8_t *buf = slot_buffer(g.raw_pool, slot);
	if (received < VNET_HDR_LEN || received > RAW_RECEIVE_SIZE)
		return;  // larger than any frame at the kernel's default limits
	vnet_header vnet;
	memcpy(&vnet, buf, sizeof vnet);
	std::uint8_t *frame = buf + VNET_HDR_LEN;
	const std::uint8_t *control = slot_control(g.raw_pool, slot);
	const std::uint32_t status = aux_status(control);
	const std::size_t length = restore_reported_tag(frame, received - VNET_HDR_LEN, RAW_FRAME_ROOM, control, status);

	if (vnet.gso_type != VNET_GSO_NONE) {
		send_segments(frame, length, vnet);
		return;
	}
	// A frame from a local sender that left its checksum to offload is
	// finished here, so that the peer gets it as a NIC would have sent it.
	if ((status & TP_STATUS_CSUMNOTREADY) != 0)
		complete_checksum(frame, length);
	if (length <= UDP_PAYLOAD_MAX)
		send_datagram(frame, length, nullptr, 0);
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
		const int slot = slot_of(g.raw_pool, io_uring_cqe_get_data64(cqe));
		if (result < 0 && !receive_error_is_passing(result))
			err("raw thread exited");
		if (result >= 0)
			forward_frame(slot, static_cast<std::size_t>(result));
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
		std::uint8_t *buffer = slot_buffer(g.udp_pool, slot);
		memset(buffer, 0, VNET_HDR_LEN);  // a plain frame: no offload asked of the kernel
		memcpy(buffer + VNET_HDR_LEN, datagram, length);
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
