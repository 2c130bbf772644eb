// Shared state of the Orvelin layer-2 tunnel: the one process-wide record,
// the constants, the fatal stop and the functions that one source file calls
// in another. Everything else is file-local; the frame module's own steps
// are declared for the tests in frame_internals.h.
#pragma once

#include <liburing.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr unsigned RING_ENTRIES = 64;  // submission entries per ring
constexpr int SLOT_COUNT = 64;         // slots of the send pool
// A sender onto the interface writes send slots in turn, modulo SLOT_COUNT,
// from the first one again for every GRO buffer (its earlier sends are all
// complete then), and never checks that the kernel is done with the one it
// rewrites: that holds because it lets every earlier send finish before it
// takes a slot once the submission queue is full (take_send_entry), so no
// more sends than RING_ENTRIES are ever in flight.
static_assert(RING_ENTRIES <= static_cast<unsigned>(SLOT_COUNT));
// Slots of the receive pool, each with a receive armed. One: receives that
// wait side by side on one socket are all woken by every frame, and those
// that lose the race are retried and at last handed to io_uring's worker
// threads, where they complete out of order. The socket's receive queue
// holds what arrives while raw_thread is busy.
constexpr int RAW_SLOT_COUNT = 1;
constexpr std::size_t CONTROL_SIZE = 44;  // bytes per receive control buffer

constexpr std::size_t ETH_ADDRS_LEN = 12;  // destination and source address
constexpr std::size_t VLAN_TAG_LEN = 4;    // TPID and TCI

// raw_sock carries a virtio-net header (struct virtio_net_hdr, 10 bytes) in
// front of every frame, both ways: on a receive it tells how the kernel
// would have segmented a super-frame and where a partial checksum lies; on a
// send it asks the same of the kernel for a merged super-frame, or nothing
// (all zero) for a plain frame. The frame module reads and writes it.
constexpr std::size_t VNET_HDR_LEN = 10;

// A receive slot holds the vnet header, the largest frame that the kernel
// hands a packet socket at its default GSO and GRO limits (64 KiB of IP
// packet, its link header and tags), and room for a restored tag.
constexpr std::size_t RAW_SLOT_SIZE = 65536 + 256;
constexpr std::size_t RAW_FRAME_ROOM = RAW_SLOT_SIZE - VNET_HDR_LEN;    // frame and restored tag
constexpr std::size_t RAW_RECEIVE_SIZE = RAW_SLOT_SIZE - VLAN_TAG_LEN;  // vnet header and frame

// The largest payload of one UDP datagram over IPv4 (65,535 less the IPv4
// and UDP headers) and over IPv6 (65,535 less the UDP header: the IPv6
// header is not counted in its payload length). A whole frame above the
// tunnel's is dropped. UDP GSO sends and the segments of a super-frame keep
// to the IPv4 one over either family.
constexpr std::size_t UDP_PAYLOAD_MAX = 65507;
constexpr std::size_t UDP6_PAYLOAD_MAX = 65527;

// A receive from the tunnel takes the largest datagram or a GRO buffer:
// datagrams that UDP GRO merged (at most 64 KiB in all).
constexpr std::size_t TUNNEL_RECEIVE_SIZE = 65536;

// What one receive from the tunnel took in: a lone datagram, or a GRO buffer
// of datagrams of segment_size bytes each but the last, which may be
// shorter. A lone datagram's segment size is its length, so every datagram
// is found the same way (gro_buffer_of makes one from what the kernel
// reports, and nothing else works the rule out). A receive larger than
// TUNNEL_RECEIVE_SIZE keeps its true length and is dropped by whoever
// meets it first (note_from_peer).
struct gro_buffer {
	const std::uint8_t *data;
	std::size_t length;
	std::size_t segment_size;  // at least 1 unless length is 0; never above length
};

// reported is UDP GRO's segment size, 0 where it reported none.
inline gro_buffer gro_buffer_of(const std::uint8_t *data, std::size_t length, std::size_t reported)
{
	return {data, length, reported == 0 || reported > length ? length : reported};
}

// How many datagrams it holds: an empty datagram is one too.
inline std::size_t gro_count(const gro_buffer &b)
{
	return b.length <= b.segment_size ? 1 : (b.length + b.segment_size - 1) / b.segment_size;
}

