// Forwarding engine: every worker's two rings and their slot pools, the
// steps of both directions, raw_thread and stat_thread. A worker's
// raw_thread alone consumes its receive_ring and writes its receive_pool;
// whoever owns an interface_sender (a worker's udp_thread, the tunnel
// reader) alone uses its send_ring and send_pool; stat_thread touches only
// the sockets. No lock anywhere.
#include "orvelin.h"

#include <linux/if_ether.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

static void create_ring(io_uring *ring)
{
	if (io_uring_queue_init(RING_ENTRIES, ring, IORING_SETUP_COOP_TASKRUN | IORING_SETUP_TASKRUN_FLAG) < 0)
		err("failed to init ring");
}

static void allocate_pool(slot_pool *pool, int slot_count, std::size_t slot_size, bool with_controls)
{
	const std::size_t count = static_cast<std::size_t>(slot_count);
	pool->slot_count = slot_count;
	pool->slot_size = slot_size;
	pool->buffers = static_cast<std::uint8_t *>(allocate(count * slot_size));
	pool->headers = static_cast<msghdr *>(allocate(count * sizeof(msghdr)));
	pool->vectors = static_cast<iovec *>(allocate(count * sizeof(iovec)));
	pool->controls = with_controls ? static_cast<std::uint8_t *>(allocate(count * CONTROL_SIZE)) : nullptr;
}

