// complete_checksum: frames as a local sender leaves them with checksum
// offload on (the TCP or UDP checksum field holds the folded pseudo-header
// sum), and what comes out. The expected checksums are computed here from
// scratch, the textbook way: the pseudo-header plus the segment with its
// checksum field zeroed, in 16-bit big-endian words.
#include "frame_internals.h"
#include "t_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace {

const bytes V4_SRC = {198, 18, 1, 1};
const bytes V4_DST = {198, 18, 2, 2};
const bytes V6_SRC = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
const bytes V6_DST = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
const bytes V6_HOME = {0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x09};

enum class extension {
	none,
	hop_by_hop,
	hop_and_destination,
	routing
};

struct frame_shape {
	const char *name;
	int ip_version;
	unsigned protocol;
	std::vector<unsigned> tags;  // TPIDs, outermost first
	std::size_t payload;         // bytes after the TCP or UDP header
	extension extensions = extension::none;
	std::size_t padding = 0;  // bytes after the IP packet
	bool ipv4_options = false;
	bool zero_sum = false;  // payload chosen so that the checksum comes out 0
};

void PrintTo(const frame_shape &shape, std::ostream *out)
{
	*out << shape.name;
}

// A frame with a partial checksum, as a local sender hands it over, and
// where its checksum field lies and what it must hold once completed.
struct built_frame {
	bytes frame;
	std::size_t field;
	unsigned expected;
};

bytes t_transport(unsigned protocol, std::size_t payload)
{
	bytes segment;
	t_put16(segment, 40000);
	t_put16(segment, protocol == IPPROTO_TCP ? 80 : 53);
	if (protocol == IPPROTO_TCP) {
		t_append(segment, {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x50, 0x18});
		t_put16(segment, 502);
		t_put16(segment, 0);  // checksum
		t_put16(segment, 0);  // urgent pointer
	} else {
		t_put16(segment, static_cast<unsigned>(8 + payload));
		t_put16(segment, 0);
	}
	for (std::size_t i = 0; i < payload; ++i)
		segment.push_back(static_cast<std::uint8_t>(i * 37 + 11));
	return segment;
}

// Sets the last two payload bytes so that pseudo-header and segment sum to
// ones' complement zero: the complement, the checksum, is then 0.
void t_force_zero_sum(bytes &segment, std::uint32_t pseudo)
{
	segment[segment.size() - 2] = 0;
	segment[segment.size() - 1] = 0;
	const unsigned partial = t_fold(t_sum(segment, pseudo));
	const unsigned word = 0xffff - partial;
	segment[segment.size() - 2] = static_cast<std::uint8_t>(word >> 8);
	segment[segment.size() - 1] = static_cast<std::uint8_t>(word);
}