inline std::size_t gro_datagram_length(const gro_buffer &b, std::size_t index)
{
	const std::size_t at = index * b.segment_size;
	return b.length - at < b.segment_size ? b.length - at : b.segment_size;
}

inline const std::uint8_t *gro_datagram(const gro_buffer &b, std::size_t index)
{
	return b.data + index * b.segment_size;
}

// The datagrams from index on, as a buffer of the same segment size.
inline gro_buffer gro_rest(const gro_buffer &b, std::size_t index)
{
	const std::size_t at = index * b.segment_size;
	const std::size_t rest = b.length - at;
	return {b.data + at, rest, b.segment_size < rest ? b.segment_size : rest};
}

// A send slot holds the vnet header and one frame from the tunnel: a
// datagram, or the segments of one TCP stream merged into one super-frame.
constexpr std::size_t UDP_SLOT_SIZE = RAW_SLOT_SIZE;

constexpr std::size_t IFACE_NAME_MAX = 15;  // IFNAMSIZ less its NUL

constexpr const char *VERSION_TEXT = "Orvelin v1.0";
constexpr const char *DEFAULT_PROGRAM_NAME = "orvelin";

// One pool of slots as parallel arrays; all buffers lie in one block, so a
// completion's user data (a buffer address) alone names its slot.
struct slot_pool {
	int slot_count;
	std::size_t slot_size;   // bytes per slot buffer
	std::uint8_t *buffers;   // slot_count x slot_size
	msghdr *headers;         // slot_count
	iovec *vectors;          // slot_count
	std::uint8_t *controls;  // slot_count x CONTROL_SIZE, receive pools only
};

struct traffic_counters {
	std::atomic<std::int64_t> received_packets;  // from the interface into the tunnel
	std::atomic<std::int64_t> received_bytes;
	std::atomic<std::int64_t> sent_packets;  // from the tunnel onto the interface
	std::atomic<std::int64_t> sent_bytes;
};
static_assert(std::atomic<std::int64_t>::is_always_lock_free);

// What is lost on the way, by cause: relaxed atomic additions by the
// forwarders, and what the kernel's sockets dropped as stat_thread last
// asked them. The status file shows each (status.cpp's table of reasons).
struct drop_counters {
	std::atomic<std::int64_t> oversize;                // larger than a datagram or a receive takes
	std::atomic<std::int64_t> unsegmentable;           // super-frames that cannot be segmented exactly
	std::atomic<std::int64_t> unsupported_offload;     // receives the kernel failed: a frame no vnet header describes
	std::atomic<std::int64_t> interface_receive_full;  // frames the workers' packet sockets had no room for
	std::atomic<std::int64_t> tunnel_receive_full;     // datagrams the tunnel socket had no room for
	std::atomic<std::int64_t> tunnel_send_failed;      // datagrams whose send into the tunnel failed
	std::atomic<std::int64_t> interface_send_failed;   // frames whose send onto the interface failed
	std::atomic<std::int64_t> worker_busy;             // datagrams from the tunnel whose worker could take no more buffers
};

// Whether the interface takes UDP super-frames (GSO_UDP_L4) from a packet
// socket (g.udp_super_frames): not yet known, seen taken, or refused, and
// then datagrams from the tunnel go onto it one by one.
constexpr int UDP_SUPER_FRAMES_UNTRIED = 0;
constexpr int UDP_SUPER_FRAMES_TAKEN = 1;
constexpr int UDP_SUPER_FRAMES_REFUSED = 2;

// What fitting TCP to the tunnel's path did, and what still leaves too
// large for it: relaxed atomic additions.
struct path_counters {
	std::atomic<std::int64_t> clamped_handshakes;  // SYNs and SYN-ACKs whose MSS was lowered
	std::atomic<std::int64_t> resegmented;         // TCP super-frames segmented smaller to fit
	std::atomic<std::int64_t> fragmented;          // frames sent larger than the path carries whole
	std::atomic<std::int64_t> black_holes;         // times full-sized datagrams were found lost without a word
};

