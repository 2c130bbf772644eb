// Shared state of the Orvelin layer-2 tunnel: the one process-wide record,
// the constants, the fatal stop and the functions that one source file calls
// in another (or that the unit tests call). Everything else is file-local.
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
// Slots of the receive pool, each with a receive armed. One: receives that
// wait side by side on one socket are all woken by every frame, and those
// that lose the race are retried and at last handed to io_uring's worker
// threads, where they complete out of order. The socket's receive queue
// holds what arrives while raw_thread is busy.
constexpr int RAW_SLOT_COUNT = 1;
constexpr std::size_t CONTROL_SIZE = 44;  // bytes per receive control buffer

constexpr std::size_t ETH_ADDRS_LEN = 12;  // destination and source address
constexpr std::size_t VLAN_TAG_LEN = 4;    // TPID and TCI

// raw_sock carries a virtio-net header in front of every frame, both ways:
// on a receive it tells how the kernel would have segmented a super-frame
// and where a partial checksum lies; on a send it is all zero (a plain
// frame). The layout and values are the kernel's struct virtio_net_hdr in
// the host's byte order, which <linux/virtio_net.h> declares in a form that
// C++ cannot read (a field named class) and, in Debian 12, without UDP_L4.
struct vnet_header {
	std::uint8_t flags;
	std::uint8_t gso_type;
	std::uint16_t hdr_len;
	std::uint16_t gso_size;
	std::uint16_t csum_start;
	std::uint16_t csum_offset;
};
constexpr std::size_t VNET_HDR_LEN = sizeof(vnet_header);
static_assert(VNET_HDR_LEN == 10);
constexpr std::uint8_t VNET_F_NEEDS_CSUM = 1;
constexpr std::uint8_t VNET_GSO_NONE = 0;
constexpr std::uint8_t VNET_GSO_TCPV4 = 1;
constexpr std::uint8_t VNET_GSO_TCPV6 = 4;
constexpr std::uint8_t VNET_GSO_UDP_L4 = 5;
constexpr std::uint8_t VNET_GSO_ECN = 0x80;  // TCP with ECN: CWR may be set

// A receive slot holds the vnet header, the largest frame that the kernel
// hands a packet socket at its default GSO and GRO limits (64 KiB of IP
// packet, its link header and tags), and room for a restored tag.
constexpr std::size_t RAW_SLOT_SIZE = 65536 + 256;
constexpr std::size_t RAW_FRAME_ROOM = RAW_SLOT_SIZE - VNET_HDR_LEN;    // frame and restored tag
constexpr std::size_t RAW_RECEIVE_SIZE = RAW_SLOT_SIZE - VLAN_TAG_LEN;  // vnet header and frame

// The largest payload of one IPv4 UDP datagram: a whole frame above it
// cannot be sent and is dropped.
constexpr std::size_t UDP_PAYLOAD_MAX = 65507;

// udp_thread receives into a buffer that holds the largest datagram or a
// train of datagrams that UDP GRO merged (at most 64 KiB in all).
constexpr std::size_t TUNNEL_RECEIVE_SIZE = 65536;

// A send slot holds the vnet header and one frame from the tunnel: a
// datagram, or the segments of one TCP stream merged into one super-frame.
constexpr std::size_t UDP_SLOT_SIZE = RAW_SLOT_SIZE;

// The most datagrams that one send with UDP segmentation offload carries
// (the kernel's limit, 64 before Linux 6.8); the UDP payload limit applies
// to their sum too.
constexpr std::size_t TRAIN_SEGMENTS_MAX = 64;

constexpr std::size_t IFACE_NAME_MAX = 15;  // IFNAMSIZ less its NUL

constexpr const char *VERSION_TEXT = "Orvelin v1.0";
constexpr const char *DEFAULT_PROGRAM_NAME = "orvelin";

