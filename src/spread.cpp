// Spreading the flows over workers: how many there are, every worker's
// udp_thread, and with more than one worker, the tunnel reader. Every datagram from the peer arrives on the one
// tunnel socket, so one thread receives them all (a GRO buffer in one call)
// and hands each worker's udp_thread the datagrams of its flows, which that
// thread merges and puts onto the interface: the costly part, since a send
// onto the interface runs the receiving host's stack. A flow's datagrams
// always go to the same worker, so its frames stay in order. Buffers go to
// the workers and back through single-producer, single-consumer queues; no
// lock anywhere.
#include "orvelin.h"

#include <poll.h>
#include <sys/random.h>
#include <unistd.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// With no setting, one worker for every two cores that the process may run
// on (a worker's two threads each take one under load, the receiving host's
// stack included), at least one, at most WORKERS_MAX.
static int default_workers(int cores)
{
	const int count = cores / 2;
	if (count < 1)
		return 1;
	return count > WORKERS_MAX ? WORKERS_MAX : count;
}

// ORVELIN_WORKERS, a whole number of workers from 1 to WORKERS_MAX, in
// decimal digits alone; unset or empty, the default. Any other value ends
// the process with a line that names the setting (or the cap), as a bad
// address does: a typing error never passes for the default.
int workers_wanted(const char *setting, int cores)
{
	static_assert(WORKERS_MAX == 8, "the line below names the cap");
	if (setting == nullptr || *setting == '\0')
		return default_workers(cores);
	if (strspn(setting, "0123456789") != strlen(setting))
		err("bad ORVELIN_WORKERS value");
	const long count = strtol(setting, nullptr, 10);
	if (count < 1)
		err("bad ORVELIN_WORKERS value");
	if (count > WORKERS_MAX)
		err("ORVELIN_WORKERS above 8");
	return static_cast<int>(count);
}

// The kernel's random source, which is ready long before any network is; a
// kernel without getrandom gives a key of the clock and the process id.
void choose_flow_key()
{
	if (getrandom(&g.flow_key, sizeof g.flow_key, 0) == static_cast<ssize_t>(sizeof g.flow_key))
		return;
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	g.flow_key.k0 = static_cast<std::uint64_t>(now.tv_nsec) * 0x9e3779b97f4a7c15u ^ static_cast<std::uint64_t>(now.tv_sec);
	g.flow_key.k1 = static_cast<std::uint64_t>(getpid()) * 0xc2b2ae3d27d4eb4fu ^ g.flow_key.k0;
}

static std::uint8_t *tunnel_buffer(std::uint32_t index)
{
	return g.tunnel_buffers + static_cast<std::size_t>(index) * TUNNEL_RECEIVE_SIZE;
}

// The tunnel buffers are made resident at once, every byte written: how
// many of them a load holds at a time depends on how far the workers fall
// behind, so they would otherwise be touched one by one, the first time the
// workers fall that far behind, and the process would grow under a load
// that it has carried for a while (a sanitizer's shadow of them too). The
// byte is not 0, which the compiler would make a calloc that leaves the
// pages untouched.
constexpr int TUNNEL_BUFFER_FILL = 0xa5;

void init_tunnel_buffers()
{
	if (g.worker_count == 1)
		return;
	const std::size_t bytes = static_cast<std::size_t>(tunnel_buffers_for(g.worker_count)) * TUNNEL_RECEIVE_SIZE;
	g.tunnel_buffers = static_cast<std::uint8_t *>(allocate(bytes));
	memset(g.tunnel_buffers, TUNNEL_BUFFER_FILL, bytes);
}

// ---------------------------------------------------------------- queues

// The producer writes the entry, then advances tail with a release store, or
// a sequentially consistent one where the consumer may sleep on it (see
// push_and_wake); either pairs with the acquire load of tail in pop and
// wait_for_entries: the consumer that sees the new tail sees the entry.
static void publish(handoff_queue &queue, handoff_entry entry, std::memory_order order)
{
	const std::uint32_t tail = queue.tail.load(std::memory_order_relaxed);
	queue.entries[tail % HANDOFF_ENTRIES] = entry;
	queue.tail.store(tail + 1, order);
}