built_frame t_build(const frame_shape &shape)
{
	const bool v4 = shape.ip_version == 4;
	bytes frame = {0x02, 0, 0x5e, 0x10, 0, 0x01, 0x02, 0, 0x5e, 0x10, 0, 0x02};
	for (unsigned tpid : shape.tags) {
		t_put16(frame, tpid);
		t_put16(frame, 0x2064);  // priority 1, VLAN 100
	}
	t_put16(frame, v4 ? ETH_P_IP : ETH_P_IPV6);

	bytes segment = t_transport(shape.protocol, shape.payload);
	const bytes &source = v4 ? V4_SRC : (shape.extensions == extension::hop_and_destination ? V6_HOME : V6_SRC);
	const bytes &destination = v4 ? V4_DST : (shape.extensions == extension::routing ? V6_HOME : V6_DST);
	const std::uint32_t pseudo = t_sum(t_pseudo_header(source, destination, shape.protocol, segment.size()));
	if (shape.zero_sum)
		t_force_zero_sum(segment, pseudo);

	bytes extensions;
	unsigned first_next = shape.protocol;
	if (shape.extensions == extension::hop_by_hop || shape.extensions == extension::hop_and_destination) {
		// hop-by-hop: router alert, then 4 bytes of PadN
		const unsigned next = shape.extensions == extension::hop_by_hop ? shape.protocol : unsigned{IPPROTO_DSTOPTS};
		t_append(extensions, {static_cast<std::uint8_t>(next), 0, 0x05, 0x02, 0, 0, 0x01, 0x00});
		first_next = IPPROTO_HOPOPTS;
	}
	if (shape.extensions == extension::hop_and_destination) {
		// destination options with a home address option (24 bytes): the
		// pseudo-header then carries the home address as its source
		t_append(extensions, {static_cast<std::uint8_t>(shape.protocol), 2, 0x01, 0x02, 0, 0, 0xc9, 0x10});
		t_append(extensions, V6_HOME);
	}
	if (shape.extensions == extension::routing) {
		// type 2 routing header (24 bytes): the pseudo-header carries its
		// address, the final destination, not the IPv6 destination
		t_append(extensions, {static_cast<std::uint8_t>(shape.protocol), 2, 2, 1, 0, 0, 0, 0});
		t_append(extensions, V6_HOME);
		first_next = IPPROTO_ROUTING;
	}

	bytes ip;
	if (v4) {
		const std::size_t header_length = shape.ipv4_options ? 24 : 20;
		ip = {static_cast<std::uint8_t>(0x40 | header_length / 4), 0};
		t_put16(ip, static_cast<unsigned>(header_length + segment.size()));
		t_append(ip, {0x1c, 0x46, 0x40, 0x00, 64, static_cast<std::uint8_t>(shape.protocol), 0, 0});
		t_append(ip, source);
		t_append(ip, destination);
		if (shape.ipv4_options)
			t_append(ip, {0x01, 0x01, 0x01, 0x00});  // NOP NOP NOP EOL
		const unsigned header_checksum = ~t_fold(t_sum(ip)) & 0xffff;
		ip[10] = static_cast<std::uint8_t>(header_checksum >> 8);
		ip[11] = static_cast<std::uint8_t>(header_checksum);
	} else {
		ip = {0x60, 0, 0, 0};
		t_put16(ip, static_cast<unsigned>(extensions.size() + segment.size()));
		ip.push_back(static_cast<std::uint8_t>(first_next));
		ip.push_back(64);
		t_append(ip, V6_SRC);
		t_append(ip, V6_DST);
		t_append(ip, extensions);
	}

	built_frame built;
	built.expected = t_transport_checksum(source, destination, shape.protocol, segment);
	built.field = frame.size() + ip.size() + (shape.protocol == IPPROTO_TCP ? 16 : 6);
	// What offload leaves in the field: the folded pseudo-header sum.
	const unsigned partial = t_fold(pseudo);
	segment[built.field - frame.size() - ip.size()] = static_cast<std::uint8_t>(partial >> 8);
	segment[built.field - frame.size() - ip.size() + 1] = static_cast<std::uint8_t>(partial);
	t_append(frame, ip);
	t_append(frame, segment);
	frame.insert(frame.end(), shape.padding, 0xa5);
	built.frame = frame;
	return built;
}

const std::vector<unsigned> UNTAGGED = {};
const std::vector<unsigned> ONE_TAG = {ETH_P_8021Q};
const std::vector<unsigned> TWO_TAGS = {ETH_P_8021AD, ETH_P_8021Q};