// A raw_thread's note of the last full-sized TCP segment of a flow that it
// sent into the tunnel, by flow hash (see watch_for_black_hole): the same
// segment sent again and again, with no other full-sized one of its flow
// between, is one that the path loses.
constexpr std::size_t SEGMENT_WATCH_ENTRIES = 256;
struct segment_watch {
	std::uint32_t flow;
	std::uint32_t sequence;
	int sends;
};

// The peer's state as its datagrams tell it: udp_thread (or the tunnel
// reader) writes it, the status file shows it. A peer that was heard but
// not for PEER_SILENT_AFTER_NS is silent: stat_thread tells when it goes
// silent and when it is heard again.
constexpr int PEER_LINK_UNKNOWN = -1;  // no status byte seen yet
constexpr int PEER_LINK_DOWN = 0;
constexpr int PEER_LINK_UP = 1;
struct peer_state {
	std::atomic<int> link;                    // the last status byte's word on the peer's link
	std::atomic<std::int64_t> last_heard_ns;  // wall clock at the last datagram of any kind; 0 before
	// stat_thread's alone: whether the peer is silent, and the last
	// last_heard_ns it saw with the monotonic time that stands for it.
	bool silent;
	std::int64_t heard_seen_ns;
	std::int64_t heard_at_ns;
};

// The interface's limits as stat_thread last read them: frames from the
// tunnel are merged within these, and keeps a flow's frames to one
// transmit queue where there are several.
struct link_limits {
	std::atomic<std::uint32_t> mtu;
	std::atomic<std::uint32_t> gso_max_size;
	std::atomic<std::uint32_t> gso_max_segs;
	std::atomic<std::uint32_t> tx_queues;
};

// An address of the tunnel's socket, of either family: length is the size
// of the family's record, as bind, connect and sendto are given it.
struct tunnel_address {
	union {
		sockaddr any;
		sockaddr_in v4;
		sockaddr_in6 v6;
	};
	socklen_t length;
};

// Flows are spread over workers: one by default on a single core, at most
// WORKERS_MAX. Each worker has its own packet socket on the interface (all of
// them in one PACKET_FANOUT group whose program hashes flows, so one flow's
// frames always reach the same socket), its own rings and pools, and two
// threads: raw_thread (its socket's frames into the tunnel) and udp_thread
// (its flows' datagrams onto the interface).
constexpr int WORKERS_MAX = 8;

// Buffers that the tunnel reader fills from udp_sock and hands to the
// workers, each a datagram or a GRO buffer, which a worker holds while they
// wait in its queue or are put onto the interface. Every worker may always
// hold TUNNEL_BUFFERS_PER_WORKER of them; beyond that, those that need more
// take from TUNNEL_BUFFERS_SHARED, each while what it has of them is less
// than SHARED_BUFFERS_FACTOR times what is still free there (so one busy
// worker may take most of them, and several share them out). One more is
// the reader's, to receive into or to share out from. A worker that may
// take no more loses its flows' datagrams until it hands one back; the
// others go on. One worker that is behind may take some 30 buffers (and
// small receives are packed, many to a buffer), and the process stays
// within 8 MiB resident with all of them resident from start-up: more would
// hold more of a TCP stream's window (Linux's default largest receive
// window is 6 MiB), at 64 KiB each.
constexpr int TUNNEL_BUFFERS_PER_WORKER = 2;
constexpr int TUNNEL_BUFFERS_SHARED = 36;
constexpr int SHARED_BUFFERS_FACTOR = 4;
constexpr int tunnel_buffers_for(int workers)
{
	return workers * TUNNEL_BUFFERS_PER_WORKER + TUNNEL_BUFFERS_SHARED + 1;
}
constexpr int TUNNEL_BUFFERS_MAX = tunnel_buffers_for(WORKERS_MAX);
// Entries of a handoff queue: more than a worker may hold, so a queue is
// never full.
constexpr std::uint32_t HANDOFF_ENTRIES = 256;
static_assert(HANDOFF_ENTRIES > static_cast<std::uint32_t>(TUNNEL_BUFFERS_PER_WORKER + TUNNEL_BUFFERS_SHARED));
static_assert((HANDOFF_ENTRIES & (HANDOFF_ENTRIES - 1)) == 0);