// To a consumer that may sleep on tail: the tail store and the consumer's
// load before it sleeps are sequentially consistent, so that it never sleeps
// through an entry: notify_one then sees it waiting, or it sees the new tail
// before it sleeps.
static void push_and_wake(handoff_queue &queue, handoff_entry entry)
{
	publish(queue, entry, std::memory_order_seq_cst);
	queue.tail.notify_one();
}

// The consumer reads the entry, then advances head with a release store,
// which pairs with the acquire load of head in is_empty (see may_put_for).
// The producer never waits for a place: a queue never holds more entries
// than a worker may hold buffers, fewer than HANDOFF_ENTRIES.
static bool pop(handoff_queue &queue, handoff_entry *entry)
{
	const std::uint32_t head = queue.head.load(std::memory_order_relaxed);
	if (head == queue.tail.load(std::memory_order_acquire))
		return false;
	*entry = queue.entries[head % HANDOFF_ENTRIES];
	queue.head.store(head + 1, std::memory_order_release);
	return true;
}

static bool is_empty(const handoff_queue &queue)
{
	return queue.head.load(std::memory_order_acquire) == queue.tail.load(std::memory_order_acquire);
}

static void wait_for_entries(handoff_queue &queue)
{
	const std::uint32_t head = queue.head.load(std::memory_order_relaxed);
	while (queue.tail.load(std::memory_order_seq_cst) == head)
		queue.tail.wait(head, std::memory_order_seq_cst);
}

// ---------------------------------------------------------------- packed buffers

// While a worker has entries queued, the small receives for it (lone
// datagrams, short GRO buffers) are copied one after another into one
// buffer of its, as records, instead of taking a 64 KiB buffer each: its
// share then holds a NIC ring's worth of small frames, not a few dozen. The
// worker reaches them no later than if each had been handed alone, since it
// is busy with what was queued before. An entry of a packed buffer is
// marked packed, its length the records' in all; a record is its receive's
// length and segment size (4 bytes each), then its bytes.
constexpr std::size_t RECORD_HEADER = 8;
constexpr std::size_t PACK_MAX = 16384;  // the largest receive that is packed; a larger one goes whole

static void put_packed_frames(interface_sender &s, const gro_buffer &records)
{
	for (std::size_t at = 0; at + RECORD_HEADER <= records.length;) {
		std::uint32_t record[2];
		memcpy(record, records.data + at, sizeof record);
		put_frames_onto_interface(s, gro_buffer_of(records.data + at + RECORD_HEADER, record[0], record[1]));
		at += RECORD_HEADER + record[0];
	}
}

// ---------------------------------------------------------------- workers

// With more than one worker, a worker's udp_thread puts what the reader
// hands it onto the interface, and hands each buffer back. With nothing
// handed, it lets its sends finish and says it is idle before it sleeps, and
// says it is no longer idle before it takes the next entry: while it is idle
// with nothing queued, the reader may put its flows' frames onto the
// interface itself (see hand_out). Nobody waits on returned: the reader looks
// at it when it wants a buffer or a worker's share back.
[[noreturn]] static void put_handed_frames(worker_state &w)
{
	for (;;) {
		handoff_entry entry;
		if (!pop(w.to_worker, &entry)) {
			put_open_merge(w.sender);
			wait_for_earlier_sends(w.sender);
			w.idle.store(true, std::memory_order_seq_cst);
			wait_for_entries(w.to_worker);
			w.idle.store(false, std::memory_order_seq_cst);
			// Only while it slept may the reader have put its flows' frames
			// onto the interface, perhaps into another transmit queue.
			if (has_several_queues())
				wait_until_frames_left(g.reader_sender);
			continue;
		}
		if (entry.packed)
			put_packed_frames(w.sender, entry.datagrams);
		else
			put_frames_onto_interface(w.sender, entry.datagrams);
		publish(w.returned, {entry.buffer, false, {}}, std::memory_order_release);
	}
}