const frame_shape COMPLETED[] = {
	{"ipv4_tcp", 4, IPPROTO_TCP, UNTAGGED, 1000},
	{"ipv4_tcp_odd_length", 4, IPPROTO_TCP, UNTAGGED, 1001},
	{"ipv4_tcp_options", 4, IPPROTO_TCP, UNTAGGED, 33, extension::none, 0, true},
	{"ipv4_tcp_no_payload", 4, IPPROTO_TCP, UNTAGGED, 0},
	{"ipv4_tcp_zero_result", 4, IPPROTO_TCP, UNTAGGED, 64, extension::none, 0, false, true},
	{"ipv4_tcp_near_slot_size", 4, IPPROTO_TCP, UNTAGGED, 16300},
	{"ipv4_udp", 4, IPPROTO_UDP, UNTAGGED, 512},
	{"ipv4_udp_zero_result_becomes_ffff", 4, IPPROTO_UDP, UNTAGGED, 64, extension::none, 0, false, true},
	{"ipv4_udp_padded", 4, IPPROTO_UDP, UNTAGGED, 5, extension::none, 13},
	{"ipv4_udp_tagged", 4, IPPROTO_UDP, ONE_TAG, 99},
	{"ipv4_tcp_8021ad_tag", 4, IPPROTO_TCP, {ETH_P_8021AD}, 300},
	{"ipv4_tcp_two_tags", 4, IPPROTO_TCP, TWO_TAGS, 300},
	{"ipv4_tcp_two_tags_padded", 4, IPPROTO_TCP, TWO_TAGS, 1, extension::none, 7},
	// A tag put back in front of two that the frame kept.
	{"ipv4_tcp_three_tags", 4, IPPROTO_TCP, {ETH_P_8021Q, ETH_P_8021AD, ETH_P_8021Q}, 300},
	{"ipv6_udp_three_tags", 6, IPPROTO_UDP, {ETH_P_8021AD, ETH_P_8021Q, ETH_P_8021Q}, 30},
	{"ipv6_tcp", 6, IPPROTO_TCP, UNTAGGED, 1400},
	{"ipv6_udp", 6, IPPROTO_UDP, UNTAGGED, 77},
	{"ipv6_udp_zero_result_becomes_ffff", 6, IPPROTO_UDP, UNTAGGED, 40, extension::none, 0, false, true},
	{"ipv6_tcp_tagged", 6, IPPROTO_TCP, ONE_TAG, 20},
	{"ipv6_udp_two_tags", 6, IPPROTO_UDP, TWO_TAGS, 21},
	{"ipv6_tcp_hop_by_hop", 6, IPPROTO_TCP, UNTAGGED, 200, extension::hop_by_hop},
	{"ipv6_udp_hop_by_hop_tagged", 6, IPPROTO_UDP, ONE_TAG, 3, extension::hop_by_hop},
	{"ipv6_udp_hop_by_hop_and_home_address", 6, IPPROTO_UDP, UNTAGGED, 50, extension::hop_and_destination},
	{"ipv6_tcp_routing_header", 6, IPPROTO_TCP, UNTAGGED, 10, extension::routing},
	{"ipv6_udp_padded", 6, IPPROTO_UDP, UNTAGGED, 1, extension::none, 9},
};

class Completed : public testing::TestWithParam<frame_shape> {};

TEST_P(Completed, ChecksumMatchesReferenceAndNothingElseChanges)
{
	const built_frame built = t_build(GetParam());
	ASSERT_LE(built.frame.size(), RAW_FRAME_ROOM);
	bytes frame = built.frame;
	complete_checksum_by_parsing(frame.data(), frame.size());

	EXPECT_EQ(t_get16(frame, built.field), built.expected);
	bytes others = frame;
	others[built.field] = built.frame[built.field];
	others[built.field + 1] = built.frame[built.field + 1];
	EXPECT_EQ(others, built.frame);
}