// One tunnel buffer handed over: its index and what it holds, the
// datagrams of one receive or (packed) records of several (see
// put_packed_frames). A buffer handed back needs its index alone.
struct handoff_entry {
	std::uint32_t buffer;
	bool packed;
	gro_buffer datagrams;  // packed: the records, segment size unused
};

// A queue with one producing and one consuming thread and no lock: the
// producer writes an entry, then publishes it by advancing tail (a release
// store, sequentially consistent where the consumer may sleep on it); the
// consumer reads entries up to tail (acquire) and advances head. An empty
// queue's consumer sleeps on tail (a futex, through std::atomic's wait)
// until the producer advances it.
struct handoff_queue {
	alignas(64) std::atomic<std::uint32_t> tail;
	alignas(64) std::atomic<std::uint32_t> head;
	handoff_entry entries[HANDOFF_ENTRIES];
};

// What puts frames from the tunnel onto the interface: a packet socket, the
// ring that carries its sends alone (never a receive) and the slots they are
// written in. Every worker's udp_thread has one on its worker's socket; the
// tunnel reader has its own on a socket that only sends.
// A merge of TCP segments that frames_to_interface left open (below).
struct merge_state {
	std::uint8_t *out;  // the buffer: vnet header, then the frame so far; nullptr: no merge open
	std::size_t ip;     // where the first segment's headers lie, as in a header_layout
	std::size_t transport;
	std::size_t header_end;
	bool ipv6;
	std::size_t first_payload;  // the first segment's payload, the size of each but the last
	std::size_t length;         // of the frame so far: the first segment's headers and every payload
	std::size_t merged;         // segments
	std::size_t bytes;          // of the datagrams merged
	std::uint8_t last_flags;    // the last segment's TCP flags
	std::size_t last_payload;
};

struct interface_sender {
	int sock;  // -1: none
	io_uring send_ring;
	slot_pool send_pool;
	int in_flight;                 // sends on send_ring that the kernel has not yet completed
	int slot;                      // the send_pool slot written last
	int next_slot;                 // the slot to take next
	int held_slot;                 // the slot of the merge left open when the buffer began; -1: none
	int send_cpu;                  // the CPU its last frames were put onto the interface from (several transmit queues only)
	bool refused_udp_super_frame;  // one of the sends of the buffer being put was refused as such
	merge_state merge;             // a merge left open for the next GRO buffer, in a send_pool slot (a worker's alone)
};

struct worker_state {
	int raw_sock;           // this worker's packet socket on the interface
	io_uring receive_ring;  // its receives, raw_thread's alone
	slot_pool receive_pool;
	interface_sender sender;  // onto raw_sock, udp_thread's alone
	// The udp_thread has put all it was handed onto the interface, its sends
	// are complete (its frames may still wait in a transmit queue), and it
	// sleeps until it is handed more.
	std::atomic<bool> idle;
	// With more than one worker: the tunnel reader's buffers for this
	// worker's flows, and those it is done with, back to the reader.
	handoff_queue to_worker;
	handoff_queue returned;
	pthread_t raw_thread_handle;
	pthread_t udp_thread_handle;
	segment_watch watched[SEGMENT_WATCH_ENTRIES];  // the raw_thread's alone, or the borrower's while lent
	// While the path is quiet, raw_sock's reads (with raw_pool and watched)
	// are lent to the thread that receives from the tunnel, which then serves
	// both directions, and raw_thread sleeps on this: only raw_thread sets it,
	// once no receive of its own is armed; only the borrower clears it, after
	// its last read (see lend_raw_sock).
	std::atomic<bool> raw_lent;
	std::atomic<std::int64_t> busy_ns;  // monotonic time of the last sign of load (see note_load)
};

// The secret of the flow hashes that choose a flow's worker (the tunnel
// reader's and the interface's fanout program), drawn at start-up, so that
// nobody outside can choose which worker a flow gets, nor put many flows on
// one.
struct flow_hash_key {
	std::uint64_t k0;
	std::uint64_t k1;
};