static bool udp_thread_waited;  // the udp_thread's alone, as its receive's hook sets it

// Before the udp_thread waits for a datagram: nothing more is waiting, so a
// merge left open goes onto the interface; and while it may borrow
// raw_sock, it serves that until a datagram comes (see
// serve_until_datagram).
static void before_udp_thread_waits()
{
	put_open_merge(g.workers[0].sender);
	if (g.lent_event < 0)
		return;
	udp_thread_waited = true;
	serve_until_datagram();
}

// With one worker, its udp_thread receives from the tunnel itself, and
// borrows raw_sock while the path is quiet (see serve_until_datagram); with
// more, the tunnel reader hands each of them the datagrams of its flows.
static void *udp_thread(void *worker)
{
	worker_state &w = *static_cast<worker_state *>(worker);
	if (g.worker_count > 1)
		put_handed_frames(w);
	std::uint8_t buffer[TUNNEL_RECEIVE_SIZE];
	const bool lending = g.lent_event >= 0;
	for (;;) {
		// While it borrows raw_sock, it looks at it before every datagram.
		udp_thread_waited = has_lent_sockets() && !serve_until_datagram();
		// Lending, or a merge left open, makes the receive look first
		// without waiting.
		const bool look_first = lending || w.sender.merge.out != nullptr;
		const gro_buffer received = receive_from_tunnel(buffer, look_first, before_udp_thread_waits);
		forward_datagrams(w.sender, received);
		note_datagram(received, udp_thread_waited);
	}
}

// ---------------------------------------------------------------- the reader

// Which worker each flow goes to, by the low bits of its hash. A flow not
// seen yet, or one that has gone quiet, goes to the least busy worker; while
// it is busy it stays with its worker, so that its datagrams keep their
// order. Two flows whose hashes share the bits share the entry.
constexpr std::size_t FLOW_TABLE_SIZE = 1 << 16;
// A flow that has sent nothing for this long, and all of whose buffers its
// worker has handed back, has nothing left on its way: it may go to another
// worker. A second is far longer than a worker's share of buffers takes to
// put onto the interface, or an interface's queue to drain.
constexpr std::uint32_t FLOW_IDLE_MS = 1000;

struct flow_entry {
	std::uint32_t last_ms;  // the reader's clock at its last datagram
	std::uint32_t handed;   // its worker's handed count once the buffer of that datagram was handed
	std::uint8_t worker;    // the worker's index plus one; 0: none yet
};

// What the reader alone keeps: the buffers it may fill (never handed out,
// or handed back), each worker's count of buffers handed and handed back
// (their difference is what the worker holds), how many of the shared
// buffers the workers hold in all (what each holds beyond its own), the
// flow table and its clock.
struct reader_state {
	std::uint32_t free[TUNNEL_BUFFERS_MAX];
	int free_count;
	std::uint32_t handed[WORKERS_MAX];
	std::uint32_t returned[WORKERS_MAX];
	int shared_held;
	// Each worker's packed buffer being filled (-1: none) and its bytes so
	// far; it counts as the worker's from when it is opened.
	std::int32_t packing[WORKERS_MAX];
	std::size_t packed[WORKERS_MAX];
	bool waited;  // the last receive had to wait: nothing was queued
	int next;     // where the search for the least busy worker starts
	std::uint32_t now_ms;
	flow_entry flows[FLOW_TABLE_SIZE];
};

// The reader's alone; too large for its stack. The receive's hook before it
// waits (before_reader_waits) reaches it here.
static reader_state reader;

static int held_by(const reader_state &r, int worker)
{
	return static_cast<int>(r.handed[worker] - r.returned[worker]);
}