// The same frames completed where a vnet header says, as a NIC does: the
// same checksum, and nothing else changes.
TEST_P(Completed, AtTheVnetHeadersPlaceAsANicDoes)
{
	const built_frame built = t_build(GetParam());
	bytes frame = built.frame;
	const std::size_t offset = GetParam().protocol == IPPROTO_TCP ? 16 : 6;
	ASSERT_TRUE(complete_checksum_at(frame.data(), frame.size(), built.field - offset, offset));
	EXPECT_EQ(t_get16(frame, built.field), built.expected);
	bytes others = frame;
	others[built.field] = built.frame[built.field];
	others[built.field + 1] = built.frame[built.field + 1];
	EXPECT_EQ(others, built.frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, Completed, testing::ValuesIn(COMPLETED),
	[](const testing::TestParamInfo<frame_shape> &info) { return std::string(info.param.name); });

TEST(CompleteChecksum, ZeroResultsKeepTheirProtocolsMeaning)
{
	// A sum of zero is sent as 0xffff in UDP, where 0 means "no checksum",
	// and as it is in TCP.
	for (unsigned protocol : {IPPROTO_TCP, IPPROTO_UDP}) {
		const built_frame built =
			t_build({"", 4, protocol, UNTAGGED, 64, extension::none, 0, false, true});
		bytes frame = built.frame;
		complete_checksum_by_parsing(frame.data(), frame.size());
		EXPECT_EQ(t_get16(frame, built.field), protocol == IPPROTO_UDP ? 0xffffu : 0x0000u);
	}
}

// Frames that are not (wholly) IPv4 or IPv6 with TCP or UDP, each made from
// a completable one by one change; complete_checksum must leave every byte.
struct unchanged_case {
	const char *name;
	frame_shape shape;
	void (*spoil)(bytes &frame);
};

constexpr std::size_t V4_AT = 14;  // untagged IP header offset
constexpr std::size_t V6_AT = 14;

const unchanged_case UNCHANGED[] = {
	{"arp_ethertype", {"", 4, IPPROTO_UDP, UNTAGGED, 28},
		[](bytes &f) { f[12] = 0x08; f[13] = 0x06; }},
	{"experimental_ethertype_in_tag", {"", 4, IPPROTO_UDP, ONE_TAG, 28},
		[](bytes &f) { f[16] = 0x88; f[17] = 0xb5; }},
	{"shorter_than_ethernet_header", {"", 4, IPPROTO_TCP, UNTAGGED, 0},
		[](bytes &f) { f.resize(13); }},
	{"tag_without_ethertype", {"", 4, IPPROTO_TCP, ONE_TAG, 0},
		[](bytes &f) { f.resize(17); }},
	{"ipv4_header_cut", {"", 4, IPPROTO_TCP, UNTAGGED, 0},
		[](bytes &f) { f.resize(V4_AT + 19); }},
	{"ipv4_packet_longer_than_received", {"", 4, IPPROTO_TCP, UNTAGGED, 500},
		[](bytes &f) { f.resize(f.size() - 1); }},
	{"ipv4_tcp_header_cut", {"", 4, IPPROTO_TCP, UNTAGGED, 0},
		[](bytes &f) { f.resize(f.size() - 1); f[V4_AT + 3] -= 1; }},
	{"ipv4_udp_header_cut", {"", 4, IPPROTO_UDP, UNTAGGED, 0},
		[](bytes &f) { f.resize(f.size() - 2); f[V4_AT + 3] -= 2; }},
	{"ipv4_header_length_below_20", {"", 4, IPPROTO_TCP, UNTAGGED, 40},
		[](bytes &f) { f[V4_AT] = 0x44; }},
	{"ipv4_total_length_below_header", {"", 4, IPPROTO_TCP, UNTAGGED, 40},
		[](bytes &f) { f[V4_AT + 2] = 0; f[V4_AT + 3] = 19; }},
	{"ipv4_wrong_version", {"", 4, IPPROTO_TCP, UNTAGGED, 40},
		[](bytes &f) { f[V4_AT] = 0x65; }},
	{"ipv4_first_fragment", {"", 4, IPPROTO_UDP, UNTAGGED, 40},
		[](bytes &f) { f[V4_AT + 6] = 0x20; }},
	{"ipv4_later_fragment", {"", 4, IPPROTO_UDP, UNTAGGED, 40},
		[](bytes &f) { f[V4_AT + 6] = 0x00; f[V4_AT + 7] = 0x10; }},
	{"ipv4_icmp", {"", 4, IPPROTO_UDP, UNTAGGED, 40},
		[](bytes &f) { f[V4_AT + 9] = 1; }},
	{"ipv4_tagged_cut", {"", 4, IPPROTO_TCP, TWO_TAGS, 100},
		[](bytes &f) { f.resize(f.size() - 50); }},
	{"ipv6_header_cut", {"", 6, IPPROTO_TCP, UNTAGGED, 0},
		[](bytes &f) { f.resize(V6_AT + 39); }},
	{"ipv6_payload_longer_than_received", {"", 6, IPPROTO_UDP, UNTAGGED, 100},
		[](bytes &f) { f.resize(f.size() - 1); }},
	{"ipv6_jumbo_payload_length", {"", 6, IPPROTO_UDP, UNTAGGED, 100},
		[](bytes &f) { f[V6_AT + 4] = 0; f[V6_AT + 5] = 0; }},
	{"ipv6_tcp_header_cut", {"", 6, IPPROTO_TCP, UNTAGGED, 0},
		[](bytes &f) { f.resize(f.size() - 1); f[V6_AT + 5] -= 1; }},
	{"ipv6_wrong_version", {"", 6, IPPROTO_TCP, UNTAGGED, 10},
		[](bytes &f) { f[V6_AT] = 0x40; }},
	{"ipv6_fragment_header", {"", 6, IPPROTO_UDP, UNTAGGED, 40, extension::hop_by_hop},
		[](bytes &f) { f[V6_AT + 40] = 44; }},
	{"ipv6_unknown_next_header", {"", 6, IPPROTO_UDP, UNTAGGED, 40},
		[](bytes &f) { f[V6_AT + 6] = 253; }},
	{"ipv6_extension_past_packet_end", {"", 6, IPPROTO_TCP, UNTAGGED, 0, extension::hop_by_hop},
		[](bytes &f) { f[V6_AT + 41] = 4; }},
	{"ipv6_extension_cut", {"", 6, IPPROTO_UDP, UNTAGGED, 0, extension::hop_by_hop},
		[](bytes &f) { f.resize(V6_AT + 44); f[V6_AT + 4] = 0; f[V6_AT + 5] = 4; }},
	{"ipv6_extension_chain_ends_at_packet_end", {"", 6, IPPROTO_UDP, UNTAGGED, 0, extension::hop_by_hop},
		[](bytes &f) { f.resize(V6_AT + 48); f[V6_AT + 5] = 8; f[V6_AT + 40] = IPPROTO_DSTOPTS; }},
	{"ipv6_only_extensions", {"", 6, IPPROTO_UDP, UNTAGGED, 0, extension::hop_by_hop},
		[](bytes &f) { f.resize(V6_AT + 48); f[V6_AT + 5] = 8; }},
};

void PrintTo(const unchanged_case &spoiled, std::ostream *out)
{
	*out << spoiled.name;
}

class Unchanged : public testing::TestWithParam<unchanged_case> {};

TEST_P(Unchanged, FrameStaysByteForByte)
{
	bytes frame = t_build(GetParam().shape).frame;
	bytes unspoiled = frame;
	complete_checksum_by_parsing(unspoiled.data(), unspoiled.size());
	ASSERT_NE(unspoiled, frame) << "the frame must be completable before it is spoiled";
	GetParam().spoil(frame);
	// A copy of exactly the frame's size, so that a read past its end is
	// one past the allocation (which the address sanitizer build reports).
	bytes exact(frame.begin(), frame.end());
	complete_checksum_by_parsing(exact.data(), exact.size());
	EXPECT_EQ(exact, frame);
}

INSTANTIATE_TEST_SUITE_P(Frames, Unchanged, testing::ValuesIn(UNCHANGED),
	[](const testing::TestParamInfo<unchanged_case> &info) { return std::string(info.param.name); });

TEST(CompleteChecksum, ReadsNothingPastTheReceivedLength)
{
	// The frame is cut inside its UDP payload but the bytes after the cut
	// stay in the buffer: the IP length must be checked against the length
	// given, not against what the memory happens to hold.
	bytes frame = t_build({"", 4, IPPROTO_UDP, UNTAGGED, 200}).frame;
	const bytes before = frame;
	complete_checksum_by_parsing(frame.data(), frame.size() - 100);
	EXPECT_EQ(frame, before);
}

// A host's own overlay: the frame is the host's VXLAN, GRE or IP-in-IP
// packet around a TCP or UDP packet whose checksum was left to offload; the
// host's stack already filled in the outer UDP checksum (as Linux does for
// a tunnel over a device that completes the inner one). The vnet header
// names the inner checksum; the outer headers must stay as they are.
struct tunnel_case {
	const char *name;
	frame_shape inner;
	bytes outer;  // between the outer IP header and the inner packet
	unsigned outer_protocol;
	bool outer_ipv6;
	bool udp_checksum;  // the outer UDP header's is filled in (else 0)
};

bytes t_tunnel_frame(const tunnel_case &c, const bytes &inner_packet, const bytes &completed_inner)
{
	bytes l4 = c.outer;
	l4.insert(l4.end(), inner_packet.begin(), inner_packet.end());
	bytes completed = c.outer;
	completed.insert(completed.end(), completed_inner.begin(), completed_inner.end());
	if (c.outer_protocol == IPPROTO_UDP) {
		l4[4] = completed[4] = static_cast<std::uint8_t>(l4.size() >> 8);
		l4[5] = completed[5] = static_cast<std::uint8_t>(l4.size());
		if (c.udp_checksum) {
			// Over the packet as it will be, the inner checksum done.
			const bytes &src = c.outer_ipv6 ? V6_SRC : V4_SRC;
			const bytes &dst = c.outer_ipv6 ? V6_DST : V4_DST;
			const unsigned check = t_transport_checksum(src, dst, IPPROTO_UDP, completed);
			l4[6] = static_cast<std::uint8_t>(check >> 8);
			l4[7] = static_cast<std::uint8_t>(check);
		}
	}
	bytes frame = {0x02, 0, 0x5e, 0x10, 0, 0x03, 0x02, 0, 0x5e, 0x10, 0, 0x04};
	bytes ip;
	if (c.outer_ipv6) {
		t_put16(frame, ETH_P_IPV6);
		ip = {0x60, 0, 0, 0};
		t_put16(ip, static_cast<unsigned>(l4.size()));
		t_append(ip, {static_cast<std::uint8_t>(c.outer_protocol), 64});
		t_append(ip, V6_SRC);
		t_append(ip, V6_DST);
	} else {
		t_put16(frame, ETH_P_IP);
		ip = {0x45, 0};
		t_put16(ip, static_cast<unsigned>(20 + l4.size()));
		t_append(ip, {0x12, 0x34, 0x40, 0x00, 64, static_cast<std::uint8_t>(c.outer_protocol), 0, 0});
		t_append(ip, V4_SRC);
		t_append(ip, V4_DST);
		const unsigned check = ~t_fold(t_sum(ip)) & 0xffff;
		ip[10] = static_cast<std::uint8_t>(check >> 8);
		ip[11] = static_cast<std::uint8_t>(check);
	}
	t_append(frame, ip);
	t_append(frame, l4);
	return frame;
}

const bytes VXLAN = {0xc3, 0x50, 0x12, 0xb5, 0, 0, 0, 0, 0x08, 0, 0, 0, 0, 0, 0x2a, 0};
const bytes GENEVE = {0xc3, 0x50, 0x17, 0xc1, 0, 0, 0, 0, 0x02, 0, 0x65, 0x58, 0, 0, 0x2a, 0,
	0x01, 0x02, 0x80, 0x01, 0xaa, 0xbb, 0xcc, 0xdd};  // one 4-byte option
const bytes GRETAP = {0, 0, 0x65, 0x58};

TEST(CompletePartialChecksum, InnerChecksumOfAnOverlayOuterLeftAlone)
{
	const tunnel_case cases[] = {
		{"vxlan_ipv4_tcp", {"", 4, IPPROTO_TCP, UNTAGGED, 1000}, VXLAN, IPPROTO_UDP, false, true},
		{"vxlan_ipv4_no_outer_checksum", {"", 4, IPPROTO_TCP, UNTAGGED, 999}, VXLAN, IPPROTO_UDP, false, false},
		{"vxlan_ipv6_udp", {"", 4, IPPROTO_UDP, UNTAGGED, 300}, VXLAN, IPPROTO_UDP, true, true},
		{"vxlan_inner_ipv6_tagged", {"", 6, IPPROTO_TCP, ONE_TAG, 200}, VXLAN, IPPROTO_UDP, false, true},
		{"geneve_ipv4", {"", 4, IPPROTO_TCP, UNTAGGED, 64}, GENEVE, IPPROTO_UDP, false, true},
		{"gretap_ipv4", {"", 4, IPPROTO_TCP, UNTAGGED, 700}, GRETAP, IPPROTO_GRE, false, false},
		{"gre_ipv6_inner_ip", {"", 6, IPPROTO_UDP, UNTAGGED, 50}, {0, 0, 0x86, 0xdd}, IPPROTO_GRE, true, false},
		{"ipip", {"", 4, IPPROTO_TCP, UNTAGGED, 500}, {}, IPPROTO_IPIP, false, false},
		{"ipv6_in_ipv4", {"", 6, IPPROTO_TCP, UNTAGGED, 500}, {}, IPPROTO_IPV6, false, false},
	};
	for (const tunnel_case &c : cases) {
		SCOPED_TRACE(c.name);
		const built_frame inner = t_build(c.inner);
		// An inner Ethernet frame for VXLAN, GENEVE and GRETAP; the bare IP
		// packet otherwise.
		const bool ethernet = c.outer_protocol == IPPROTO_UDP || c.outer == GRETAP;
		const std::size_t cut = ethernet ? 0 : 14 + 4 * c.inner.tags.size();
		const bytes packet(inner.frame.begin() + static_cast<std::ptrdiff_t>(cut), inner.frame.end());
		bytes done = packet;
		done[inner.field - cut] = static_cast<std::uint8_t>(inner.expected >> 8);
		done[inner.field - cut + 1] = static_cast<std::uint8_t>(inner.expected);
		const bytes frame = t_tunnel_frame(c, packet, done);
		const bytes expected = t_tunnel_frame(c, done, done);
		const std::size_t at = frame.size() - packet.size();
		const std::size_t offset = c.inner.protocol == IPPROTO_TCP ? 16 : 6;
		bytes got = frame;
		ASSERT_TRUE(complete_checksum_at(got.data(), got.size(), at + inner.field - cut - offset, offset));
		EXPECT_EQ(got, expected);
		// The parsed form finds the outer UDP header, or no TCP or UDP at
		// all, and must not be what a frame with a vnet header gets.
		bytes parsed = frame;
		complete_checksum_by_parsing(parsed.data(), parsed.size());
		EXPECT_NE(parsed, expected);
	}
}

TEST(CompletePartialChecksum, RefusedOutsideTheFrameOrForSctp)
{
	const built_frame built = t_build({"", 4, IPPROTO_UDP, UNTAGGED, 100, extension::none, 6});
	const std::size_t start = built.field - 6;
	const struct {
		const char *name;
		std::size_t start;
		std::size_t offset;
		std::size_t length;
	} cases[] = {
		{"start inside the link header", 4, 6, built.frame.size()},
		{"start at the end", built.frame.size(), 0, built.frame.size()},
		{"field past the ip packet", start, 108, built.frame.size()},
		{"field past the received length", start, 6, start + 7},
		{"sctp's crc", start, 8, built.frame.size()},
		{"offset that overflows", start, SIZE_MAX - 2, built.frame.size()},
	};
	for (const auto &c : cases) {
		bytes frame(built.frame.begin(), built.frame.begin() + static_cast<std::ptrdiff_t>(c.length));
		const bytes before = frame;
		EXPECT_FALSE(complete_checksum_at(frame.data(), frame.size(), c.start, c.offset)) << c.name;
		EXPECT_EQ(frame, before) << c.name;
	}
}

}  // namespace