struct driver_state {
	// interface link
	char *iface_name;
	int iface_index;
	sockaddr_ll link_addr;
	int netlink_sock;    // the interface's GSO limits are read through it; -1 without
	bool echo_filtered;  // no packet socket takes in what one of them put onto the interface
	link_limits limits;
	// tunnel link
	int lport;
	int rport;
	tunnel_address local_addr;  // AF_INET or AF_INET6, the family of remote_addr
	tunnel_address remote_addr;
	int udp_sock;
	int watch_sock;  // with ORVELIN_PEER_PORT=learn, the datagrams from other ports (see learn_peer_port); else -1
	// forwarding engine
	int worker_count = 1;
	flow_hash_key flow_key;
	// The tunnel socket's IP and UDP headers in front of every datagram, and
	// the largest payload of one datagram of its family: IPv4's until
	// open_tunnel_link knows the family.
	std::size_t tunnel_overhead = 28;
	std::size_t tunnel_payload_max = UDP_PAYLOAD_MAX;
	worker_state workers[WORKERS_MAX];
	// The tunnel reader's own sends onto the interface, made when the path
	// is quiet (see hand_out), on a packet socket that only sends (sock -1:
	// none).
	interface_sender reader_sender;
	int lent_event = -1;           // eventfd: a raw_thread has lent its socket to the sleeping borrower; -1 without lending
	std::uint8_t *tunnel_buffers;  // TUNNEL_BUFFERS_MAX x TUNNEL_RECEIVE_SIZE, with more than one worker
	std::atomic<int> fragmenting;  // sends in fragments under way (see send_datagram)
	traffic_counters counters;
	drop_counters drops;
	path_counters path;
	// UDP_SUPER_FRAMES_UNTRIED, _TAKEN or _REFUSED, and how many it refused.
	std::atomic<int> udp_super_frames;
	std::atomic<std::int64_t> refused_udp_super_frames;
	std::atomic<std::uint32_t> path_mtu;      // of udp_sock, as stat_thread or a raw_thread last read it
	bool clamp_mss;                           // ORVELIN_CLAMP_MSS is not off
	std::uint32_t path_mtu_fixed;             // ORVELIN_PATH_MTU, or 0: the kernel's, unless a black hole is found
	std::atomic<std::int64_t> black_hole_ns;  // monotonic time a black hole was last found; 0: never
	// operator status
	peer_state peer;
	std::int64_t start_time_ns;
	char *status_path;       // ORVELIN_STATUS_FILE, or none
	char *status_temporary;  // beside it, made anew each time, renamed onto it
	pthread_t tunnel_reader_handle;
	pthread_t stat_thread_handle;
};

extern driver_state g;

// Writes the message and a line end to standard output and ends the process
// at once with status 1.
[[noreturn]] void err(const char *message);

// A heap block of that many bytes, or the process ends with "error
// allocating memory". Only start-up allocates.
void *allocate(std::size_t bytes);

// Whether letter is one of the letters (never the zero byte): how the
// command line and the console look a command up in their tables.
bool is_one_of(char letter, const char *letters);

// start-up and command line
char command_letter(const char *argument);

// links
void open_tunnel_link(int argc, char **argv);
void open_interface_link(const char *name);
void open_worker_sockets();
void read_link_limits();
void read_path_mtu();
// An address of the tunnel socket as the progress lines show it (dotted
// IPv4, or IPv6 with its scope's name), in a buffer that the next call
// reuses: for the main thread at start-up.
const char *address_text(const tunnel_address &address);
// A path that loses full-sized datagrams without a word (no ICMP comes
// back): for BLACK_HOLE_HOLD_NS the path MTU is taken as at most
// BLACK_HOLE_PATH_MTU, the least that IPv6 guarantees, and fragments are
// allowed for what is larger (see read_path_mtu).
constexpr std::uint32_t BLACK_HOLE_PATH_MTU = 1280;
void note_black_hole();
// The tunnel socket at run time, for the forwarders: fragmenting a datagram
// larger than the path MTU at the source allowed or refused, the status
// byte sent to the peer, and the peer's port learned.
void allow_fragments(bool allowed);
void send_status_byte(std::uint8_t status);
void learn_peer_port();