static void collect_returned(reader_state &r, int worker)
{
	handoff_entry entry;
	while (pop(g.workers[worker].returned, &entry)) {
		if (held_by(r, worker) > TUNNEL_BUFFERS_PER_WORKER)
			--r.shared_held;
		r.free[r.free_count++] = entry.buffer;
		++r.returned[worker];
	}
}

// Every worker holds at most its own and what it took of the shared
// buffers, and the reader one buffer while it shares one out, so with
// tunnel_buffers_for(N) buffers one is always free once the workers'
// returns are in: the reader never waits for a buffer, and so never for a
// worker.
static std::uint32_t take_buffer(reader_state &r)
{
	for (int i = 0; r.free_count == 0 && i < g.worker_count; ++i)
		collect_returned(r, i);
	return r.free[--r.free_count];
}

static void give_back(reader_state &r, std::uint32_t index)
{
	r.free[r.free_count++] = index;
}

// Whether the worker may take one more buffer: one of its own, or a shared
// one while what it has of them is less than SHARED_BUFFERS_FACTOR times
// what is still free (and so never the last).
static bool may_take(const reader_state &r, int worker)
{
	const int beyond = held_by(r, worker) - TUNNEL_BUFFERS_PER_WORKER;
	return beyond < 0 || beyond < SHARED_BUFFERS_FACTOR * (TUNNEL_BUFFERS_SHARED - r.shared_held);
}

static bool has_room(reader_state &r, int worker)
{
	if (may_take(r, worker))
		return true;
	collect_returned(r, worker);
	return may_take(r, worker);
}

static void count_handed(reader_state &r, int worker)
{
	if (held_by(r, worker) >= TUNNEL_BUFFERS_PER_WORKER)
		++r.shared_held;
	++r.handed[worker];
}

// A new flow goes to the worker that holds the fewest buffers, the search
// starting one further each time: flows that begin together (a tool's
// parallel streams) spread evenly instead of where their hashes fall.
static int least_busy_worker(reader_state &r)
{
	for (int i = 0; i < g.worker_count; ++i)
		collect_returned(r, i);
	int best = r.next;
	for (int k = 1; k < g.worker_count; ++k) {
		const int candidate = (r.next + k) % g.worker_count;
		if (held_by(r, candidate) < held_by(r, best))
			best = candidate;
	}
	r.next = (r.next + 1) % g.worker_count;
	return best;
}

// Whether the entry's flow has nothing left on its way: quiet long enough,
// and every buffer its worker was handed up to its last datagram is back
// (or the worker holds none at all: the last one may have gone elsewhere,
// the reader's own sends or a drop).
static bool has_gone_quiet(reader_state &r, const flow_entry &entry)
{
	if (r.now_ms - entry.last_ms < FLOW_IDLE_MS)
		return false;
	const int worker = entry.worker - 1;
	collect_returned(r, worker);
	return held_by(r, worker) == 0 || static_cast<std::int32_t>(r.returned[worker] - entry.handed) >= 0;
}

static int worker_of(reader_state &r, const std::uint8_t *id, std::size_t id_length)
{
	flow_entry &entry = r.flows[flow_id_hash(g.flow_key, id, id_length) % FLOW_TABLE_SIZE];
	if (entry.worker == 0 || has_gone_quiet(r, entry))
		entry.worker = static_cast<std::uint8_t>(least_busy_worker(r) + 1);
	const int worker = entry.worker - 1;
	entry.last_ms = r.now_ms;
	// The buffer that takes this datagram, if the worker gets it, is its
	// next one.
	entry.handed = r.handed[worker] + 1;
	return worker;
}

// The datagrams of one buffer by worker.
struct buffer_split {
	std::size_t count;
	std::uint8_t workers[TUNNEL_RECEIVE_SIZE];  // of each datagram; a datagram takes at least a byte
	int first;
	bool one_worker;
};

