// Spreading the flows over workers: how many there are, and with more than
// one, the tunnel reader. Every datagram from the peer arrives on the one
// tunnel socket, so one thread receives them all (a GRO buffer in one call)
// and hands each worker's udp_thread the datagrams of its flows, which that
// thread merges and puts onto the interface: the costly part, since a send
// onto the interface runs the receiving host's stack. A flow's datagrams
// always go to the same worker, so its frames stay in order. Buffers go to
// the workers and back through single-producer, single-consumer queues; no
// lock anywhere.
#include "orvelin.h"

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

void init_tunnel_buffers()
{
	if (g.worker_count > 1)
		g.tunnel_buffers = static_cast<std::uint8_t *>(
			allocate(static_cast<std::size_t>(tunnel_buffers_for(g.worker_count)) * TUNNEL_RECEIVE_SIZE));
}

// ---------------------------------------------------------------- queues

// The producer's tail store and the consumer's sleep are ordered both ways
// (sequentially consistent), so that a consumer never sleeps through an
// entry: notify_one then sees the consumer waiting, or the consumer sees
// the new tail before it sleeps.
static void push(handoff_queue &queue, handoff_entry entry)
{
	const std::uint32_t tail = queue.tail.load(std::memory_order_relaxed);
	queue.entries[tail % HANDOFF_ENTRIES] = entry;
	queue.tail.store(tail + 1, std::memory_order_seq_cst);
	queue.tail.notify_one();
}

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

// ---------------------------------------------------------------- workers

// A worker's udp_thread with more than one worker: it puts what the reader
// hands it onto the interface, and hands each buffer back. With nothing
// handed, it lets its sends finish and says it is idle before it sleeps, and
// says it is no longer idle before it takes the next entry: while it is idle
// with nothing queued, the reader may put its flows' frames onto the
// interface itself (see hand_out).
void put_handed_frames(worker_state &w)
{
	for (;;) {
		handoff_entry entry;
		if (!pop(w.to_worker, &entry)) {
			wait_for_earlier_sends(w);
			w.idle.store(true, std::memory_order_seq_cst);
			wait_for_entries(w.to_worker);
			w.idle.store(false, std::memory_order_seq_cst);
			continue;
		}
		put_frames_onto_interface(w, tunnel_buffer(entry.buffer), entry.length, entry.segment_size);
		push(w.returned, {entry.buffer, 0, 0});
		g.buffers_returned.fetch_add(1, std::memory_order_seq_cst);
		g.buffers_returned.notify_one();
	}
}

// ---------------------------------------------------------------- the reader

// The buffers that the reader may fill: never handed out, or handed back.
struct free_buffers {
	std::uint32_t indices[TUNNEL_BUFFERS_MAX];
	int count;
};

static bool collect_returned(free_buffers &free)
{
	const int before = free.count;
	for (int i = 0; i < g.worker_count; ++i) {
		handoff_entry entry;
		while (pop(g.workers[i].returned, &entry))
			free.indices[free.count++] = entry.buffer;
	}
	return free.count > before;
}

// A free buffer, waited for when the workers hold them all: the tunnel
// socket's receive queue takes up what arrives meanwhile.
static std::uint32_t take_buffer(free_buffers &free)
{
	while (free.count == 0) {
		const std::uint32_t seen = g.buffers_returned.load(std::memory_order_seq_cst);
		if (!collect_returned(free))
			g.buffers_returned.wait(seen, std::memory_order_seq_cst);
	}
	return free.indices[--free.count];
}

// Which worker each flow goes to, by the low bits of its hash: 0 for a flow
// not seen yet, else the worker's index plus one. An entry, once set, never
// changes, so a flow's datagrams always go to the same worker; two flows
// whose hashes share the bits share the worker. The reader alone uses it.
constexpr std::size_t FLOW_TABLE_SIZE = 1 << 16;

struct flow_table {
	std::uint8_t workers[FLOW_TABLE_SIZE];
	int next;  // where the search for the least busy worker starts
};

static int queue_depth(const handoff_queue &queue)
{
	return static_cast<int>(
		queue.tail.load(std::memory_order_relaxed) - queue.head.load(std::memory_order_relaxed));
}

// A new flow goes to the worker with the fewest buffers queued, the search
// starting one further each time: flows that begin together (a tool's
// parallel streams) spread evenly instead of where their hashes fall.
static int least_busy_worker(flow_table &flows)
{
	int best = flows.next;
	for (int k = 1; k < g.worker_count; ++k) {
		const int candidate = (flows.next + k) % g.worker_count;
		if (queue_depth(g.workers[candidate].to_worker) < queue_depth(g.workers[best].to_worker))
			best = candidate;
	}
	flows.next = (flows.next + 1) % g.worker_count;
	return best;
}

static int worker_of(const std::uint8_t *datagram, std::size_t length, flow_table &flows)
{
	const std::size_t index = frame_flow_hash(datagram, length) % FLOW_TABLE_SIZE;
	if (flows.workers[index] == 0)
		flows.workers[index] = static_cast<std::uint8_t>(least_busy_worker(flows) + 1);
	return flows.workers[index] - 1;
}