// What fits the tunnel's path: the largest frame that one datagram carries
// unfragmented (the path MTU less the IP and UDP headers; 0 while unknown)
// and at all (in fragments), the IP and UDP headers themselves, and whether
// TCP is fitted to the path (MSS clamped in handshakes both ways,
// super-frames segmented at it).
struct path_fit {
	std::size_t unfragmented_frame_max;
	bool clamp_mss;
	std::size_t fragmented_frame_max = UDP_PAYLOAD_MAX;
	std::size_t datagram_overhead = 0;
};
// What the interface takes whole: segments whose IP packets fit its MTU, and
// a super-frame of at most frame_max bytes (below its GSO size limit) and
// segments_max segments; and whether it takes UDP super-frames
// (GSO_UDP_L4) from a packet socket at all.
struct merge_limits {
	std::size_t mtu;
	std::size_t frame_max;
	std::size_t segments_max;
	bool datagrams = true;
};
// The path and the interface as stat_thread (or a raw_thread) last read
// them; no merge at all where a packet socket could take the kernel's own
// segments of a merged frame back in.
path_fit current_path();
merge_limits current_merge_limits();

// forwarding engine
void init_rings();
// Lending raw_sock while the path is quiet (see the Quiet path in
// docs/design.md): every worker's socket lent at start, the borrower's
// wait for the next datagram that serves the lent sockets meanwhile, what a
// datagram it received tells of the load, and the lent sockets given back.
void lend_raw_sockets();
bool has_lent_sockets();
bool serve_until_datagram();
void note_datagram(const gro_buffer &received, bool waited);
void give_back_raw_sockets();
void arm_receives();
void post_receive(worker_state &w, io_uring_sqe *sqe, int slot);
void post_send(interface_sender &s, io_uring_sqe *sqe, int slot, std::size_t length);
int slot_of(const slot_pool &pool, std::uint64_t user_data);
std::uint8_t link_status_byte(short flags);
void *raw_thread(void *worker);
void *stat_thread(void *);
// The forwarders' steps, each reached on its own by the tests and fuzz
// targets, and by the spreading over workers: the frame that a completed
// receive left in a worker's receive_pool slot sent into the tunnel; UDP
// GRO's segment size read from a received message; the next receive from
// the tunnel (given before_waiting, it first looks without waiting, and
// calls that before it waits); what one receive from the tunnel took in
// noted as word from the peer (false: dropped, too large), put onto the
// interface, or both in turn; the next completion of a ring.
void forward_frame(worker_state &w, int slot, std::size_t received);
std::size_t gro_segment_size(msghdr *message);
gro_buffer receive_from_tunnel(std::uint8_t *buffer, bool look_first, void (*before_waiting)());
void wait_for_earlier_sends(interface_sender &s);
// On an interface of several transmit queues: whether there are several,
// whether frames of a sender's socket still wait in a queue or its driver,
// whether frames that the calling thread puts onto the interface now would
// go into the same queue as its earlier ones or those have left, and a wait
// until they have (see keep_to_one_queue).
bool has_several_queues();
bool has_queued_frames(const interface_sender &s);
bool follows_earlier_frames(const interface_sender &s);
void wait_until_frames_left(const interface_sender &s);
bool note_from_peer(const gro_buffer &received);
void put_frames_onto_interface(interface_sender &s, const gro_buffer &datagrams);
void forward_datagrams(interface_sender &s, const gro_buffer &received);
// Puts the merge that the sender's last GRO buffer left open, if any: before
// its thread waits for more.
void put_open_merge(interface_sender &s);
io_uring_cqe *wait_completion(io_uring *ring, const char *failure);

// spreading over workers
int workers_wanted(const char *setting, int cores);
void choose_flow_key();
void init_tunnel_buffers();
void start_workers();

// The frame module: what is done to a frame on its way, one entry point per
// direction and the flow a frame belongs to. Neither entry point counts:
// each returns what it did besides handing frames on (frame_outcome flags,
// several at once), and the forwarders count that.
enum frame_outcome : unsigned {
	FRAME_OVERSIZE = 1u << 0,       // dropped: larger than a datagram or a receive takes
	FRAME_UNSEGMENTABLE = 1u << 1,  // dropped: a super-frame that cannot be segmented exactly
	FRAME_MSS_CLAMPED = 1u << 2,    // a handshake's MSS lowered to fit the path
	FRAME_RESEGMENTED = 1u << 3,    // a TCP super-frame segmented smaller to fit the path
	FRAME_FRAGMENTED = 1u << 4,     // sent larger than the path carries whole
};