// Datagrams of one flow come back to back (a GRO buffer is most often one
// UDP GSO send of the peer's), so a datagram whose flow is the one before's
// goes to the same worker without a look in the table.
static void split_by_worker(reader_state &r, const gro_buffer &received, buffer_split &split)
{
	split.count = gro_count(received);
	split.one_worker = true;
	std::uint8_t ids[2][FLOW_ID_MAX];
	std::size_t id_lengths[2] = {0, 0};
	int worker = 0;
	for (std::size_t i = 0; i < split.count; ++i) {
		std::uint8_t *id = ids[i % 2];
		const std::size_t id_length = frame_flow_id(gro_datagram(received, i), gro_datagram_length(received, i), id);
		const std::size_t before = id_lengths[(i + 1) % 2];
		id_lengths[i % 2] = id_length;
		if (i == 0 || id_length != before || memcmp(id, ids[(i + 1) % 2], id_length) != 0)
			worker = worker_of(r, id, id_length);
		if (i == 0)
			split.first = worker;
		split.one_worker = split.one_worker && worker == split.first;
		split.workers[i] = static_cast<std::uint8_t>(worker);
	}
}

// Copies the datagrams of one worker out of a shared buffer to copy, in
// their order; all but the last of the buffer keep their length, so the copy
// is a GRO buffer of the same segment size. The result is its length.
static std::size_t gather(const gro_buffer &received, const buffer_split &split, int worker, std::uint8_t *copy)
{
	std::size_t gathered = 0;
	for (std::size_t i = 0; i < split.count; ++i) {
		if (split.workers[i] != worker)
			continue;
		const std::size_t datagram = gro_datagram_length(received, i);
		memcpy(copy + gathered, gro_datagram(received, i), datagram);
		gathered += datagram;
	}
	return gathered;
}

// Whether the reader may put a worker's flows' frames onto the interface
// itself: it has a socket for it, and the worker has put all it was handed
// onto the interface, its sends complete. Only the reader hands the worker
// anything, so it stays so until the reader hands it more. On an interface
// of several transmit queues, also the worker's frames have left, and the
// reader's own go into the queue of its earlier ones or have left too:
// else the worker sends, and it waits until the reader's frames have left
// (put_handed_frames), so that the reader never waits. The queue's head is
// loaded before idle, and the order matters: the acquire load of head pairs
// with the worker's release store of it in pop, which follows its store of
// idle = false, so a reader that sees its last entry taken sees the worker
// busy. Loaded the other way round, it could see idle from before the
// worker woke, then the entry taken, and send while the worker sends too.
static bool may_put_for(const worker_state &w)
{
	return g.reader_sender.sock >= 0 && is_empty(w.to_worker) && w.idle.load(std::memory_order_seq_cst)
		&& (!has_several_queues() || (!has_queued_frames(w.sender) && follows_earlier_frames(g.reader_sender)));
}

// The reader's own sends must be complete before it hands a worker anything,
// so that the worker's frames of a flow never pass the reader's.
static void hand_to(worker_state &w, handoff_entry entry)
{
	wait_for_earlier_sends(g.reader_sender);
	push_and_wake(w.to_worker, entry);
}

// A worker that may take no more buffers is behind: its flows' datagrams
// are dropped, as a NIC's full receive ring drops, and counted; the reader
// goes on with the other workers' flows at once.
static void drop_for_busy_worker(std::size_t datagrams)
{
	g.drops.worker_busy.fetch_add(static_cast<std::int64_t>(datagrams), std::memory_order_relaxed);
}

static void hand_packed(reader_state &r, int worker)
{
	if (r.packing[worker] < 0)
		return;
	const std::uint32_t index = static_cast<std::uint32_t>(r.packing[worker]);
	hand_to(g.workers[worker], {index, true, {tunnel_buffer(index), r.packed[worker], 0}});
	r.packing[worker] = -1;
}

// A worker's packed buffer goes to it once it has nothing queued: a record
// never waits for a worker that could already take it.
static void hand_packed_to_idle(reader_state &r)
{
	for (int i = 0; i < g.worker_count; ++i)
		if (r.packing[i] >= 0 && is_empty(g.workers[i].to_worker))
			hand_packed(r, i);
}