// The datagrams of one buffer by worker, each of segment_size bytes but
// the last (segment_size 0 or not below length: one datagram).
struct buffer_split {
	std::size_t segment_size;
	std::size_t count;
	std::uint8_t workers[TUNNEL_RECEIVE_SIZE];  // of each datagram; a datagram takes at least a byte
	int first;
	bool one_worker;
};

static void split_by_worker(const std::uint8_t *buffer, std::size_t length, std::size_t segment_size,
	buffer_split &split, flow_table &flows)
{
	const std::size_t step = segment_size == 0 || segment_size >= length ? length : segment_size;
	split.segment_size = segment_size;
	split.count = 0;
	split.one_worker = true;
	// An empty datagram is one datagram too.
	std::size_t offset = 0;
	do {
		const std::size_t datagram = length - offset < step ? length - offset : step;
		const int worker = worker_of(buffer + offset, datagram, flows);
		if (split.count == 0)
			split.first = worker;
		split.one_worker = split.one_worker && worker == split.first;
		split.workers[split.count++] = static_cast<std::uint8_t>(worker);
		offset += step;
	} while (offset < length);
}

// Copies the datagrams of one worker out of a shared buffer into a buffer of
// its own, in their order; all but the last of the buffer keep their length,
// so the copy is a GRO buffer of the same segment size.
static std::uint32_t gather(const std::uint8_t *buffer, std::size_t length, const buffer_split &split, int worker,
	free_buffers &free, std::size_t *gathered)
{
	const std::uint32_t index = take_buffer(free);
	std::uint8_t *copy = tunnel_buffer(index);
	const std::size_t step = split.segment_size;
	*gathered = 0;
	for (std::size_t i = 0; i < split.count; ++i) {
		if (split.workers[i] != worker)
			continue;
		const std::size_t offset = i * step;
		const std::size_t datagram = length - offset < step ? length - offset : step;
		memcpy(copy + *gathered, buffer + offset, datagram);
		*gathered += datagram;
	}
	return index;
}

// Whether the reader may put a worker's flows' frames onto the interface
// itself: it has a socket for it, and the worker has put all it was handed
// onto the interface, its sends complete. Only the reader hands the worker
// anything, so it stays so until the reader hands it more.
static bool may_put_for(const worker_state &w)
{
	return g.reader_sends.raw_sock >= 0 && is_empty(w.to_worker) && w.idle.load(std::memory_order_seq_cst);
}

// The reader's own sends must be complete before it hands a worker anything,
// so that the worker's frames of a flow never pass the reader's.
static void hand_to(worker_state &w, handoff_entry entry)
{
	wait_for_earlier_sends(g.reader_sends);
	push(w.to_worker, entry);
}

// Hands one received buffer to the workers of its flows: whole when they
// are all one worker's (a GRO buffer of one flow, the usual case), else a
// copy of each worker's datagrams to each. When the reader had to wait for
// a lone datagram (nothing else was queued: the path is quiet) and its
// worker sleeps, the reader puts the frame onto the interface itself: a ping
// or a request then costs no more thread wake-ups than with one worker. A
// GRO buffer always goes to its worker: it is the start of a burst, and the
// reader must be free to take in the rest.
static void hand_out(std::uint32_t index, std::size_t length, std::size_t segment_size, bool quiet,
	free_buffers &free, buffer_split &split, flow_table &flows)
{
	const std::uint8_t *buffer = tunnel_buffer(index);
	split_by_worker(buffer, length, segment_size, split, flows);
	if (split.count == 1 && quiet && may_put_for(g.workers[split.first])) {
		put_frames_onto_interface(g.reader_sends, buffer, length, segment_size);
		free.indices[free.count++] = index;
		return;
	}
	if (split.one_worker) {
		hand_to(g.workers[split.first],
			{index, static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(segment_size)});
		return;
	}
	bool has_datagrams[WORKERS_MAX] = {};
	for (std::size_t i = 0; i < split.count; ++i)
		has_datagrams[split.workers[i]] = true;
	for (int worker = 0; worker < g.worker_count; ++worker) {
		if (!has_datagrams[worker])
			continue;
		std::size_t gathered;
		const std::uint32_t copy = gather(buffer, length, split, worker, free, &gathered);
		hand_to(g.workers[worker],
			{copy, static_cast<std::uint32_t>(gathered), static_cast<std::uint32_t>(segment_size)});
	}
	free.indices[free.count++] = index;
}

static void *tunnel_reader(void *)
{
	free_buffers free;
	free.count = tunnel_buffers_for(g.worker_count);
	for (int i = 0; i < free.count; ++i)
		free.indices[i] = static_cast<std::uint32_t>(i);
	// The reader's alone; too large for its stack.
	static buffer_split split;
	static flow_table flows;
	for (;;) {
		const std::uint32_t index = take_buffer(free);
		std::size_t segment_size;
		bool waited;
		const std::size_t received = receive_from_tunnel(tunnel_buffer(index), &segment_size, &waited);
		if (note_from_peer(tunnel_buffer(index), received, segment_size))
			hand_out(index, received, segment_size, waited, free, split, flows);
		else
			free.indices[free.count++] = index;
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