// Where the kernel puts the packet aux data in a receive's control buffer on
// x86-64: a cmsghdr (16 bytes) and then a tpacket_auxdata (20 bytes).
constexpr std::size_t CMSG_LEVEL_OFFSET = offsetof(cmsghdr, cmsg_level);
constexpr std::size_t CMSG_TYPE_OFFSET = offsetof(cmsghdr, cmsg_type);
constexpr std::size_t AUX_OFFSET = CMSG_LEN(0);
constexpr std::size_t AUX_STATUS_OFFSET = AUX_OFFSET + offsetof(tpacket_auxdata, tp_status);
constexpr std::size_t AUX_TCI_OFFSET = AUX_OFFSET + offsetof(tpacket_auxdata, tp_vlan_tci);
constexpr std::size_t AUX_TPID_OFFSET = AUX_OFFSET + offsetof(tpacket_auxdata, tp_vlan_tpid);
static_assert(CMSG_LEVEL_OFFSET == 8 && CMSG_TYPE_OFFSET == 12);
static_assert(AUX_STATUS_OFFSET == 16 && AUX_TCI_OFFSET == 32 && AUX_TPID_OFFSET == 34);
static_assert(CMSG_LEN(sizeof(tpacket_auxdata)) <= CONTROL_SIZE);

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

// What the forwarders drop, by cause: relaxed atomic additions, read by none
// but the tests yet.
struct drop_counters {
	std::atomic<std::int64_t> oversize;             // larger than a datagram or a receive takes
	std::atomic<std::int64_t> unsegmentable;        // super-frames that cannot be segmented exactly
	std::atomic<std::int64_t> unsupported_offload;  // receives the kernel failed: a frame no vnet header describes
};

// What the interface takes whole, as stat_thread last read it: udp_thread
// merges frames from the tunnel within these (merge_limits).
struct link_limits {
	std::atomic<std::uint32_t> mtu;
	std::atomic<std::uint32_t> gso_max_size;
	std::atomic<std::uint32_t> gso_max_segs;
};

struct driver_state {
	// interface link
	char *iface_name;
	int iface_index;
	sockaddr_ll link_addr;
	int raw_sock;
	int netlink_sock;    // the interface's GSO limits are read through it; -1 without
	bool echo_filtered;  // raw_sock never takes in what it put onto the interface
	link_limits limits;
	// tunnel link
	int lport;
	int rport;
	sockaddr_in local_addr;
	sockaddr_in remote_addr;
	int udp_sock;
	// forwarding engine
	io_uring raw_ring;
	io_uring udp_ring;
	slot_pool raw_pool;
	slot_pool udp_pool;
	traffic_counters counters;
	drop_counters drops;
	pthread_t raw_thread_handle;
	pthread_t udp_thread_handle;
	pthread_t stat_thread_handle;
};

extern driver_state g;

// Writes the message and a line end to standard output and ends the process
// at once with status 1.
[[noreturn]] void err(const char *message);

// A heap block of that many bytes, or the process ends with "error
// allocating memory". Only start-up allocates.
void *allocate(std::size_t bytes);

// start-up and command line
char command_letter(const char *argument);

// links
int read_port(const char *text);
void open_tunnel_link(int argc, char **argv);
void open_interface_link(const char *name);
void read_link_limits();

// forwarding engine
void init_rings();
void arm_receives();
void post_receive(io_uring_sqe *sqe, int slot);
void post_send(io_uring_sqe *sqe, int slot, std::size_t length);
int slot_of(const slot_pool &pool, std::uint64_t user_data);
std::size_t restore_tag(std::uint8_t *frame, std::size_t length, std::size_t capacity,
	const std::uint8_t *control);
std::uint8_t link_status_byte(short flags);
void *raw_thread(void *);
void *udp_thread(void *);
void *stat_thread(void *);
// The forwarders' steps, reached one by one by the tests and fuzz targets:
// the frame a completed receive left in a raw_pool slot sent into the
// tunnel; UDP GRO's segment size read from a received message; what one
// receive from the tunnel took in put onto the interface; the next
// completion of a ring.
void forward_frame(int slot, std::size_t received);
std::size_t gro_segment_size(msghdr *message);
void put_onto_interface(const std::uint8_t *train, std::size_t received, std::size_t segment_size, int *in_flight,
	int *slot);