static bool has_packed(const reader_state &r)
{
	for (int i = 0; i < g.worker_count; ++i)
		if (r.packing[i] >= 0)
			return true;
	return false;
}

// Before the reader waits for the next datagram: what is packed goes to
// the workers that have nothing queued. A packed buffer of a worker that is
// still busy stays open for more (handed now, it would take a buffer for a
// few records each time the reader waits, and a busy worker would hold its
// whole share of them), and the reader looks again every PACKED_LOOK_MS
// while it waits, so that no record waits long once its worker is free.
constexpr int PACKED_LOOK_MS = 1;

static void before_reader_waits()
{
	reader.waited = true;
	for (;;) {
		hand_packed_to_idle(reader);
		if (!has_packed(reader)) {
			serve_until_datagram();
			return;
		}
		pollfd tunnel = {g.udp_sock, POLLIN, 0};
		if (poll(&tunnel, 1, PACKED_LOOK_MS) != 0)
			return;
	}
}

// Whether a receive of length bytes for the worker is copied into its packed
// buffer: it is small, and the worker has entries queued.
static bool is_packed(int worker, std::size_t length)
{
	return length <= PACK_MAX && !is_empty(g.workers[worker].to_worker);
}

// Where a record of length bytes for the worker goes: behind the others in
// its packed buffer, in a new one when that is full or there is none; null
// when the worker may take no more buffers.
static std::uint8_t *room_for_record(reader_state &r, int worker, std::size_t length, std::size_t segment_size)
{
	if (r.packing[worker] >= 0 && r.packed[worker] + RECORD_HEADER + length > TUNNEL_RECEIVE_SIZE)
		hand_packed(r, worker);
	if (r.packing[worker] < 0) {
		if (!has_room(r, worker))
			return nullptr;
		count_handed(r, worker);
		r.packing[worker] = static_cast<std::int32_t>(take_buffer(r));
		r.packed[worker] = 0;
	}
	std::uint8_t *record = tunnel_buffer(static_cast<std::uint32_t>(r.packing[worker])) + r.packed[worker];
	const std::uint32_t header[2] = {static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(segment_size)};
	memcpy(record, header, sizeof header);
	r.packed[worker] += RECORD_HEADER + length;
	return record + RECORD_HEADER;
}

// A buffer of one worker's datagrams handed as it is (after what is packed
// for that worker, which came first), or dropped.
static void hand_buffer(reader_state &r, int worker, std::uint32_t index, const gro_buffer &datagrams)
{
	hand_packed(r, worker);
	if (!has_room(r, worker)) {
		drop_for_busy_worker(gro_count(datagrams));
		give_back(r, index);
		return;
	}
	count_handed(r, worker);
	hand_to(g.workers[worker], {index, false, datagrams});
}

static void hand_whole(reader_state &r, std::uint32_t index, const gro_buffer &received, const buffer_split &split)
{
	const int worker = split.first;
	// TCP segments that a merge could take go whole, in turn behind what the
	// worker has queued: they may be the tail of a host's super-frame that
	// crossed in two GRO buffers, and the worker's merge of the first goes on
	// into them only if they come before it finds nothing more waiting
	// (packed, they would come once it has nothing queued).
	if (is_packed(worker, received.length) && !may_extend_a_merge(received)) {
		std::uint8_t *record = room_for_record(r, worker, received.length, received.segment_size);
		if (record != nullptr)
			memcpy(record, received.data, received.length);
		else
			drop_for_busy_worker(split.count);
		give_back(r, index);
		return;
	}
	hand_buffer(r, worker, index, received);
}