// To the tunnel: the frame that a receive of received bytes left in a
// receive_pool slot (the vnet header, then the frame, with room behind it
// for a restored tag) and the aux data in control become datagrams, handed
// to send one send at a time: a lone datagram, or a batch of segments for
// one send with UDP segmentation offload, each datagram two iovecs (headers
// and payload; a whole frame and an empty one).
struct tunnel_send {
	iovec *vectors;  // two per datagram
	std::size_t datagrams;
	std::size_t segment_length;  // of each datagram but the last
};
using tunnel_sender = void (*)(const tunnel_send &send);
unsigned frame_to_tunnel(std::uint8_t *slot, std::size_t received, const std::uint8_t *control,
	const path_fit &path, tunnel_sender send);

// To the interface: the datagrams of one receive from the tunnel become
// frames. Each is written, vnet header first, into a buffer of
// UDP_SLOT_SIZE bytes that take_buffer gives, and handed to put with the
// frame's length (behind the vnet header), how many datagrams, of how many
// bytes, it holds, and its outcome flags. Merging stays within limits.
struct interface_output {
	std::uint8_t *(*take_buffer)(void *context);
	void (*put)(void *context, std::size_t length, std::size_t datagrams, std::size_t bytes, unsigned outcome);
	void *context;
};
//
// A merge of TCP segments that reaches the buffer's end and could take more
// is left open in *open (when open is not null): the frame so far stays in
// the buffer that take_buffer gave for it, unput, and the next call goes on
// with it where the next buffer continues the same stream, so that a host's
// super-frame that crossed in two GRO buffers becomes one frame again. It
// is put before anything else of that next buffer, or by close_merge, once
// nothing more is waiting.
void frames_to_interface(const gro_buffer &datagrams, const merge_limits &limits, const path_fit &path,
	const interface_output &output, merge_state *open);
void close_merge(merge_state *open, const interface_output &output);
// Whether the first datagram is a TCP segment that a merge could take (its
// headers alone, not its checksum): the tunnel reader hands such a receive
// whole, never packed, so that it comes in turn to a merge left open.
bool may_extend_a_merge(const gro_buffer &datagrams);
// Whether a frame so written (its vnet header first) is a UDP super-frame.
bool is_udp_super_frame(const std::uint8_t *out);

// Which flow a frame belongs to, for spreading flows over workers. Its
// identity, written to id (at most FLOW_ID_MAX bytes; the length is the
// result, 0 for a frame too short to have one), is the same for both
// directions (the lower endpoint first) and under any VLAN tags: a TCP
// segment's addresses and ports; any other IP packet's addresses alone,
// since a fragment has no ports (and over IPv6 not even the protocol, its
// next header being the fragment header's), and a flow's fragments must go
// where its whole datagrams go to stay in order, as many NICs spread UDP by
// its addresses alone; other frames' link addresses. Its hash is keyed
// (g.flow_key, in the forwarders); frame_flow_hash is both in one (0 for
// no identity).
constexpr std::size_t FLOW_ID_MAX = 1 + 2 * (16 + 2);
std::size_t frame_flow_id(const std::uint8_t *frame, std::size_t length, std::uint8_t *id);
std::uint32_t flow_id_hash(const flow_hash_key &key, const std::uint8_t *id, std::size_t length);
std::uint32_t frame_flow_hash(const flow_hash_key &key, const std::uint8_t *frame, std::size_t length);
// A TCP segment with payload: its flow's hash and its sequence number (as
// on the wire), to tell a segment sent again from the next one. False for
// any other frame.
bool tcp_segment_identity(const flow_hash_key &key, const std::uint8_t *frame, std::size_t length,
	std::uint32_t *flow, std::uint32_t *sequence);

// status file: report_status is stat_thread's once a second (the peer
// watched, the sockets' drops collected, the file written).
std::int64_t wall_clock_ns();
// The monotonic clock in nanoseconds: how the forwarders, the links and the
// status file time what they wait for and what they hold.
std::int64_t monotonic_ns();
void open_status_file();
void report_status(bool local_up);

// console: tell_operator writes a line of another thread than the
// console's, between the console's answers.
void reset_counters();
void console_word(const char *word);
void tell_operator(const char *line);
[[noreturn]] void console_loop();