io_uring_cqe *wait_completion(io_uring *ring, const char *failure);

// offloads: what a NIC would have done to a frame before the wire
void complete_checksum(std::uint8_t *frame, std::size_t length);
// Finishes the checksum that a vnet header describes: the ones' complement
// sum from start to the frame's end, stored at start + offset. False, and
// the frame untouched, when the two do not lie within the frame or name
// SCTP's CRC.
bool complete_partial_checksum(std::uint8_t *frame, std::size_t length, std::size_t start, std::size_t offset);

// How a super-frame splits into wire-sized segments, each the frame's
// headers (link, tags, IP, TCP or UDP) followed by its share of the payload.
struct segment_plan {
	std::size_t ip_offset;
	std::size_t transport_offset;
	std::size_t header_length;    // up to the end of the TCP or UDP header
	std::size_t payload_length;   // bytes after the headers, up to the IP packet's end
	std::size_t segment_payload;  // payload bytes per segment but the last
	std::size_t count;            // segments
	std::uint8_t protocol;        // IPPROTO_TCP or IPPROTO_UDP
	bool ipv6;
	// An encapsulated frame: the outer IP header and what follows it (the
	// UDP or GRE header, or the inner IP header for IP in IP).
	bool tunnel;
	bool outer_ipv6;
	bool outer_checksum;          // the outer UDP or GRE checksum is filled in per segment
	std::uint8_t outer_protocol;  // IPPROTO_UDP, IPPROTO_GRE, IPPROTO_IPIP or IPPROTO_IPV6
	std::size_t outer_ip;
	std::size_t outer_next;
};

// The most header bytes that a segment carries: link header and tags, an
// IPv6 header with extension headers and the longest TCP header, or for an
// encapsulated frame its outer headers, a tunnel header and inner link
// header, and inner IP and TCP headers.
constexpr std::size_t SEGMENT_HEADERS_MAX = 256;

bool plan_segments(const std::uint8_t *frame, std::size_t length, const vnet_header &vnet,
	segment_plan *plan);
std::size_t write_segment_headers(const std::uint8_t *frame, const segment_plan &plan, std::size_t index,
	std::uint8_t *headers);

// The segments that one send with UDP segmentation offload carries: equal
// in length but for the last, back to back, as pieces of headers and
// payload (two per segment).
struct segment_train {
	std::size_t first;           // index of its first segment
	std::size_t count;           // segments in it
	std::size_t segment_length;  // of each segment but the last
	std::size_t bytes;           // in all
};
segment_train next_train(const segment_plan &plan, std::size_t first);
void lay_out_train(const std::uint8_t *frame, const segment_plan &plan, const segment_train &train,
	std::uint8_t (*headers)[SEGMENT_HEADERS_MAX], iovec *pieces);

// What the interface takes whole: segments whose IP packets fit its MTU, and
// a super-frame of at most frame_max bytes (below its GSO size limit) and
// segments_max segments.
struct merge_limits {
	std::size_t mtu;
	std::size_t frame_max;
	std::size_t segments_max;
};

// Merges the frames at data, back to back with the given lengths, from the
// first on, as far as they are in-order TCP segments of one stream that the
// receiving stack could have merged itself (GRO's rules) and the limits
// allow, into one super-frame at out: a vnet header that lets the kernel or
// the NIC segment it again, then the first segment's headers and all the
// payload. Returns how many frames it merged; below 2 nothing is written.
std::size_t merge_segments(const std::uint8_t *data, const std::size_t *lengths, std::size_t count,
	const merge_limits &limits, std::uint8_t *out, std::size_t *out_length);

// The lengths of the datagrams in a received train of length bytes that UDP
// GRO merged from datagrams of segment_size (0: one datagram); the last may
// be shorter. Returns how many, at most max.
std::size_t split_train(std::size_t length, std::size_t segment_size, std::size_t *pieces, std::size_t max);

// console
void reset_counters();
void console_word(const char *word);
[[noreturn]] void console_loop();