static void hand_shares(reader_state &r, std::uint32_t index, const gro_buffer &received, const buffer_split &split)
{
	std::size_t datagrams[WORKERS_MAX] = {};
	std::size_t bytes[WORKERS_MAX] = {};
	for (std::size_t i = 0; i < split.count; ++i) {
		++datagrams[split.workers[i]];
		bytes[split.workers[i]] += gro_datagram_length(received, i);
	}
	for (int worker = 0; worker < g.worker_count; ++worker) {
		if (datagrams[worker] == 0)
			continue;
		if (is_packed(worker, bytes[worker])) {
			std::uint8_t *record = room_for_record(r, worker, bytes[worker], received.segment_size);
			if (record != nullptr)
				gather(received, split, worker, record);
			else
				drop_for_busy_worker(datagrams[worker]);
			continue;
		}
		if (!has_room(r, worker)) {
			drop_for_busy_worker(datagrams[worker]);
			continue;
		}
		const std::uint32_t copy = take_buffer(r);
		const std::size_t gathered = gather(received, split, worker, tunnel_buffer(copy));
		hand_buffer(r, worker, copy, gro_buffer_of(tunnel_buffer(copy), gathered, received.segment_size));
	}
	give_back(r, index);
}

// Hands one received buffer to the workers of its flows: whole when they
// are all one worker's (a GRO buffer of one flow, the usual case), else a
// copy of each worker's datagrams to each. When the reader had to wait for
// a lone datagram (nothing else was queued: the path is quiet) and its
// worker sleeps, the reader puts the frame onto the interface itself: a ping
// or a request then costs no more thread wake-ups than with one worker. A
// GRO buffer always goes to its worker: it is the start of a burst, and the
// reader must be free to take in the rest.
static void hand_out(reader_state &r, std::uint32_t index, const gro_buffer &received, bool quiet,
	buffer_split &split)
{
	split_by_worker(r, received, split);
	if (split.count == 1 && quiet && r.packing[split.first] < 0 && may_put_for(g.workers[split.first])) {
		put_frames_onto_interface(g.reader_sender, received);
		give_back(r, index);
	} else if (split.one_worker) {
		hand_whole(r, index, received, split);
	} else {
		hand_shares(r, index, received, split);
	}
}

static std::uint32_t monotonic_ms()
{
	timespec now;
	clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
	return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000);
}

static void *tunnel_reader(void *)
{
	reader_state &r = reader;
	static buffer_split split;
	r.free_count = tunnel_buffers_for(g.worker_count);
	for (int i = 0; i < r.free_count; ++i)
		r.free[i] = static_cast<std::uint32_t>(i);
	for (int i = 0; i < WORKERS_MAX; ++i)
		r.packing[i] = -1;
	for (;;) {
		const std::uint32_t index = take_buffer(r);
		// While it borrows packet sockets, it looks at them before every
		// datagram (see serve_until_datagram).
		r.waited = has_lent_sockets() && !serve_until_datagram();
		const gro_buffer received = receive_from_tunnel(tunnel_buffer(index), true, before_reader_waits);
		note_datagram(received, r.waited);
		r.now_ms = monotonic_ms();
		if (note_from_peer(received))
			hand_out(r, index, received, r.waited, split);
		else
			give_back(r, index);
		hand_packed_to_idle(r);
	}
}

// ---------------------------------------------------------------- threads

static void start_thread(pthread_t *handle, void *(*routine)(void *), void *argument, const char *failure,
	const char *name)
{
	if (pthread_create(handle, nullptr, routine, argument) != 0)
		err(failure);
	pthread_setname_np(*handle, name);
}

void start_workers()
{
	for (int i = 0; i < g.worker_count; ++i) {
		worker_state &w = g.workers[i];
		char name[16];
		snprintf(name, sizeof name, "raw%d", i);
		start_thread(&w.raw_thread_handle, raw_thread, &w, "error creating raw thread", name);
		snprintf(name, sizeof name, "udp%d", i);
		start_thread(&w.udp_thread_handle, udp_thread, &w, "error creating udp thread", name);
	}
	if (g.worker_count > 1)
		start_thread(&g.tunnel_reader_handle, tunnel_reader, nullptr, "error creating udp thread", "reader");
	start_thread(&g.stat_thread_handle, stat_thread, nullptr, "error creating stat thread", "stat");
}