void init_rings()
{
	for (int i = 0; i < g.worker_count; ++i) {
		worker_state &w = g.workers[i];
		create_ring(&w.receive_ring);
		allocate_pool(&w.receive_pool, RAW_SLOT_COUNT, RAW_SLOT_SIZE, true);
		w.sender.sock = w.raw_sock;
		create_ring(&w.sender.send_ring);
		allocate_pool(&w.sender.send_pool, SLOT_COUNT, UDP_SLOT_SIZE, false);
	}
	if (g.reader_sender.sock >= 0 && g.worker_count > 1) {
		create_ring(&g.reader_sender.send_ring);
		allocate_pool(&g.reader_sender.send_pool, SLOT_COUNT, UDP_SLOT_SIZE, false);
	}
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
void post_receive(worker_state &w, io_uring_sqe *sqe, int slot)
{
	fill_slot_records(w.receive_pool, slot, RAW_RECEIVE_SIZE, slot_control(w.receive_pool, slot), CONTROL_SIZE);
	io_uring_prep_recvmsg(sqe, w.raw_sock, &w.receive_pool.headers[slot], MSG_TRUNC);
	io_uring_sqe_set_data(sqe, slot_buffer(w.receive_pool, slot));
	io_uring_submit(&w.receive_ring);
}

// The slot holds the frame behind its vnet header, which the frame module
// wrote; the send carries both.
static void prepare_send(interface_sender &s, io_uring_sqe *sqe, int slot, std::size_t length)
{
	fill_slot_records(s.send_pool, slot, VNET_HDR_LEN + length, nullptr, 0);
	io_uring_prep_sendmsg(sqe, s.sock, &s.send_pool.headers[slot], 0);
	io_uring_sqe_set_data(sqe, slot_buffer(s.send_pool, slot));
}

void post_send(interface_sender &s, io_uring_sqe *sqe, int slot, std::size_t length)
{
	prepare_send(s, sqe, slot, length);
	io_uring_submit(&s.send_ring);
}

void arm_receives()
{
	for (int i = 0; i < g.worker_count; ++i) {
		worker_state &w = g.workers[i];
		if (w.raw_lent.load(std::memory_order_relaxed))
			continue;
		for (int slot = 0; slot < w.receive_pool.slot_count; ++slot) {
			io_uring_sqe *sqe = io_uring_get_sqe(&w.receive_ring);
			if (sqe == nullptr)
				err("error getting sqe");
			post_receive(w, sqe, slot);
		}
	}
}

// A receive that fails with one of these is armed again instead of ending
// the process: ENETDOWN comes once when the interface goes down (or away,
// which stat_thread reports), EINTR after the process was stopped and
// continued, EINVAL for a single frame whose offload state the vnet header
// cannot express (the kernel has already dropped that frame).
static bool receive_error_is_passing(int result)
{
	if (result == -EINVAL)
		g.drops.unsupported_offload.fetch_add(1, std::memory_order_relaxed);
	return result == -ENETDOWN || result == -EINTR || result == -EINVAL;
}

static void rearm_receive(worker_state &w, int slot)
{
	io_uring_sqe *sqe = io_uring_get_sqe(&w.receive_ring);
	if (sqe == nullptr)
		err("raw thread exited");
	post_receive(w, sqe, slot);
}

static void count_received(std::size_t datagrams, std::size_t bytes)
{
	g.counters.received_packets.fetch_add(static_cast<std::int64_t>(datagrams), std::memory_order_relaxed);
	g.counters.received_bytes.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

static void count_sent(std::size_t datagrams, std::size_t bytes)
{
	g.counters.sent_packets.fetch_add(static_cast<std::int64_t>(datagrams), std::memory_order_relaxed);
	g.counters.sent_bytes.fetch_add(static_cast<std::int64_t>(bytes), std::memory_order_relaxed);
}

// How often a send is made again that failed with an error of the peer or
// the path instead of sending. More than one such error can only be
// pending when ICMP messages arrive faster than the sends, which the next
// datagram's send then meets in its turn.
constexpr int REPORTED_ERROR_TRIES = 4;

static bool tunnel_error_is_passing(int error);

// One sendmsg on the tunnel socket; false, with errno, when nothing was
// sent. The socket is connected, so every ICMP error about an earlier
// datagram becomes its pending error, and the next send fails with it
// (clearing it) and sends nothing: from anyone who knows the tunnel's
// address and port pair, every forged "port unreachable" would cost a
// whole batch of segments. Such a send is made again, a few times at most.
// EMSGSIZE is left to the callers: it is also the kernel's word for a
// datagram that does not fit the path, and a reported one clears as well,
// so their send in fragments gets the datagram through either way.
static bool send_to_peer(msghdr *message)
{
	for (int tries = 0; tries < REPORTED_ERROR_TRIES; ++tries) {
		if (sendmsg(g.udp_sock, message, 0) >= 0)
			return true;
		if (errno == EMSGSIZE || !tunnel_error_is_passing(errno))
			return false;
	}
	return false;
}

// Whether a datagram of that many bytes fits the path MTU that the tunnel
// is fitted to (all do while it is unknown). One that does not goes in
// fragments at once: the kernel's own path MTU may still take it whole
// where ORVELIN_PATH_MTU or a black hole says that the path does not.
static bool fits_the_path(std::size_t bytes)
{
	const std::size_t fits = current_path().unfragmented_frame_max;
	return fits == 0 || bytes <= fits;
}

// How often a datagram that is to go in fragments is sent again when another
// worker has just switched fragmenting off.
constexpr int FRAGMENTED_SEND_TRIES = 4;

// One datagram into the tunnel from two iovecs, headers and payload. One
// that the path MTU refuses is sent once more in fragments: only it goes
// without the don't-fragment bit. Every raw_thread sends on the one socket,
// so the switch is shared: g.fragmenting counts the sends in fragments under
// way, each switches fragmenting on for itself, and the last to finish
// switches it off again. One that finds it already switched off by a worker
// that finished just before (its send refused again) switches it on and
// tries again, FRAGMENTED_SEND_TRIES times in all. A datagram that cannot be
// sent is lost; it stays counted, and is counted among the drops too.
static void send_datagram(iovec *vectors)
{
	msghdr message = {};
	message.msg_iov = vectors;
	message.msg_iovlen = 2;
	const bool fits = fits_the_path(vectors[0].iov_len + vectors[1].iov_len);
	if (fits && send_to_peer(&message))
		return;
	if (fits && errno != EMSGSIZE) {
		g.drops.tunnel_send_failed.fetch_add(1, std::memory_order_relaxed);
		return;
	}
	g.fragmenting.fetch_add(1, std::memory_order_acq_rel);
	bool sent = false;
	for (int tries = 0; tries < FRAGMENTED_SEND_TRIES && !sent; ++tries) {
		allow_fragments(true);
		sent = send_to_peer(&message);
		if (!sent && errno != EMSGSIZE)
			break;
	}
	if (g.fragmenting.fetch_sub(1, std::memory_order_acq_rel) == 1)
		allow_fragments(false);
	if (!sent)
		g.drops.tunnel_send_failed.fetch_add(1, std::memory_order_relaxed);
}

// One send with UDP segmentation offload: the kernel (or the NIC) splits it
// into datagrams of segment_length bytes, the last shorter. False when the
// kernel refuses it, as it does for a segment that does not fit the path's
// MTU, since it never fragments such a send. A send that fails otherwise
// loses its datagrams, which are counted among the drops.
static bool send_segmented(iovec *vectors, std::size_t vector_count, std::size_t segment_length)
{
	alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
	msghdr message = {};
	message.msg_iov = vectors;
	message.msg_iovlen = vector_count;
	message.msg_control = control;
	message.msg_controllen = sizeof control;
	cmsghdr *cmsg = CMSG_FIRSTHDR(&message);
	cmsg->cmsg_level = SOL_UDP;
	cmsg->cmsg_type = UDP_SEGMENT;
	cmsg->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
	const std::uint16_t size = static_cast<std::uint16_t>(segment_length);
	memcpy(CMSG_DATA(cmsg), &size, sizeof size);
	if (send_to_peer(&message))
		return true;
	if (errno == EINVAL || errno == EMSGSIZE || errno == EIO)
		return false;
	g.drops.tunnel_send_failed.fetch_add(static_cast<std::int64_t>(vector_count / 2), std::memory_order_relaxed);
	return true;
}

// Sends what the frame module made of a frame from the interface, counted as
// it leaves: one packet and its bytes per datagram. A batch of segments goes
// in one send; where the kernel refuses it, its datagrams go one send each,
// and the path MTU is read again, since the kernel has likely learned a
// smaller one: the next super-frames are segmented to fit it.
static void send_into_tunnel(const tunnel_send &send)
{
	std::size_t bytes = 0;
	for (std::size_t i = 0; i < 2 * send.datagrams; ++i)
		bytes += send.vectors[i].iov_len;
	count_received(send.datagrams, bytes);
	if (send.datagrams == 1 || !fits_the_path(send.segment_length)
		|| !send_segmented(send.vectors, 2 * send.datagrams, send.segment_length)) {
		if (send.datagrams > 1)
			read_path_mtu();
		for (std::size_t i = 0; i < send.datagrams; ++i)
			send_datagram(&send.vectors[2 * i]);
	}
}

// How often a full-sized TCP segment is sent in a row, no other full-sized
// segment of its flow between, before its path counts as a black hole. A sender's TCP
// sends a lost segment again on its retransmission timeout, with nothing
// else while it waits (its window is then one segment), and twice as late
// each time: three times in a row is three timeouts, 1.4 s at the least,
// which a lossy path that carries full-sized datagrams all the same
// reaches only when it loses one segment three times over.
constexpr int BLACK_HOLE_SENDS = 3;
// Where the vnet header in front of a received frame says whether it is a
// super-frame (virtio_net_hdr's gso_type, 0 for none).
constexpr std::size_t VNET_GSO_TYPE_OFFSET = 1;

// Watches the full-sized TCP segments that leave for the tunnel for a path
// that loses them without a word: a router further on whose link is
// narrower and which sends no "fragmentation needed" (or "packet too big"),
// or whose answer a firewall drops. The kernel then never learns the path
// MTU, TCP is fitted to a path wider than it is, and every full-sized
// segment is lost. Full-sized: one that a BLACK_HOLE_PATH_MTU path would
// not carry in one datagram but the current path MTU does. The frame is
// read before tag restoration; its flow hash is the same either way.
static void watch_for_black_hole(worker_state &w, const std::uint8_t *slot, std::size_t received,
	const path_fit &path)
{
	if (g.path_mtu_fixed != 0 || received <= VNET_HDR_LEN || slot[VNET_GSO_TYPE_OFFSET] != 0)
		return;
	const std::size_t length = received - VNET_HDR_LEN;
	const std::size_t bytes = length + path.datagram_overhead;
	if (bytes <= BLACK_HOLE_PATH_MTU || (path.unfragmented_frame_max != 0 && length > path.unfragmented_frame_max))
		return;
	std::uint32_t flow;
	std::uint32_t sequence;
	if (!tcp_segment_identity(g.flow_key, slot + VNET_HDR_LEN, length, &flow, &sequence))
		return;
	segment_watch &entry = w.watched[flow % SEGMENT_WATCH_ENTRIES];
	if (entry.flow != flow || entry.sequence != sequence) {
		entry = {flow, sequence, 1};
		return;
	}
	if (++entry.sends == BLACK_HOLE_SENDS)
		note_black_hole();
}

// What the frame module did to a frame besides handing it on, counted.
static void count_outcome(unsigned outcome)
{
	if ((outcome & FRAME_OVERSIZE) != 0)
		g.drops.oversize.fetch_add(1, std::memory_order_relaxed);
	if ((outcome & FRAME_UNSEGMENTABLE) != 0)
		g.drops.unsegmentable.fetch_add(1, std::memory_order_relaxed);
	if ((outcome & FRAME_MSS_CLAMPED) != 0)
		g.path.clamped_handshakes.fetch_add(1, std::memory_order_relaxed);
	if ((outcome & FRAME_RESEGMENTED) != 0)
		g.path.resegmented.fetch_add(1, std::memory_order_relaxed);
	if ((outcome & FRAME_FRAGMENTED) != 0)
		g.path.fragmented.fetch_add(1, std::memory_order_relaxed);
}

// Sends what the frame that a completed receive left in a worker's
// receive_pool slot becomes into the tunnel.
void forward_frame(worker_state &w, int slot, std::size_t received)
{
	std::uint8_t *frame = slot_buffer(w.receive_pool, slot);
	watch_for_black_hole(w, frame, received, current_path());
	// Read again: the watch may just have narrowed the path, and the frame
	// that showed it is fitted to the narrower one.
	const path_fit path = current_path();
	count_outcome(frame_to_tunnel(frame, received, slot_control(w.receive_pool, slot), path, send_into_tunnel));
}

// The next completion of a ring, waited for. The kernel may take fewer
// entries than a submission offered it (it is short of memory, say), and
// those left behind would never complete: every wait submits them first. A
// wait that fails for another reason than a stop and continue of the
// process, or a shortage that passes, ends the process with failure.
io_uring_cqe *wait_completion(io_uring *ring, const char *failure)
{
	for (;;) {
		io_uring_cqe *cqe;
		if (io_uring_peek_cqe(ring, &cqe) == 0)
			return cqe;
		const int waited = io_uring_submit_and_wait(ring, 1);
		if (waited < 0 && waited != -EINTR && waited != -EAGAIN && waited != -EBUSY)
			err(failure);
	}
}

// A raw_thread lends its socket once neither direction has shown a sign of
// load for this long (see note_load), and looks that often while it waits.
constexpr std::int64_t QUIET_AFTER_NS = 100'000'000;
// The user data of the cancel that ends raw_thread's armed receive: no slot
// buffer lies at address 0.
constexpr std::uint64_t CANCEL_DATA = 0;
static_assert(RAW_SLOT_COUNT == 1, "one receive to cancel");

// Signs of load: a super-frame, a GRO buffer, a receive whose frame or
// datagram was already queued, both sockets busy at once. The borrower
// notes the tunnel's in tunnel_busy_ns (its own copy, to store it at most
// once a millisecond under load), each raw_thread its socket's.
static std::atomic<std::int64_t> tunnel_busy_ns;

static void note_load(worker_state &w)
{
	w.busy_ns.store(monotonic_ns(), std::memory_order_relaxed);
}

static bool is_quiet(const worker_state &w)
{
	const std::int64_t now = monotonic_ns();
	return now - w.busy_ns.load(std::memory_order_relaxed) >= QUIET_AFTER_NS
		&& now - tunnel_busy_ns.load(std::memory_order_relaxed) >= QUIET_AFTER_NS;
}

// The next completion of receive_ring, or null when none came for
// QUIET_AFTER_NS.
static io_uring_cqe *wait_raw_completion(worker_state &w)
{
	for (;;) {
		io_uring_cqe *cqe;
		if (io_uring_peek_cqe(&w.receive_ring, &cqe) == 0)
			return cqe;
		__kernel_timespec timeout = {0, QUIET_AFTER_NS};
		const int waited = io_uring_submit_and_wait_timeout(&w.receive_ring, &cqe, 1, &timeout, nullptr);
		if (waited == -ETIME)
			return nullptr;
		if (waited < 0 && waited != -EINTR && waited != -EAGAIN && waited != -EBUSY)
			err("raw thread exited");
	}
}

// Whether a frame that a receive left in the receive_pool slot is a super-frame.
static bool is_super_frame(worker_state &w, int slot, std::size_t received)
{
	return received > VNET_HDR_LEN && slot_buffer(w.receive_pool, slot)[VNET_GSO_TYPE_OFFSET] != 0;
}

static void forward_received(worker_state &w, int slot, int result)
{
	if (result < 0 && !receive_error_is_passing(result))
		err("raw thread exited");
	if (result >= 0)
		forward_frame(w, slot, static_cast<std::size_t>(result));
}

// The socket's frames taken in through receive_ring and sent into the tunnel,
// until (where sockets are lent) the path has been quiet for QUIET_AFTER_NS.
static void serve_raw_sock(worker_state &w)
{
	const bool lending = g.lent_event >= 0;
	for (;;) {
		io_uring_cqe *cqe;
		if (io_uring_peek_cqe(&w.receive_ring, &cqe) == 0) {
			if (lending)
				note_load(w);
		} else if (!lending) {
			cqe = wait_completion(&w.receive_ring, "raw thread exited");
		} else {
			cqe = is_quiet(w) ? nullptr : wait_raw_completion(w);
			if (cqe == nullptr && is_quiet(w))
				return;
			if (cqe == nullptr)
				continue;
		}
		const int result = cqe->res;
		const int slot = slot_of(w.receive_pool, io_uring_cqe_get_data64(cqe));
		if (lending && result >= 0 && is_super_frame(w, slot, static_cast<std::size_t>(result)))
			note_load(w);
		forward_received(w, slot, result);
		io_uring_cqe_seen(&w.receive_ring, cqe);
		rearm_receive(w, slot);
	}
}

// Ends the armed receive (a frame that it took in all the same is sent),
// then lends the socket and wakes the borrower should it sleep. The
// release store pairs with the borrower's acquire load of raw_lent: it sees
// receive_pool and watched as this thread left them.
static void lend_raw_sock(worker_state &w)
{
	io_uring_sqe *sqe = io_uring_get_sqe(&w.receive_ring);
	if (sqe == nullptr)
		err("raw thread exited");
	io_uring_prep_cancel64(sqe, reinterpret_cast<std::uintptr_t>(slot_buffer(w.receive_pool, 0)), 0);
	io_uring_sqe_set_data64(sqe, CANCEL_DATA);
	bool cancelled = false;
	bool received = false;
	while (!cancelled || !received) {
		io_uring_cqe *cqe = wait_completion(&w.receive_ring, "raw thread exited");
		if (io_uring_cqe_get_data64(cqe) == CANCEL_DATA) {
			cancelled = true;
		} else {
			received = true;
			if (cqe->res != -ECANCELED)
				forward_received(w, 0, cqe->res);
		}
		io_uring_cqe_seen(&w.receive_ring, cqe);
	}
	w.raw_lent.store(true, std::memory_order_release);
	const std::uint64_t one = 1;
	if (write(g.lent_event, &one, sizeof one) != static_cast<ssize_t>(sizeof one))
		err("raw thread exited");
}

// While its socket is lent, a raw_thread sleeps; given back, it arms its
// receive again. The acquire load pairs with the borrower's release store
// in give_back_raw_sockets, after its last read of the socket.
static void wait_until_given_back(worker_state &w)
{
	while (w.raw_lent.load(std::memory_order_acquire))
		w.raw_lent.wait(true, std::memory_order_acquire);
	rearm_receive(w, 0);
}

void *raw_thread(void *worker)
{
	worker_state &w = *static_cast<worker_state *>(worker);
	for (;;) {
		if (w.raw_lent.load(std::memory_order_acquire))
			wait_until_given_back(w);
		serve_raw_sock(w);
		lend_raw_sock(w);
	}
}

// A kernel that does not know GSO_UDP_L4 in a packet socket's vnet header
// refuses such a frame as invalid (EINVAL), and one that takes it for a
// plain frame as too large for the device (EMSGSIZE); either holds for
// every later one, so UDP merges stop there. The slot, whose buffer the
// completion names, still holds the vnet header: it is rewritten only once
// every earlier send is complete.
static bool refused_udp_super_frame(interface_sender &s, const std::uint8_t *slot, int result)
{
	if (!is_udp_super_frame(slot) || (result != -EINVAL && result != -EMSGSIZE && result != -EOPNOTSUPP))
		return false;
	s.refused_udp_super_frame = true;
	g.udp_super_frames.store(UDP_SUPER_FRAMES_REFUSED, std::memory_order_relaxed);
	g.refused_udp_super_frames.fetch_add(1, std::memory_order_relaxed);
	return true;
}

// Takes every send completion that is waiting, without a system call, so
// that send_ring's completion queue never fills. in_flight counts the sends
// that the kernel has not yet completed; a send that failed (the interface
// down, its queue full) lost its frame, which is counted among the drops.
static void drain_send_completions(interface_sender &s)
{
	io_uring_cqe *cqe;
	unsigned head;
	unsigned seen = 0;
	std::int64_t failed = 0;
	io_uring_for_each_cqe(&s.send_ring, head, cqe) {
		++seen;
		// A refused UDP super-frame's datagrams go again (learn_udp_super_frames).
		if (cqe->res < 0
			&& !refused_udp_super_frame(s, static_cast<const std::uint8_t *>(io_uring_cqe_get_data(cqe)), cqe->res))
			++failed;
	}
	io_uring_cq_advance(&s.send_ring, seen);
	s.in_flight -= static_cast<int>(seen);
	if (failed > 0)
		g.drops.interface_send_failed.fetch_add(failed, std::memory_order_relaxed);
}

// A send that finds the interface's send buffer full waits in the kernel and
// is retried later, so a send posted after it could overtake it and frames
// would leave out of order. The next send is therefore posted only once the
// earlier ones are complete. A send that goes out at once has completed by
// the time its submission returns, so on a free path this never waits; on a
// full one it holds the thread back, and the tunnel socket's buffer takes
// up the slack. It also means that no slot is rewritten while the kernel
// may still read it.
void wait_for_earlier_sends(interface_sender &s)
{
	drain_send_completions(s);
	while (s.in_flight > 0) {
		wait_completion(&s.send_ring, "udp thread exited");
		drain_send_completions(s);
	}
}

// A receive on the tunnel socket that fails with one of these is made again
// instead of ending the process. All but EINTR (the process was stopped and
// continued) are what the kernel makes of an ICMP error about an earlier
// datagram to the peer (ICMP or ICMPv6), reported once on the connected
// socket and then cleared: they tell of the peer or the path, not of the
// socket, and the next datagram may well get through (a peer that restarts,
// a route that comes back, a path MTU that the kernel has now learned).
static bool tunnel_error_is_passing(int error)
{
	switch (error) {
	case EINTR:
	case ECONNREFUSED:  // port unreachable
	case ENOPROTOOPT:   // protocol unreachable
	case EHOSTUNREACH:  // host unreachable or prohibited, packet filtered
	case ENETUNREACH:   // net unknown or prohibited
	case EHOSTDOWN:     // host unknown
	case ENONET:        // host isolated
	case EMSGSIZE:      // fragmentation needed, packet too big
	case EPROTO:        // parameter problem, an unknown unreachable code (ICMPv6)
	case EACCES:        // administratively prohibited, policy failed, reject route (ICMPv6)
		return true;
	default:
		return false;
	}
}

// The segment size that UDP GRO reports in a received message's control
// data, or 0 when it reports none (a lone datagram). A message that the
// kernel cut short (MSG_CTRUNC) is walked no further than it holds.
std::size_t gro_segment_size(msghdr *message)
{
	std::size_t segment_size = 0;
	// The value must lie within the message as well as within its own
	// length: the walk hands over a header that fits, whatever it claims.
	const std::uint8_t *end = static_cast<const std::uint8_t *>(message->msg_control) + message->msg_controllen;
	for (cmsghdr *cmsg = CMSG_FIRSTHDR(message); cmsg != nullptr; cmsg = CMSG_NXTHDR(message, cmsg)) {
		if (cmsg->cmsg_level == SOL_UDP && cmsg->cmsg_type == UDP_GRO && cmsg->cmsg_len >= CMSG_LEN(sizeof(int))
			&& CMSG_DATA(cmsg) + sizeof(int) <= end) {
			int size;
			memcpy(&size, CMSG_DATA(cmsg), sizeof size);
			segment_size = size > 0 ? static_cast<std::size_t>(size) : 0;
		}
	}
	return segment_size;
}

// Receives the next datagram, or a GRO buffer of them that UDP GRO merged,
// into buffer. Its length is the true one, which exceeds the buffer when the
// datagram did not fit. With look_first, the receive first looks without
// waiting; only when nothing is there does it call before_waiting, then
// wait.
gro_buffer receive_from_tunnel(std::uint8_t *buffer, bool look_first, void (*before_waiting)())
{
	const int first_flags = look_first ? MSG_TRUNC | MSG_DONTWAIT : MSG_TRUNC;
	int flags = first_flags;
	for (;;) {
		iovec vector = {buffer, TUNNEL_RECEIVE_SIZE};
		alignas(cmsghdr) std::uint8_t control[CMSG_SPACE(sizeof(int))];
		msghdr message = {};
		message.msg_iov = &vector;
		message.msg_iovlen = 1;
		message.msg_control = control;
		message.msg_controllen = sizeof control;
		const ssize_t received = recvmsg(g.udp_sock, &message, flags);
		if (received < 0) {
			if (errno == EAGAIN && (flags & MSG_DONTWAIT) != 0) {
				flags &= ~MSG_DONTWAIT;
				before_waiting();
			} else if (!tunnel_error_is_passing(errno)) {
				err("udp thread exited");
			} else {
				// An error that poll took for a datagram: the next one is
				// waited for as the first was.
				flags = first_flags;
			}
			continue;
		}
		return gro_buffer_of(buffer, static_cast<std::size_t>(received), gro_segment_size(&message));
	}
}

// Takes a free entry of send_ring for the next send of a batch. When the
// submission queue is full, what it holds is submitted first, and the
// sends are let finish so that order is kept.
static io_uring_sqe *take_send_entry(interface_sender &s, io_uring_sqe **last)
{
	io_uring_sqe *sqe = io_uring_get_sqe(&s.send_ring);
	if (sqe == nullptr) {
		if (*last != nullptr)
			(*last)->flags &= static_cast<std::uint8_t>(~IOSQE_IO_HARDLINK);
		*last = nullptr;
		io_uring_submit(&s.send_ring);
		wait_for_earlier_sends(s);
		sqe = io_uring_get_sqe(&s.send_ring);
		if (sqe == nullptr)
			err("udp thread exited");
	}
	return sqe;
}

// A sender's sends of one GRO buffer: the frames go in slots taken in turn,
// as sends hard-linked in order (each starts only once the one before it is
// done, whatever its result) and submitted at once.
//
// Until the interface has taken a UDP super-frame, the datagrams that each
// one holds are noted, so that they can go again one by one should it be
// refused (see learn_udp_super_frames).
constexpr std::size_t UDP_TRIALS_MAX = SLOT_COUNT / 2;  // each holds two datagrams or more
struct udp_trial {
	std::size_t first;  // its first datagram's index in the buffer
	std::size_t count;
};
struct interface_sends {
	interface_sender *s;
	io_uring_sqe *sqe;   // the entry of the frame being written
	io_uring_sqe *last;  // the last linked entry not yet submitted
	std::size_t index;   // datagrams of the buffer put before the frame being written
	udp_trial *trials;   // nullptr: UDP super-frames are taken, or refused and none are made
	std::size_t trial_count;
};

// A slot is taken only while the submission queue has room for its send:
// every entry taken since the sends were last let finish is a send that may
// still be in flight, each in one of the slots before, so the next slot is
// free. The entry itself is taken when the frame is put, since a merge left
// open holds its slot across GRO buffers, and an entry taken but not yet
// written must never be submitted. The slot of the merge that the buffer
// before left open (held_slot) is passed over: its frame is being extended,
// or was just put and may still be in flight.
static std::uint8_t *take_send_slot(void *context)
{
	interface_sends *sends = static_cast<interface_sends *>(context);
	interface_sender &s = *sends->s;
	if (io_uring_sq_space_left(&s.send_ring) == 0) {
		if (sends->last != nullptr)
			sends->last->flags &= static_cast<std::uint8_t>(~IOSQE_IO_HARDLINK);
		sends->last = nullptr;
		io_uring_submit(&s.send_ring);
		wait_for_earlier_sends(s);
		s.held_slot = -1;
	}
	if (s.next_slot == s.held_slot)
		s.next_slot = (s.next_slot + 1) % SLOT_COUNT;
	s.slot = s.next_slot;
	s.next_slot = (s.slot + 1) % SLOT_COUNT;
	return slot_buffer(s.send_pool, s.slot);
}

// With no send in flight, the frames start again at the first slot, so that
// only as many slots as one GRO buffer's frames (and a merge left open) ever
// hold data, and the pages of the others are never touched: a merge left
// open keeps its slot, which the next frames pass over, and it is the slot
// of the frame put next (the merge, extended or not, is put first).
static void start_again_at_the_first_slot(interface_sender &s)
{
	s.next_slot = 0;
	s.held_slot = s.merge.out == nullptr ? -1 : slot_of(s.send_pool, reinterpret_cast<std::uintptr_t>(s.merge.out));
	s.slot = s.held_slot;
}

// A datagram shorter than a link header (the peer's status byte) is no
// frame, and the interface would refuse it: its entry becomes a no-op, so
// that a failed send always means a lost frame.
static void put_send_slot(void *context, std::size_t length, std::size_t datagrams, std::size_t bytes,
	unsigned outcome)
{
	interface_sends *sends = static_cast<interface_sends *>(context);
	interface_sender &s = *sends->s;
	count_sent(datagrams, bytes);
	count_outcome(outcome);
	sends->sqe = take_send_entry(s, &sends->last);
	if (length < ETH_HLEN) {
		io_uring_prep_nop(sends->sqe);
		io_uring_sqe_set_data(sends->sqe, slot_buffer(s.send_pool, s.slot));
	} else {
		prepare_send(s, sends->sqe, s.slot, length);
	}
	sends->sqe->flags |= IOSQE_IO_HARDLINK;
	sends->last = sends->sqe;
	++s.in_flight;
	if (sends->trials != nullptr && sends->trial_count < UDP_TRIALS_MAX
		&& is_udp_super_frame(slot_buffer(s.send_pool, s.slot)))
		sends->trials[sends->trial_count++] = {sends->index, datagrams};
	sends->index += datagrams;
}

// A datagram sent again after its UDP super-frame was refused: counted once
// already, when the super-frame was put.
static void put_again_slot(void *context, std::size_t length, std::size_t, std::size_t, unsigned)
{
	interface_sends *sends = static_cast<interface_sends *>(context);
	interface_sender &s = *sends->s;
	sends->sqe = take_send_entry(s, &sends->last);
	prepare_send(s, sends->sqe, s.slot, length);
	sends->sqe->flags |= IOSQE_IO_HARDLINK;
	sends->last = sends->sqe;
	++s.in_flight;
}

// A one-byte datagram from the peer is its link status (it is handed on as
// any other datagram all the same, and the interface refuses it). In a GRO
// buffer it can only be the last, shorter datagram.
static void note_peer_link(const gro_buffer &received)
{
	const std::size_t last = gro_count(received) - 1;
	if (gro_datagram_length(received, last) != 1)
		return;
	const std::uint8_t status = gro_datagram(received, last)[0];
	g.peer.link.store(status == 0 ? PEER_LINK_DOWN : PEER_LINK_UP, std::memory_order_relaxed);
}

bool note_from_peer(const gro_buffer &received)
{
	// Whatever comes from the peer tells that it is alive.
	g.peer.last_heard_ns.store(wall_clock_ns(), std::memory_order_relaxed);
	if (received.length > TUNNEL_RECEIVE_SIZE) {
		// Larger than any frame: dropped, never put onto the interface cut.
		count_sent(1, received.length);
		g.drops.oversize.fetch_add(1, std::memory_order_relaxed);
		return false;
	}
	note_peer_link(received);
	return true;
}

// A complete send has only been taken by the qdisc: its frame may still
// wait in a transmit queue, or in the driver until the device has sent it.
// On an interface of several transmit queues the kernel picks a packet
// socket's queue for every frame anew, from the CPU that sends it (XPS),
// so a frame sent from another CPU can go into an empty queue and leave
// before the earlier frames of its flow. The kernel's own TCP moves a
// socket to another queue only when none of its packets are in flight; the
// same rule here, per socket: the bytes of a socket's frames that the
// kernel still holds are its SIOCOUTQ. An interface of one queue needs none
// of it.
bool has_several_queues()
{
	return g.limits.tx_queues.load(std::memory_order_relaxed) > 1;
}

bool has_queued_frames(const interface_sender &s)
{
	int queued = 0;
	return s.sock >= 0 && ioctl(s.sock, SIOCOUTQ, &queued) == 0 && queued > 0;
}

// A thread on the CPU that the sender last sent from sends into the same
// queue, in turn behind its earlier frames.
bool follows_earlier_frames(const interface_sender &s)
{
	return sched_getcpu() == s.send_cpu || !has_queued_frames(s);
}

// The kernel tells of no socket whose frames have all left, so its count is
// looked at every QUEUE_POLL_NS. A queue that holds the frames for more than
// QUEUE_POLLS_MAX looks (100 ms and the sleeps' slack) is taken as stalled
// (its driver stopped it, say): the frames that follow then go all the
// same. On a free path the frames have left by the time the next ones come,
// and this returns at once.
constexpr long QUEUE_POLL_NS = 50'000;
constexpr int QUEUE_POLLS_MAX = 2000;

void wait_until_frames_left(const interface_sender &s)
{
	for (int polls = 0; polls < QUEUE_POLLS_MAX && has_queued_frames(s); ++polls) {
		const timespec step = {0, QUEUE_POLL_NS};
		nanosleep(&step, nullptr);
	}
}

// Before a worker's frames go onto an interface of several transmit
// queues: where its thread has moved to another CPU since its last frames,
// those leave first. The reader never waits here (may_put_for has seen that
// it follows its earlier frames); it only notes its CPU.
static void keep_to_one_queue(interface_sender &s)
{
	if (&s != &g.reader_sender && !follows_earlier_frames(s))
		wait_until_frames_left(s);
	s.send_cpu = sched_getcpu();
}

static void submit_linked_sends(interface_sender &s, const interface_sends &sends)
{
	if (sends.last == nullptr)
		return;
	sends.last->flags &= static_cast<std::uint8_t>(~IOSQE_IO_HARDLINK);
	io_uring_submit(&s.send_ring);
}

// The first UDP super-frames are let finish before anything else is sent:
// if the interface took them, later ones are sent as every other frame; if
// it refused them, merging stops, and their datagrams go again, one by one,
// behind the rest of their buffer (a TCP merge that the buffer left open
// goes first: once in the process's life, a flow's datagrams may so pass
// those of another flow put in between). Whether this sender's were refused
// is its own note: another worker's refusal stops merging too, but what
// this one sent has arrived.
static void learn_udp_super_frames(interface_sender &s, const gro_buffer &datagrams, const interface_sends &sends)
{
	wait_for_earlier_sends(s);
	if (!s.refused_udp_super_frame) {
		int untried = UDP_SUPER_FRAMES_UNTRIED;
		g.udp_super_frames.compare_exchange_strong(untried, UDP_SUPER_FRAMES_TAKEN, std::memory_order_relaxed);
		return;
	}
	put_open_merge(s);
	wait_for_earlier_sends(s);
	merge_limits limits = current_merge_limits();
	limits.datagrams = false;
	for (std::size_t i = 0; i < sends.trial_count; ++i) {
		const udp_trial &trial = sends.trials[i];
		const gro_buffer rest = gro_rest(datagrams, trial.first);
		const std::size_t bytes = (trial.count - 1) * rest.segment_size + gro_datagram_length(rest, trial.count - 1);
		const gro_buffer refused = {rest.data, bytes, rest.segment_size};
		start_again_at_the_first_slot(s);
		interface_sends again = {&s, nullptr, nullptr, 0, nullptr, 0};
		frames_to_interface(refused, limits, current_path(), {take_send_slot, put_again_slot, &again}, nullptr);
		submit_linked_sends(s, again);
		wait_for_earlier_sends(s);
	}
}

// Puts the frames of a receive's datagrams from the tunnel onto the
// interface through the sender's ring, once its earlier sends are complete
// and, on an interface of several transmit queues, its earlier frames
// cannot be passed.
void put_frames_onto_interface(interface_sender &s, const gro_buffer &datagrams)
{
	wait_for_earlier_sends(s);
	if (has_several_queues())
		keep_to_one_queue(s);
	start_again_at_the_first_slot(s);
	s.refused_udp_super_frame = false;
	udp_trial trials[UDP_TRIALS_MAX];
	const bool untried = g.udp_super_frames.load(std::memory_order_relaxed) == UDP_SUPER_FRAMES_UNTRIED;
	interface_sends sends = {&s, nullptr, nullptr, 0, untried ? trials : nullptr, 0};
	// The open merge, put first, counts the datagrams of the buffer before
	// too: the trials' indices count from this buffer's first.
	if (s.merge.out != nullptr)
		sends.index = 0 - s.merge.merged;
	// The reader puts frames only while the flow's worker is idle, and leaves
	// no merge open: it looks for nothing more before it waits.
	frames_to_interface(datagrams, current_merge_limits(), current_path(), {take_send_slot, put_send_slot, &sends},
		&s == &g.reader_sender ? nullptr : &s.merge);
	submit_linked_sends(s, sends);
	if (sends.trial_count > 0)
		learn_udp_super_frames(s, datagrams, sends);
}

void put_open_merge(interface_sender &s)
{
	if (s.merge.out == nullptr)
		return;
	wait_for_earlier_sends(s);
	if (has_several_queues())
		keep_to_one_queue(s);
	start_again_at_the_first_slot(s);
	interface_sends sends = {&s, nullptr, nullptr, 0, nullptr, 0};
	close_merge(&s.merge, {take_send_slot, put_send_slot, &sends});
	submit_linked_sends(s, sends);
}

// What one receive from the tunnel took in, noted as word from the peer and
// then, unless dropped, put onto the interface.
void forward_datagrams(interface_sender &s, const gro_buffer &received)
{
	if (note_from_peer(received))
		put_frames_onto_interface(s, received);
}

// ---------------------------------------------------------------- lending raw_sock

// While the path is quiet, the thread that receives from the tunnel (the
// udp_thread of a single worker, else the tunnel reader) borrows every
// worker's raw_sock and serves both directions itself, and it spins for
// SPIN_NS after each frame before it sleeps in poll: a request and its
// reply then cost one thread wake-up at each end, or none while they come
// back to back. It gives them back at the first sign of load (a GRO
// buffer, a super-frame, a datagram and a frame queued at once), and each
// raw_thread lends its own again once the path has been quiet for
// QUIET_AFTER_NS.
constexpr std::int64_t SPIN_NS = 300'000;
struct borrower_state {
	std::int64_t spin_until_ns;  // SPIN_NS after the last frame
	std::int64_t busy_noted_ns;
};
static borrower_state borrower;  // the borrower's alone

// A frame either way: the borrower spins for SPIN_NS after it.
static void note_frame()
{
	borrower.spin_until_ns = monotonic_ns() + SPIN_NS;
}

void lend_raw_sockets()
{
	g.lent_event = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
	if (g.lent_event < 0)
		return;
	for (int i = 0; i < g.worker_count; ++i)
		g.workers[i].raw_lent.store(true, std::memory_order_relaxed);
}

bool has_lent_sockets()
{
	if (g.lent_event < 0)
		return false;
	for (int i = 0; i < g.worker_count; ++i)
		if (g.workers[i].raw_lent.load(std::memory_order_acquire))
			return true;
	return false;
}

static void note_tunnel_load()
{
	const std::int64_t now = monotonic_ns();
	if (now - borrower.busy_noted_ns < 1'000'000)
		return;
	borrower.busy_noted_ns = now;
	tunnel_busy_ns.store(now, std::memory_order_relaxed);
}

// The release store, after the borrower's last read of the socket, pairs
// with the acquire load in wait_until_given_back. busy_ns is stored first,
// so that the raw_thread keeps the socket for QUIET_AFTER_NS at least.
void give_back_raw_sockets()
{
	for (int i = 0; i < g.worker_count; ++i) {
		worker_state &w = g.workers[i];
		if (!w.raw_lent.load(std::memory_order_relaxed))
			continue;
		note_load(w);
		w.raw_lent.store(false, std::memory_order_release);
		w.raw_lent.notify_one();
	}
}

// One frame from a lent socket, if one is queued, sent into the tunnel:
// false when none was.
static bool take_lent_frame(worker_state &w, bool *super_frame)
{
	fill_slot_records(w.receive_pool, 0, RAW_RECEIVE_SIZE, slot_control(w.receive_pool, 0), CONTROL_SIZE);
	const ssize_t received = recvmsg(w.raw_sock, &w.receive_pool.headers[0], MSG_TRUNC | MSG_DONTWAIT);
	if (received < 0) {
		if (errno != EAGAIN && !receive_error_is_passing(-errno))
			err("raw thread exited");
		return false;
	}
	*super_frame = is_super_frame(w, 0, static_cast<std::size_t>(received));
	forward_frame(w, 0, static_cast<std::size_t>(received));
	return true;
}

// Whether another frame waits on the socket behind the one just taken.
static bool has_queued_frame(const worker_state &w)
{
	pollfd socket = {w.raw_sock, POLLIN, 0};
	return poll(&socket, 1, 0) > 0;
}

static void clear_lent_event()
{
	std::uint64_t count;
	if (read(g.lent_event, &count, sizeof count) < 0 && errno != EAGAIN)
		err("udp thread exited");
}

// The borrower's wait for the next datagram from the tunnel: meanwhile it
// serves the lent sockets, spinning (poll without waiting) until SPIN_NS
// after the last frame, then sleeping in poll on the tunnel socket, the lent
// sockets and the event that tells of a socket newly lent. A datagram and a
// frame queued at once are load, and so are a super-frame and a frame with
// another queued behind it: the sockets go back, and what is queued is left
// to its raw_thread. True when the datagram was there at the first look,
// without a wait: it came while the borrower was busy.
bool serve_until_datagram()
{
	pollfd ready[2 + WORKERS_MAX];
	for (bool first = true;; first = false) {
		const nfds_t count = 2 + static_cast<nfds_t>(g.worker_count);
		ready[0] = {g.udp_sock, POLLIN, 0};
		ready[1] = {g.lent_event, POLLIN, 0};
		bool lent = false;
		for (int i = 0; i < g.worker_count; ++i) {
			const bool is_lent = g.workers[i].raw_lent.load(std::memory_order_acquire);
			ready[2 + i] = {is_lent ? g.workers[i].raw_sock : -1, POLLIN, 0};
			lent = lent || is_lent;
		}
		const int timeout = lent && monotonic_ns() < borrower.spin_until_ns ? 0 : -1;
		if (poll(ready, count, timeout) <= 0)
			continue;
		if (ready[1].revents != 0)
			clear_lent_event();
		bool frames = false;
		for (nfds_t i = 2; i < count; ++i)
			frames = frames || ready[i].revents != 0;
		if (ready[0].revents != 0) {
			if (frames)
				give_back_raw_sockets();
			return first && timeout == 0;
		}
		// Once the sockets are given back, not one more read of any of them.
		for (int i = 0; i < g.worker_count; ++i) {
			bool super_frame = false;
			if (ready[2 + i].revents == 0 || !take_lent_frame(g.workers[i], &super_frame))
				continue;
			note_frame();
			if (super_frame || has_queued_frame(g.workers[i])) {
				give_back_raw_sockets();
				break;
			}
		}
	}
}

// What a datagram that the borrower received tells: a GRO buffer is load,
// and so is one that was queued already (it did not wait for it); after a
// frame (not the peer's status byte) it spins.
void note_datagram(const gro_buffer &received, bool waited)
{
	if (g.lent_event < 0)
		return;
	if (!waited || gro_count(received) > 1) {
		note_tunnel_load();
		give_back_raw_sockets();
	}
	if (received.length >= ETH_HLEN)
		note_frame();
}

std::uint8_t link_status_byte(short flags)
{
	const short up_and_running = IFF_UP | IFF_RUNNING;
	return (flags & up_and_running) == up_and_running ? 1 : 0;
}

// Whether the interface of that name is still the one raw_sock is bound to.
// One deleted and created again under the same name (a virtual machine's
// TAP, a container's veth) has a new index, and raw_sock stays bound to the
// old one, which takes in and puts out nothing any more: that counts as
// the interface gone, so that the process ends and a service manager can
// start it again on the new one.
static bool same_interface(ifreq *request)
{
	return ioctl(g.workers[0].raw_sock, SIOCGIFINDEX, request) == 0 && request->ifr_ifindex == g.iface_index;
}

void *stat_thread(void *)
{
	const std::size_t name_size = strlen(g.iface_name) + 1;  // at most IFNAMSIZ
	for (;;) {
		sleep(1);
		ifreq request;
		memset(&request, 0, sizeof request);
		memcpy(request.ifr_name, g.iface_name, name_size);
		// The index query leaves the name in place for the flags query.
		if (!same_interface(&request))
			err("stat thread exited");
		if (ioctl(g.workers[0].raw_sock, SIOCGIFFLAGS, &request) < 0)
			err("stat thread exited");
		read_link_limits();
		read_path_mtu();
		learn_peer_port();
		const std::uint8_t status = link_status_byte(request.ifr_flags);
		report_status(status == 1);
		send_status_byte(status);
	}
}
