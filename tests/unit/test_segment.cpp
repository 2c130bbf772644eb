// plan_segments and write_segment_headers: super-frames as a sender with
// TSO, GSO or UDP segmentation offload hands them over, and the segments
// that must come out. Every expected segment is built here from scratch as
// an ordinary packet (its own lengths, sequence number, flags, IP ID and
// checksums, computed the textbook way), and the segmenter's headers plus
// its slice of the payload must equal it byte for byte.
#include "frame_internals.h"
#include "t_bytes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

const bytes V4_SRC = {198, 18, 1, 1};
const bytes V4_DST = {198, 18, 2, 2};
const bytes V6_SRC = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xff, 0xfe, 0x10, 0, 0x01};
const bytes V6_DST = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0, 0x5e, 0xff, 0xfe, 0x10, 0, 0x02};

constexpr std::uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, ECE = 0x40, CWR = 0x80;

struct shape {
	const char *name;
	int ip_version;
	std::uint8_t protocol;
	std::vector<unsigned> tags;  // TPIDs inside the frame, outermost first
	std::size_t payload;
	std::size_t gso_size;
	std::uint8_t gso_type;
	std::uint8_t tcp_flags = ACK | PSH;
	std::size_t tcp_options = 12;  // bytes, a multiple of 4 (timestamps: 12)
	bool hop_by_hop = false;
};

void PrintTo(const shape &s, std::ostream *out)
{
	*out << s.name;
}

// One packet with everything in it computed from scratch.
struct packet_fields {
	std::uint32_t sequence;
	unsigned ip_id;
	std::uint8_t tcp_flags;
	bytes payload;
	bool garble_checksums;  // as a super-frame carries them: not to be trusted
};

bytes t_packet(const shape &s, const packet_fields &f)
{
	const bool v4 = s.ip_version == 4;
	bytes frame = {0x02, 0, 0x5e, 0x10, 0, 0x02, 0x02, 0, 0x5e, 0x10, 0, 0x01};
	for (unsigned tpid : s.tags) {
		t_put16(frame, tpid);
		t_put16(frame, 0x2064);
	}
	t_put16(frame, v4 ? ETH_P_IP : ETH_P_IPV6);

	bytes transport;
	t_put16(transport, 40000);
	t_put16(transport, 5201);
	if (s.protocol == IPPROTO_TCP) {
		t_put32(transport, f.sequence);
		t_put32(transport, 0x01020304);  // acknowledgement
		transport.push_back(static_cast<std::uint8_t>((20 + s.tcp_options) / 4 << 4));
		transport.push_back(f.tcp_flags);
		t_put16(transport, 502);
		t_put16(transport, 0);  // checksum
		t_put16(transport, 0);  // urgent pointer
		for (std::size_t i = 0; i < s.tcp_options; ++i)
			transport.push_back(i % 4 == 0 && i + 4 <= s.tcp_options ? 1 : static_cast<std::uint8_t>(0x10 + i));
	} else {
		t_put16(transport, 8 + f.payload.size());
		t_put16(transport, 0);
	}
	transport.insert(transport.end(), f.payload.begin(), f.payload.end());

	const unsigned check = t_transport_checksum(v4 ? V4_SRC : V6_SRC, v4 ? V4_DST : V6_DST, s.protocol, transport);
	t_set16(transport, s.protocol == IPPROTO_TCP ? 16 : 6, f.garble_checksums ? 0xdead : check);

	bytes extensions;
	if (s.hop_by_hop)
		extensions = {s.protocol, 0, 0x05, 0x02, 0, 0, 0x01, 0x00};  // router alert, PadN
	bytes ip;
	if (v4) {
		ip = {0x45, 0};
		t_put16(ip, 20 + transport.size());
		t_put16(ip, f.ip_id);
		ip.insert(ip.end(), {0x40, 0x00, 64, s.protocol, 0, 0});
		ip.insert(ip.end(), V4_SRC.begin(), V4_SRC.end());
		ip.insert(ip.end(), V4_DST.begin(), V4_DST.end());
		t_set16(ip, 10, f.garble_checksums ? 0xbeef : t_checksum(ip));
	} else {
		ip = {0x60, 0, 0, 0};
		t_put16(ip, extensions.size() + transport.size());
		ip.push_back(s.hop_by_hop ? std::uint8_t{IPPROTO_HOPOPTS} : s.protocol);
		ip.push_back(64);
		ip.insert(ip.end(), V6_SRC.begin(), V6_SRC.end());
		ip.insert(ip.end(), V6_DST.begin(), V6_DST.end());
	}
	frame.insert(frame.end(), ip.begin(), ip.end());
	frame.insert(frame.end(), extensions.begin(), extensions.end());
	frame.insert(frame.end(), transport.begin(), transport.end());
	return frame;
}

bytes t_payload(std::size_t length)
{
	bytes payload(length);
	for (std::size_t i = 0; i < length; ++i)
		payload[i] = static_cast<std::uint8_t>(i * 31 + i / 256 + 7);
	return payload;
}

constexpr std::uint32_t FIRST_SEQUENCE = 0xfffff000;  // wraps within the frame
constexpr unsigned FIRST_ID = 0xfffe;                 // wraps too

// Where a frame of that shape has its TCP or UDP header.
std::size_t t_transport_offset(const shape &s)
{
	return 14 + 4 * s.tags.size() + (s.ip_version == 4 ? 20 : 40 + (s.hop_by_hop ? 8 : 0));
}

// The vnet header that the kernel hands over with such a super-frame: the
// checksum to be filled in, at the transport header.
vnet_header t_vnet(const shape &s)
{
	vnet_header vnet = {};
	vnet.flags = VNET_F_NEEDS_CSUM;
	vnet.gso_type = s.gso_type;
	vnet.gso_size = static_cast<std::uint16_t>(s.gso_size);
	vnet.csum_start = static_cast<std::uint16_t>(t_transport_offset(s));
	vnet.csum_offset = s.protocol == IPPROTO_TCP ? 16 : 6;
	return vnet;
}

// The segments as the kernel's software segmentation makes them.
std::vector<bytes> t_expected_segments(const shape &s)
{
	const bytes payload = t_payload(s.payload);
	std::vector<bytes> segments;
	const std::size_t count = s.payload == 0 ? 1 : (s.payload + s.gso_size - 1) / s.gso_size;
	for (std::size_t i = 0; i < count; ++i) {
		const std::size_t from = i * s.gso_size;
		const std::size_t to = std::min(s.payload, from + s.gso_size);
		std::uint8_t flags = s.tcp_flags;
		if (i + 1 < count)
			flags &= static_cast<std::uint8_t>(~(FIN | PSH));
		if (i > 0)
			flags &= static_cast<std::uint8_t>(~CWR);
		const packet_fields f = {static_cast<std::uint32_t>(FIRST_SEQUENCE + from),
			static_cast<unsigned>((FIRST_ID + i) & 0xffff), flags,
			bytes(payload.begin() + static_cast<std::ptrdiff_t>(from), payload.begin() + static_cast<std::ptrdiff_t>(to)),
			false};
		segments.push_back(t_packet(s, f));
	}
	return segments;
}

std::vector<bytes> t_segment(const bytes &frame, const vnet_header &vnet, bool *planned)
{
	std::vector<bytes> out;
	segment_plan plan;
	*planned = plan_segments(frame.data(), frame.size(), vnet, &plan);
	if (!*planned)
		return out;
	for (std::size_t i = 0; i < plan.count; ++i) {
		std::uint8_t headers[SEGMENT_HEADERS_MAX + 16];
		memset(headers, 0xA5, sizeof headers);
		const std::size_t payload = write_segment_headers(frame.data(), plan, i, headers);
		const std::size_t header_length = plan.inner.header_end;
		EXPECT_EQ(headers[header_length], 0xA5) << "headers written past the headers";
		bytes segment(headers, headers + header_length);
		const std::uint8_t *slice = frame.data() + header_length + i * plan.segment_payload;
		EXPECT_LE(header_length + i * plan.segment_payload + payload, frame.size());
		segment.insert(segment.end(), slice, slice + payload);
		out.push_back(segment);
	}
	return out;
}

class Segments : public ::testing::TestWithParam<shape> {};

TEST_P(Segments, AsTheKernelWouldCutThem)
{
	const shape &s = GetParam();
	const bytes frame = t_packet(s, {FIRST_SEQUENCE, FIRST_ID, s.tcp_flags, t_payload(s.payload), true});
	const bytes before = frame;
	bool planned;
	const std::vector<bytes> got = t_segment(frame, t_vnet(s), &planned);
	ASSERT_TRUE(planned);
	const std::vector<bytes> expected = t_expected_segments(s);
	ASSERT_EQ(got.size(), expected.size());
	for (std::size_t i = 0; i < got.size(); ++i)
		EXPECT_EQ(got[i], expected[i]) << "segment " << i << " of " << got.size();
	EXPECT_EQ(frame, before) << "the super-frame itself was written";
}

constexpr std::uint8_t TCPV4 = VNET_GSO_TCPV4, TCPV6 = VNET_GSO_TCPV6, UDP_L4 = VNET_GSO_UDP_L4;

INSTANTIATE_TEST_SUITE_P(Frames, Segments,
	::testing::Values(
		// The shape the kernel hands over from a TSO sender: 1448-byte MSS,
		// timestamps, the last segment shorter.
		shape{"tcpv4", 4, IPPROTO_TCP, {}, 45 * 1448 - 100, 1448, TCPV4},
		shape{"tcpv4_exact_multiple", 4, IPPROTO_TCP, {}, 4 * 1448, 1448, TCPV4},
		shape{"tcpv4_fin_psh_on_last_only", 4, IPPROTO_TCP, {}, 3000, 1448, TCPV4, ACK | PSH | FIN},
		shape{"tcpv4_cwr_on_first_only", 4, IPPROTO_TCP, {}, 3000, 1448, TCPV4 | VNET_GSO_ECN, ACK | CWR | ECE},
		shape{"tcpv4_one_segment", 4, IPPROTO_TCP, {}, 1000, 1448, TCPV4},
		shape{"tcpv4_no_payload", 4, IPPROTO_TCP, {}, 0, 1448, TCPV4, ACK | SYN},
		shape{"tcpv4_no_options_odd_payload", 4, IPPROTO_TCP, {}, 2 * 1460 + 7, 1460, TCPV4, ACK, 0},
		shape{"tcpv4_tagged", 4, IPPROTO_TCP, {ETH_P_8021Q}, 10 * 1448 + 1, 1448, TCPV4},
		shape{"tcpv4_qinq", 4, IPPROTO_TCP, {ETH_P_8021AD, ETH_P_8021Q}, 5000, 1440, TCPV4},
		// A tag put back in front of two that the frame kept.
		shape{"tcpv4_three_tags", 4, IPPROTO_TCP, {ETH_P_8021Q, ETH_P_8021AD, ETH_P_8021Q}, 5000, 1440, TCPV4},
		shape{"udpv6_three_tags", 6, IPPROTO_UDP, {ETH_P_8021AD, ETH_P_8021Q, ETH_P_8021Q}, 3000, 1200, UDP_L4},
		shape{"tcpv4_largest", 4, IPPROTO_TCP, {}, 65535 - 20 - 32, 1448, TCPV4},
		shape{"tcpv6", 6, IPPROTO_TCP, {}, 40 * 1428 + 3, 1428, TCPV6},
		shape{"tcpv6_tagged", 6, IPPROTO_TCP, {ETH_P_8021Q}, 9000, 1428, TCPV6, ACK | PSH | FIN},
		shape{"tcpv6_hop_by_hop", 6, IPPROTO_TCP, {}, 4000, 1420, TCPV6},
		shape{"udpv4", 4, IPPROTO_UDP, {}, 20 * 1200 + 17, 1200, UDP_L4},
		shape{"udpv4_tagged", 4, IPPROTO_UDP, {ETH_P_8021Q}, 3 * 1472, 1472, UDP_L4},
		shape{"udpv6", 6, IPPROTO_UDP, {}, 7 * 1232 + 1, 1232, UDP_L4}),
	[](const ::testing::TestParamInfo<shape> &info) { return std::string(info.param.name); });

// Frames that cannot be segmented exactly are refused, never cut.
TEST(Segments, RefusedWhenTheyCannotBeCutExactly)
{
	const shape tcp4 = {"tcp4", 4, IPPROTO_TCP, {}, 3000, 1448, TCPV4};
	const shape tcp6 = {"tcp6", 6, IPPROTO_TCP, {}, 3000, 1428, TCPV6};
	const shape udp4 = {"udp4", 4, IPPROTO_UDP, {}, 3000, 1200, UDP_L4};
	const bytes v4 = t_packet(tcp4, {1, 1, ACK, t_payload(3000), true});
	const bytes v6 = t_packet(tcp6, {1, 1, ACK, t_payload(3000), true});
	const bytes u4 = t_packet(udp4, {1, 1, 0, t_payload(3000), true});

	struct refusal {
		const char *name;
		bytes frame;
		std::uint8_t gso_type;
		std::size_t gso_size;
	};
	std::vector<refusal> cases = {
		{"unknown gso type", v4, 2, 1448},
		{"ipv4 udp fragmentation offload", u4, 3, 1200},
		{"tcpv6 type on an ipv4 frame", v4, TCPV6, 1448},
		{"tcpv4 type on an ipv6 frame", v6, TCPV4, 1428},
		{"udp type on a tcp frame", v4, UDP_L4, 1448},
		{"tcp type on a udp frame", u4, TCPV4, 1200},
		{"gso size 0", v4, TCPV4, 0},
		{"segments larger than a datagram", v4, TCPV4, 65500},
		{"cut in the ip header", bytes(v4.begin(), v4.begin() + 30), TCPV4, 1448},
		{"cut in the tcp header", bytes(v4.begin(), v4.begin() + 50), TCPV4, 1448},
		{"cut in the payload", bytes(v4.begin(), v4.end() - 1), TCPV4, 1448},
		{"empty", bytes(), TCPV4, 1448},
		{"not ip", bytes(v4.begin(), v4.begin() + 12), TCPV4, 1448},
	};
	bytes short_data_offset = v4;
	short_data_offset[14 + 20 + 12] = 0x40;  // 16 bytes: shorter than a TCP header
	cases.push_back({"tcp data offset below 20", short_data_offset, TCPV4, 1448});
	bytes long_data_offset = t_packet({"", 4, IPPROTO_TCP, {}, 10, 1448, TCPV4}, {1, 1, ACK, t_payload(10), true});
	long_data_offset[14 + 20 + 12] = 0xf0;  // 60 bytes: past the packet's end
	cases.push_back({"tcp data offset past the end", long_data_offset, TCPV4, 1448});
	bytes udp_length = u4;
	t_set16(udp_length, 14 + 20 + 4, 3000);  // not the segment's length
	cases.push_back({"udp length that is not the packet's", udp_length, UDP_L4, 1200});
	bytes fragment = v4;
	fragment[14 + 6] = 0x20;  // more fragments
	cases.push_back({"ipv4 fragment", fragment, TCPV4, 1448});
	bytes routed = v6;
	routed[14 + 6] = IPPROTO_ROUTING;  // the pseudo-header's destination would be another
	routed.insert(routed.begin() + 14 + 40, {IPPROTO_TCP, 0, 0, 0, 0, 0, 0, 0});
	t_set16(routed, 14 + 4, 8 + 20 + 12 + 3000);
	cases.push_back({"ipv6 routing header", routed, TCPV6, 1428});

	for (const refusal &c : cases) {
		vnet_header vnet = {};
		vnet.gso_type = c.gso_type;
		vnet.gso_size = static_cast<std::uint16_t>(c.gso_size);
		segment_plan plan;
		EXPECT_FALSE(plan_segments(c.frame.data(), c.frame.size(), vnet, &plan)) << c.name;
	}

	// A vnet header whose checksum place is not where the headers lead.
	const struct {
		const char *name;
		std::size_t csum_start;
		std::size_t csum_offset;
	} misplaced[] = {
		{"csum_start in the ip header", 14 + 10, 16},
		{"csum_start in the tcp header", 14 + 20 + 4, 16},
		{"csum_start before the ip header", 12, 16},
		{"csum_start past the frame", 70000, 16},
		{"udp's checksum offset on tcp", 14 + 20, 6},
	};
	for (const auto &c : misplaced) {
		vnet_header vnet = t_vnet(tcp4);
		vnet.csum_start = static_cast<std::uint16_t>(c.csum_start);
		vnet.csum_offset = static_cast<std::uint16_t>(c.csum_offset);
		segment_plan plan;
		EXPECT_FALSE(plan_segments(v4.data(), v4.size(), vnet, &plan)) << c.name;
	}
}

// Ethernet padding or other bytes after the IP packet are not payload: the
// IP length, not the frame length, tells where the packet ends.
TEST(Segments, BytesAfterTheIpPacketAreNotPayload)
{
	const shape s = {"tcpv4", 4, IPPROTO_TCP, {}, 3000, 1448, TCPV4};
	bytes frame = t_packet(s, {FIRST_SEQUENCE, FIRST_ID, s.tcp_flags, t_payload(3000), true});
	frame.insert(frame.end(), 6, 0);
	bool planned;
	EXPECT_EQ(t_segment(frame, t_vnet(s), &planned), t_expected_segments(s));
	EXPECT_TRUE(planned);
}

// ---------------------------------------------------------------- encapsulated super-frames

// A host's own tunnel around the inner packets: what lies between the outer
// IP header and the inner packet, and whether the inner one keeps its link
// header (VXLAN, GENEVE, GRETAP) or is the bare IP packet (GRE, IP in IP).
struct tunnel {
	const char *name;
	shape inner;
	bool outer_ipv6;
	std::uint8_t outer_protocol;
	bytes between;  // lengths and checksums 0, filled in by t_wrap
	bool ethernet;
	bool checksum;  // the outer UDP or GRE checksum is used
	std::vector<unsigned> outer_tags = {};
};

const bytes UDP_TUNNEL_PORTS = {0xc3, 0x50, 0x12, 0xb5, 0, 0, 0, 0};
const bytes VXLAN_HEADER = {0x08, 0, 0, 0, 0, 0, 0x2a, 0};
const bytes OUTER_V4_SRC = {198, 18, 3, 1};
const bytes OUTER_V4_DST = {198, 18, 3, 2};
const bytes OUTER_V6_SRC = {0x20, 0x01, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
const bytes OUTER_V6_DST = {0x20, 0x01, 0, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02};
constexpr unsigned FIRST_OUTER_ID = 0xfffd;

// The inner packet in the tunnel's outer headers, computed from scratch;
// sound false gives them as a super-frame carries them (outer checksums not
// to be trusted, but a used UDP checksum never 0).
bytes t_wrap(const tunnel &t, const bytes &inner_frame, unsigned outer_id, bool sound)
{
	const std::size_t cut = t.ethernet ? 0 : 14 + 4 * t.inner.tags.size();
	bytes l4 = t_join(t.between, bytes(inner_frame.begin() + static_cast<std::ptrdiff_t>(cut), inner_frame.end()));
	if (t.outer_protocol == IPPROTO_UDP) {
		t_set16(l4, 4, static_cast<unsigned>(l4.size()));
		if (t.checksum) {
			const unsigned check = t_transport_checksum(t.outer_ipv6 ? OUTER_V6_SRC : OUTER_V4_SRC,
				t.outer_ipv6 ? OUTER_V6_DST : OUTER_V4_DST, IPPROTO_UDP, l4);
			t_set16(l4, 6, sound ? check : 0x1234);
		}
	} else if (t.outer_protocol == IPPROTO_GRE && t.checksum) {
		t_set16(l4, 4, sound ? t_checksum(l4) : 0x4321);
	}
	bytes frame = {0x02, 0, 0x5e, 0x10, 0, 0x04, 0x02, 0, 0x5e, 0x10, 0, 0x03};
	for (unsigned tpid : t.outer_tags) {
		t_put16(frame, tpid);
		t_put16(frame, 0x0005);
	}
	bytes ip;
	if (t.outer_ipv6) {
		t_put16(frame, ETH_P_IPV6);
		ip = {0x60, 0, 0, 0};
		t_put16(ip, l4.size());
		ip.push_back(t.outer_protocol);
		ip.push_back(64);
		ip = t_join(t_join(ip, OUTER_V6_SRC), OUTER_V6_DST);
	} else {
		t_put16(frame, ETH_P_IP);
		ip = {0x45, 0};
		t_put16(ip, 20 + l4.size());
		t_put16(ip, outer_id);
		ip.insert(ip.end(), {0x40, 0x00, 64, t.outer_protocol, 0, 0});
		ip = t_join(t_join(ip, OUTER_V4_SRC), OUTER_V4_DST);
		t_set16(ip, 10, sound ? t_checksum(ip) : 0xabcd);
	}
	return t_join(t_join(frame, ip), l4);
}

TEST(Segments, EncapsulatedAsTheKernelsTunnelSegmentationCutsThem)
{
	const shape tcp4 = {"", 4, IPPROTO_TCP, {}, 10 * 1398 + 5, 1398, TCPV4};
	const shape tcp6 = {"", 6, IPPROTO_TCP, {}, 7 * 1378, 1378, TCPV6, ACK | PSH | FIN};
	const shape udp4 = {"", 4, IPPROTO_UDP, {}, 5 * 1400 + 3, 1400, UDP_L4};
	const shape tcp4_tagged = {"", 4, IPPROTO_TCP, {ETH_P_8021Q}, 4000, 1394, TCPV4 | VNET_GSO_ECN, ACK | CWR};
	const bytes vxlan = t_join(UDP_TUNNEL_PORTS, VXLAN_HEADER);
	bytes geneve = {0xc3, 0x50, 0x17, 0xc1, 0, 0, 0, 0, 0x01, 0, 0x65, 0x58, 0, 0, 0x2a, 0, 0x01, 0x02, 0x80, 0x00};
	const tunnel cases[] = {
		{"vxlan over ipv4", tcp4, false, IPPROTO_UDP, vxlan, true, true},
		{"vxlan over ipv4 without a udp checksum", tcp4, false, IPPROTO_UDP, vxlan, true, false},
		{"vxlan over ipv6, inner ipv6", tcp6, true, IPPROTO_UDP, vxlan, true, true},
		{"vxlan, inner udp", udp4, false, IPPROTO_UDP, vxlan, true, true},
		{"vxlan tagged outside and in", tcp4_tagged, false, IPPROTO_UDP, vxlan, true, true, {ETH_P_8021Q}},
		{"geneve with an option", tcp4, false, IPPROTO_UDP, geneve, true, true},
		{"gretap with a checksum", tcp4, false, IPPROTO_GRE, {0x80, 0, 0x65, 0x58, 0, 0, 0, 0}, true, true},
		{"gre, inner ipv6", tcp6, true, IPPROTO_GRE, {0, 0, 0x86, 0xdd}, false, false},
		{"ip in ip", tcp4, false, IPPROTO_IPIP, {}, false, false},
		{"ipv6 in ipv4", tcp6, false, IPPROTO_IPV6, {}, false, false},
	};
	for (const tunnel &t : cases) {
		SCOPED_TRACE(t.name);
		const shape &s = t.inner;
		const bytes inner = t_packet(s, {FIRST_SEQUENCE, FIRST_ID, s.tcp_flags, t_payload(s.payload), true});
		const bytes frame = t_wrap(t, inner, FIRST_OUTER_ID, false);
		vnet_header vnet = t_vnet(s);
		vnet.csum_start = static_cast<std::uint16_t>(frame.size() - (inner.size() - t_transport_offset(s)));
		bool planned;
		const std::vector<bytes> got = t_segment(frame, vnet, &planned);
		ASSERT_TRUE(planned);
		const std::vector<bytes> inner_segments = t_expected_segments(s);
		ASSERT_EQ(got.size(), inner_segments.size());
		for (std::size_t i = 0; i < got.size(); ++i)
			EXPECT_EQ(got[i], t_wrap(t, inner_segments[i], (FIRST_OUTER_ID + i) & 0xffff, true)) << "segment " << i;

		// Without the vnet header's word on where the inner header lies,
		// the outer headers alone cannot be segmented as TCP.
		if (s.protocol == IPPROTO_TCP) {
			vnet.flags = 0;
			EXPECT_TRUE(t_segment(frame, vnet, &planned).empty());
			EXPECT_FALSE(planned);
		}
	}
}

// An encapsulated frame is segmented only where its headers show exactly
// what the kernel would have done.
TEST(Segments, EncapsulatedRefusedWhenTheHeadersDoNotAgree)
{
	const shape s = {"", 4, IPPROTO_TCP, {}, 3000, 1398, TCPV4};
	const tunnel vxlan = {"", s, false, IPPROTO_UDP, t_join(UDP_TUNNEL_PORTS, VXLAN_HEADER), true, true};
	const bytes inner = t_packet(s, {1, 1, ACK, t_payload(3000), true});
	const bytes frame = t_wrap(vxlan, inner, 1, false);
	const std::size_t outer_udp = 14 + 20;
	const std::size_t transport = frame.size() - inner.size() + 14 + 20;
	const auto changed = [&](std::size_t at, std::uint8_t value) {
		bytes f = frame;
		f[at] = value;
		return f;
	};
	const struct {
		const char *name;
		bytes frame;
		std::size_t csum_start;
		std::uint8_t gso_type;
		bool planned = false;
	} cases[] = {
		{"as sent (the control)", frame, transport, TCPV4, true},
		{"esp outside", changed(14 + 9, 50), transport, TCPV4},
		{"outer udp length wrong", changed(outer_udp + 5, static_cast<std::uint8_t>(frame[outer_udp + 5] + 1)), transport, TCPV4},
		{"inner ip length wrong", changed(transport - 20 + 3, static_cast<std::uint8_t>(frame[transport - 17] + 1)), transport, TCPV4},
		{"inner udp, not tcp", changed(transport - 20 + 9, IPPROTO_UDP), transport, TCPV4},
		{"inner ipv4 under a tcpv6 type", frame, transport, TCPV6},
		{"inner fragment", changed(transport - 20 + 6, 0x20), transport, TCPV4},
		{"csum_start in the tunnel header", frame, outer_udp + 10, TCPV4},
		{"csum_start in the outer udp header", frame, outer_udp + 2, TCPV4},
	};
	for (const auto &c : cases) {
		vnet_header vnet = t_vnet(s);
		vnet.gso_type = c.gso_type;
		vnet.csum_start = static_cast<std::uint16_t>(c.csum_start);
		segment_plan plan;
		EXPECT_EQ(plan_segments(c.frame.data(), c.frame.size(), vnet, &plan), c.planned) << c.name;
	}
}

// ---------------------------------------------------------------- batches

bytes t_concatenate(const std::vector<bytes> &frames)
{
	bytes all;
	for (const bytes &frame : frames)
		all.insert(all.end(), frame.begin(), frame.end());
	return all;
}

// A batch carries as many segments as one UDP segmentation offload send
// may: at most 64, at most 65507 bytes, all but the last of one length.
TEST(Batches, SplitASuperFrameIntoSendsAndLayThemOut)
{
	const struct {
		shape s;
		std::vector<std::size_t> batches;  // segments per batch
	} cases[] = {
		{{"45 full frames", 4, IPPROTO_TCP, {}, 45 * 1448, 1448, TCPV4}, {43, 2}},
		{{"short last fits", 4, IPPROTO_TCP, {}, 43 * 1448 + 1, 1448, TCPV4}, {44}},
		{{"short last past the limit", 4, IPPROTO_TCP, {}, 43 * 1448 + 500, 1448, TCPV4}, {43, 1}},
		{{"small segments", 4, IPPROTO_TCP, {}, 100 * 100, 100, TCPV4}, {64, 36}},
		{{"one segment", 4, IPPROTO_TCP, {}, 500, 1448, TCPV4}, {1}},
		{{"udp", 4, IPPROTO_UDP, {}, 20 * 1472, 1472, UDP_L4}, {20}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.s.name);
		const bytes frame = t_packet(c.s, {FIRST_SEQUENCE, FIRST_ID, c.s.tcp_flags, t_payload(c.s.payload), true});
		segment_plan plan;
		ASSERT_TRUE(plan_segments(frame.data(), frame.size(), t_vnet(c.s), &plan));
		const std::vector<bytes> expected = t_expected_segments(c.s);
		std::size_t first = 0;
		for (std::size_t count : c.batches) {
			const segment_batch batch = next_batch(plan, first);
			ASSERT_EQ(batch.first, first);
			ASSERT_EQ(batch.count, count);
			if (count > 1) {
				EXPECT_EQ(batch.segment_length, expected[first].size());
			}
			std::uint8_t headers[GSO_SEND_SEGMENTS_MAX][SEGMENT_HEADERS_MAX];
			iovec vectors[2 * GSO_SEND_SEGMENTS_MAX];
			lay_out_batch(frame.data(), plan, batch, headers, vectors);
			bytes sent;
			for (std::size_t i = 0; i < 2 * batch.count; ++i) {
				const auto *base = static_cast<const std::uint8_t *>(vectors[i].iov_base);
				sent.insert(sent.end(), base, base + vectors[i].iov_len);
			}
			const std::vector<bytes> mine(expected.begin() + static_cast<std::ptrdiff_t>(first),
				expected.begin() + static_cast<std::ptrdiff_t>(first + count));
			EXPECT_EQ(sent, t_concatenate(mine));
			EXPECT_EQ(batch.bytes, sent.size());
			EXPECT_LE(batch.bytes, UDP_PAYLOAD_MAX);
			first += count;
		}
		EXPECT_EQ(first, plan.count);
	}
}

// ---------------------------------------------------------------- to the interface

// What frames_to_interface hands out, one entry a frame.
struct t_put_frame {
	bytes frame;  // behind its vnet header
	vnet_header vnet;
	std::size_t datagrams;
	std::size_t taken;  // bytes of the buffer
};

struct t_interface {
	std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(UDP_SLOT_SIZE);
	std::vector<t_put_frame> frames;
};

std::vector<t_put_frame> t_to_interface(const bytes &data, std::size_t segment_size, const merge_limits &limits)
{
	t_interface out;
	const interface_output output = {
		[](void *context) { return static_cast<t_interface *>(context)->buffer.data(); },
		[](void *context, std::size_t length, std::size_t datagrams, std::size_t taken, unsigned) {
			t_interface *o = static_cast<t_interface *>(context);
			const auto frame = o->buffer.begin() + VNET_HDR_LEN;
			t_put_frame put = {bytes(frame, frame + static_cast<std::ptrdiff_t>(length)), {}, datagrams, taken};
			memcpy(&put.vnet, o->buffer.data(), sizeof put.vnet);
			o->frames.push_back(put);
		},
		&out};
	frames_to_interface(gro_buffer_of(data.data(), data.size(), segment_size), limits, {0, false}, output, nullptr);
	return out.frames;
}

// A GRO buffer is its datagrams back to back, each of the segment size but
// the last; each becomes a frame of its own with a zero vnet header unless
// it merges. Every byte is handed out once, in order, and counted.
TEST(ToInterface, EveryDatagramOfAGroBufferOnceInOrder)
{
	const struct {
		std::size_t length;
		std::size_t segment_size;
		std::vector<std::size_t> frames;
	} cases[] = {
		{4542, 1514, {1514, 1514, 1514}},
		{4543, 1514, {1514, 1514, 1514, 1}},  // a link-status byte behind three frames
		{3100, 1514, {1514, 1514, 72}},
		{1514, 1514, {1514}},
		{60, 0, {60}},  // no GRO: one datagram
		{1, 0, {1}},
		{0, 0, {0}},  // an empty datagram is one too
		{100, 1514, {100}},
		{1000, 1, std::vector<std::size_t>(1000, 1)},  // more datagrams than GRO ever merges
	};
	for (const auto &c : cases) {
		const bytes data = t_payload(c.length);
		const std::vector<t_put_frame> got = t_to_interface(data, c.segment_size, {1500, 65535, 65535});
		std::vector<std::size_t> lengths;
		bytes all;
		for (const t_put_frame &f : got) {
			lengths.push_back(f.frame.size());
			EXPECT_EQ(f.datagrams, 1u);
			EXPECT_EQ(f.taken, f.frame.size());
			EXPECT_EQ(f.vnet.flags | f.vnet.gso_type | f.vnet.gso_size, 0);
			t_append(all, f.frame);
		}
		EXPECT_EQ(lengths, c.frames) << c.length << "/" << c.segment_size;
		EXPECT_EQ(all, data);
	}
}

// ---------------------------------------------------------------- merging

// The super-frame that the segments came from, as the receiving stack
// takes a merged one: its own lengths and IP checksum, the first segment's
// IP ID, and the TCP checksum left to offload (the pseudo-header sum).
bytes t_merged_frame(const shape &s, std::uint8_t flags)
{
	bytes frame = t_packet(s, {FIRST_SEQUENCE, FIRST_ID, flags, t_payload(s.payload), false});
	const std::size_t l3 = 14 + 4 * s.tags.size();
	const std::size_t l4 = l3 + (s.ip_version == 4 ? 20 : 40);
	const bool v4 = s.ip_version == 4;
	(void)l3;
	t_set16(frame, l4 + 16,
		t_fold(t_sum(t_pseudo_header(v4 ? V4_SRC : V6_SRC, v4 ? V4_DST : V6_DST, IPPROTO_TCP, frame.size() - l4))));
	return frame;
}

struct t_merge {
	std::size_t merged;
	vnet_header vnet;
	bytes frame;
};

constexpr merge_limits ROOMY = {65535, 65535, 65535};

// Merges frames as a GRO buffer holds them: back to back, each of the
// first one's length but the last.
t_merge t_merge_frames(const std::vector<bytes> &frames, const merge_limits &limits = ROOMY)
{
	const bytes all = t_concatenate(frames);
	for (std::size_t i = 1; i + 1 < frames.size(); ++i)
		EXPECT_EQ(frames[i].size(), frames[0].size()) << "not a GRO buffer: datagram " << i;
	std::vector<std::uint8_t> out(UDP_SLOT_SIZE);
	std::size_t length = 0;
	const gro_buffer datagrams = gro_buffer_of(all.data(), all.size(), frames.empty() ? 0 : frames[0].size());
	t_merge result = {merge_segments(datagrams, limits, out.data(), &length), {}, {}};
	if (result.merged >= 2) {
		memcpy(&result.vnet, out.data(), sizeof result.vnet);
		result.frame.assign(out.begin() + VNET_HDR_LEN, out.begin() + static_cast<std::ptrdiff_t>(VNET_HDR_LEN + length));
	}
	return result;
}

// Segments of one super-frame merge back into it, with a vnet header that
// lets the kernel cut it again the same way.
TEST(Merge, SegmentsOfOneStreamBecomeOneSuperFrame)
{
	const shape shapes[] = {
		{"tcpv4", 4, IPPROTO_TCP, {}, 43 * 1448 - 7, 1448, TCPV4, ACK | PSH},
		{"tcpv4 fin", 4, IPPROTO_TCP, {}, 3 * 1448, 1448, TCPV4, ACK | PSH | FIN},
		{"tcpv4 cwr", 4, IPPROTO_TCP, {}, 5 * 1448, 1448, TCPV4, ACK | CWR | ECE},
		{"tcpv4 tagged", 4, IPPROTO_TCP, {ETH_P_8021Q}, 10 * 1448, 1448, TCPV4, ACK},
		{"tcpv6", 6, IPPROTO_TCP, {}, 30 * 1428 + 5, 1428, TCPV6, ACK | PSH},
		{"two segments", 4, IPPROTO_TCP, {}, 1448 + 1, 1448, TCPV4, ACK},
	};
	for (const shape &s : shapes) {
		SCOPED_TRACE(s.name);
		const t_merge got = t_merge_frames(t_expected_segments(s));
		const std::size_t count = (s.payload + s.gso_size - 1) / s.gso_size;
		ASSERT_EQ(got.merged, count);
		EXPECT_EQ(got.frame, t_merged_frame(s, s.tcp_flags));
		const std::size_t l4 = 14 + 4 * s.tags.size() + (s.ip_version == 4 ? 20 : 40);
		EXPECT_EQ(got.vnet.flags, VNET_F_NEEDS_CSUM);
		const std::uint8_t ecn = (s.tcp_flags & CWR) != 0 ? VNET_GSO_ECN : 0;
		EXPECT_EQ(got.vnet.gso_type, (s.ip_version == 4 ? TCPV4 : TCPV6) | ecn);
		EXPECT_EQ(got.vnet.gso_size, s.gso_size);
		EXPECT_EQ(got.vnet.hdr_len, l4 + 20 + s.tcp_options);
		EXPECT_EQ(got.vnet.csum_start, l4);
		EXPECT_EQ(got.vnet.csum_offset, 16);
	}
}

// A merge makes only what the interface takes whole: segments that fit its
// MTU as IP packets (tags on top, as on the wire), and a super-frame within
// its GSO limits. Anything else the kernel would refuse, or segment in
// software.
TEST(Merge, OnlyWhatTheInterfaceTakesWhole)
{
	const shape full = {"", 4, IPPROTO_TCP, {}, 10 * 1448, 1448, TCPV4, ACK};  // 1500-byte IP packets
	const shape tagged = {"", 4, IPPROTO_TCP, {ETH_P_8021Q}, 4 * 1448, 1448, TCPV4, ACK};
	const shape jumbo = {"", 4, IPPROTO_TCP, {}, 3 * 4002, 4002, TCPV4, ACK};  // 4054-byte IP packets
	const std::size_t three_full = 14 + 20 + 32 + 3 * 1448;
	const struct {
		const char *name;
		shape s;
		merge_limits limits;
		std::size_t merged;
	} cases[] = {
		{"full segments, mtu 1500", full, {1500, 65535, 65535}, 10},
		{"full segments, mtu 1499", full, {1499, 65535, 65535}, 0},
		{"tagged full segments, mtu 1500", tagged, {1500, 65535, 65535}, 4},
		{"4054-byte segments, mtu 1500", jumbo, {1500, 65535, 65535}, 0},
		{"4054-byte segments, mtu 9000", jumbo, {9000, 65535, 65535}, 3},
		{"at most 4 segments", full, {1500, 65535, 4}, 4},
		{"at most 1 segment: none", full, {1500, 65535, 1}, 0},
		{"frame limit at three segments", full, {1500, three_full, 65535}, 3},
		{"frame limit a byte short of three", full, {1500, three_full - 1, 65535}, 2},
		{"nothing at all (no echo filter)", full, {0, 0, 0}, 0},
	};
	for (const auto &c : cases) {
		const t_merge got = t_merge_frames(t_expected_segments(c.s), c.limits);
		EXPECT_EQ(got.merged, c.merged) << c.name;
		if (got.merged >= 2) {
			EXPECT_LE(got.frame.size(), c.limits.frame_max) << c.name;
		}
	}
}

// A merge takes only what the receiving stack could have merged itself and
// stops before the first frame that does not continue the stream.
TEST(Merge, StopsWhereTheStreamDoesNotContinue)
{
	const shape s = {"tcpv4", 4, IPPROTO_TCP, {}, 4 * 1000, 1000, TCPV4, ACK};
	const std::vector<bytes> segments = t_expected_segments(s);
	const std::size_t tcp = 14 + 20;
	const auto changed = [&](std::size_t index, std::size_t at, std::uint8_t value) {
		std::vector<bytes> frames = segments;
		frames[index][at] = value;
		return frames;
	};
	std::vector<bytes> short_last = segments;
	short_last[3].erase(short_last[3].end() - 300, short_last[3].end());
	t_set16(short_last[3], 14 + 2, short_last[3].size() - 14);
	const shape udp = {"udp", 4, IPPROTO_UDP, {}, 3 * 1000, 1000, UDP_L4};

	const struct {
		const char *name;
		std::vector<bytes> frames;
		std::size_t merged;
		bool checksums_kept = false;  // the change spoils a checksum on purpose
	} cases[] = {
		{"all four", segments, 4},
		{"a shorter last", short_last, 4},
		{"bad tcp checksum in the third", changed(2, tcp + 16, static_cast<std::uint8_t>(segments[2][tcp + 16] ^ 1)), 2,
			true},
		{"bad tcp checksum in the first", changed(0, tcp + 16, static_cast<std::uint8_t>(segments[0][tcp + 16] ^ 1)), 0,
			true},
		{"bad ip checksum in the second", changed(1, 14 + 10, static_cast<std::uint8_t>(segments[1][14 + 10] ^ 1)), 0,
			true},
		{"sequence gap before the third", changed(2, tcp + 7, static_cast<std::uint8_t>(segments[2][tcp + 7] + 1)), 2},
		{"another port in the second", changed(1, tcp + 1, 0x99), 0},
		{"another acknowledgement in the second", changed(1, tcp + 11, 0x99), 0},
		{"psh on the first", changed(0, tcp + 13, ACK | PSH), 0},
		{"syn on the first", changed(0, tcp + 13, ACK | SYN), 0},
		{"cwr on the second", changed(1, tcp + 13, ACK | CWR), 0},
		{"another window in the third", changed(2, tcp + 15, 0x01), 2},
		{"another urgent pointer in the third", changed(2, tcp + 19, 0x01), 2},
		{"another ttl in the second", changed(1, 14 + 8, 1), 0},
		{"another ip id in the second", changed(1, 14 + 5, 0x42), 0},
		{"udp", t_expected_segments(udp), 0, true},
		{"one frame", {segments[0]}, 0},
	};
	for (const auto &c : cases) {
		std::vector<bytes> frames = c.frames;
		// Every changed frame gets sound checksums again, but where the case
		// spoils one on purpose, so that only the change itself counts.
		for (bytes &frame : frames) {
			if (c.checksums_kept)
				break;
			const bytes src(frame.begin() + 26, frame.begin() + 30);
			const bytes dst(frame.begin() + 30, frame.begin() + 34);
			const bytes segment(frame.begin() + static_cast<std::ptrdiff_t>(tcp), frame.end());
			t_set16(frame, tcp + 16, t_transport_checksum(src, dst, IPPROTO_TCP, segment));
			t_set16(frame, 14 + 10, 0);
			t_set16(frame, 14 + 10, t_checksum(bytes(frame.begin() + 14, frame.begin() + 34)));
		}
		EXPECT_EQ(t_merge_frames(frames).merged, c.merged) << c.name;
	}
}

// GRO buffers in turn, as a worker puts them: a merge that reaches a
// buffer's end may stay open for the next, and what is open at the end is
// put, as once nothing more is waiting. Each frame gets a buffer of its
// own, and a put is always of the buffer taken last.
struct t_buffers_out {
	std::vector<std::vector<std::uint8_t>> buffers;
	std::vector<t_put_frame> frames;
};

std::vector<t_put_frame> t_buffers_to_interface(const std::vector<std::vector<bytes>> &buffers,
	const merge_limits &limits, std::vector<bool> *open_after)
{
	t_buffers_out out;
	out.buffers.reserve(1000);  // taken buffers stay where they are
	const interface_output output = {
		[](void *context) {
			t_buffers_out *o = static_cast<t_buffers_out *>(context);
			o->buffers.emplace_back(UDP_SLOT_SIZE);
			return o->buffers.back().data();
		},
		[](void *context, std::size_t length, std::size_t datagrams, std::size_t taken, unsigned) {
			t_buffers_out *o = static_cast<t_buffers_out *>(context);
			const auto frame = o->buffers.back().begin() + VNET_HDR_LEN;
			t_put_frame put = {bytes(frame, frame + static_cast<std::ptrdiff_t>(length)), {}, datagrams, taken};
			memcpy(&put.vnet, o->buffers.back().data(), sizeof put.vnet);
			o->frames.push_back(put);
		},
		&out};
	merge_state open = {};
	for (const std::vector<bytes> &datagrams : buffers) {
		const bytes data = t_concatenate(datagrams);
		frames_to_interface(gro_buffer_of(data.data(), data.size(), datagrams.size() > 1 ? datagrams[0].size() : 0),
			limits, {0, false}, output, &open);
		open_after->push_back(open.out != nullptr);
	}
	close_merge(&open, output);
	EXPECT_EQ(open.out, nullptr);
	return out.frames;
}

// A host's super-frame that crossed in several GRO buffers merges into one
// frame again, across them, while each buffer continues the stream. Split
// again with its own vnet header, what comes out gives back the segments
// that went in, byte for byte: a segment whose checksum is wrong ends the
// merge and crosses as it came, never with a fresh checksum.
TEST(MergeAcrossBuffers, SplitMergeSplitGivesTheSameFrames)
{
	const shape s = {"tcpv4", 4, IPPROTO_TCP, {}, 45 * 1448 - 100, 1448, TCPV4, ACK};
	const std::vector<bytes> segments = t_expected_segments(s);
	const std::size_t tcp = 14 + 20;
	const auto resummed = [&](bytes frame) {
		const bytes segment(frame.begin() + static_cast<std::ptrdiff_t>(tcp), frame.end());
		t_set16(frame, tcp + 16, 0);
		t_set16(frame, tcp + 16, t_transport_checksum(V4_SRC, V4_DST, IPPROTO_TCP, {segment.begin(), segment.end()}));
		return frame;
	};
	const auto with = [&](std::size_t index, std::size_t at, std::uint8_t value, bool resum) {
		std::vector<bytes> frames = segments;
		frames[index][at] = value;
		if (resum)
			frames[index] = resummed(frames[index]);
		return frames;
	};
	const auto bad_sum = [&](std::size_t index) {
		return with(index, tcp + 16, static_cast<std::uint8_t>(segments[index][tcp + 16] ^ 1), false);
	};
	std::vector<bytes> other_stream = segments;
	for (std::size_t i = 43; i < other_stream.size(); ++i) {
		other_stream[i][tcp + 1] ^= 1;  // another destination port
		other_stream[i] = resummed(other_stream[i]);
	}
	const merge_limits roomy = {1500, 65535, 64};
	const struct {
		const char *name;
		std::vector<bytes> frames;
		std::vector<std::size_t> split;  // datagrams per GRO buffer
		merge_limits limits;
		std::vector<std::size_t> merged;  // datagrams per frame put
		std::vector<bool> open_after;     // a merge left open after each buffer
	} cases[] = {
		{"43 and 2", segments, {43, 2}, roomy, {45}, {true, false}},
		{"20, 20 and 5", segments, {20, 20, 5}, roomy, {45}, {true, true, false}},
		{"44 and a lone datagram", segments, {44, 1}, roomy, {45}, {true, false}},
		{"psh ends the first buffer's", with(42, tcp + 13, ACK | PSH, true), {43, 2}, roomy, {43, 2}, {false, false}},
		{"another stream in the second", other_stream, {43, 2}, roomy, {43, 2}, {true, false}},
		{"bad checksum opening the second", bad_sum(40), {40, 5}, roomy, {40, 1, 4}, {true, false}},
		{"bad checksum within the second", bad_sum(42), {40, 5}, roomy, {42, 1, 2}, {true, false}},
		{"bad checksum closing the first", bad_sum(42), {43, 2}, roomy, {42, 1, 2}, {false, false}},
		{"at most 43 segments", segments, {43, 2}, {1500, 65535, 43}, {43, 2}, {false, false}},
		{"frame limit at 44 segments", segments, {43, 2}, {1500, 66 + 44 * 1448, 64}, {44, 1}, {true, false}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<std::vector<bytes>> buffers;
		std::size_t at = 0;
		for (std::size_t n : c.split) {
			buffers.emplace_back(c.frames.begin() + static_cast<std::ptrdiff_t>(at),
				c.frames.begin() + static_cast<std::ptrdiff_t>(at + n));
			at += n;
		}
		std::vector<bool> open_after;
		const std::vector<t_put_frame> got = t_buffers_to_interface(buffers, c.limits, &open_after);
		EXPECT_EQ(open_after, c.open_after);
		std::vector<std::size_t> merged;
		std::vector<bytes> split_again;
		for (const t_put_frame &f : got) {
			merged.push_back(f.datagrams);
			if (f.vnet.gso_type == 0) {
				split_again.push_back(f.frame);
				continue;
			}
			bool planned;
			for (const bytes &segment : t_segment(f.frame, f.vnet, &planned))
				split_again.push_back(segment);
			EXPECT_TRUE(planned);
		}
		EXPECT_EQ(merged, c.merged);
		ASSERT_EQ(split_again.size(), c.frames.size());
		for (std::size_t i = 0; i < split_again.size(); ++i)
			EXPECT_EQ(split_again[i], c.frames[i]) << "segment " << i;
	}
}

}  // namespace

namespace {

// ---------------------------------------------------------------- fitting the path

// A TCP SYN from scratch, with the given options and sound checksums.
bytes t_syn(int ip_version, const std::vector<unsigned> &tags, const bytes &options, std::uint8_t flags = SYN)
{
	const bool v4 = ip_version == 4;
	bytes frame = {0x02, 0, 0x5e, 0x10, 0, 0x02, 0x02, 0, 0x5e, 0x10, 0, 0x01};
	for (unsigned tpid : tags) {
		t_put16(frame, tpid);
		t_put16(frame, 0x0064);
	}
	t_put16(frame, v4 ? ETH_P_IP : ETH_P_IPV6);
	bytes tcp;
	t_put16(tcp, 40000);
	t_put16(tcp, 5201);
	t_put32(tcp, 0x11223344);
	t_put32(tcp, flags & ACK ? 0x55667788 : 0);
	tcp.push_back(static_cast<std::uint8_t>((20 + options.size()) / 4 << 4));
	tcp.push_back(flags);
	t_put16(tcp, 64240);
	t_put16(tcp, 0);
	t_put16(tcp, 0);
	t_append(tcp, options);
	t_set16(tcp, 16, t_transport_checksum(v4 ? V4_SRC : V6_SRC, v4 ? V4_DST : V6_DST, IPPROTO_TCP, tcp));
	bytes ip;
	if (v4) {
		ip = {0x45, 0};
		t_put16(ip, 20 + tcp.size());
		ip.insert(ip.end(), {0x12, 0x34, 0x40, 0x00, 64, IPPROTO_TCP, 0, 0});
		ip = t_join(t_join(ip, V4_SRC), V4_DST);
		t_set16(ip, 10, t_checksum(ip));
	} else {
		ip = {0x60, 0, 0, 0};
		t_put16(ip, tcp.size());
		ip.insert(ip.end(), {IPPROTO_TCP, 64});
		ip = t_join(t_join(ip, V6_SRC), V6_DST);
	}
	return t_join(t_join(frame, ip), tcp);
}

// A handshake's MSS is lowered to what the budget carries (the frame less
// its link, IP and bare TCP headers), never raised; the options around it
// and every other byte stay, and the checksum stays sound. A frame that is
// no SYN, or whose options do not parse, is left alone.
TEST(FitThePath, MssClampedInHandshakesOnly)
{
	const bytes mss_1460 = {2, 4, 0x05, 0xb4};
	const bytes mss_1000 = {2, 4, 0x03, 0xe8};
	const bytes linux_syn = {2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 1, 3, 3, 7};  // MSS, SACK, TS, WS
	const bytes odd_place = {1, 2, 4, 0x05, 0xb4, 1, 1, 1};                                       // the value straddles two 16-bit words
	const bytes after_ts = {1, 1, 8, 10, 0, 0, 0, 1, 0, 0, 0, 0, 2, 4, 0x23, 0x28, 1, 3, 3, 7};
	const bytes bad_length = {2, 4, 0x05, 0xb4, 3, 9, 1, 0};  // window scale runs past the header
	const bytes mss_bad_length = {2, 3, 0x05, 0xb4};
	const bytes ends_first = {0, 0, 0, 0, 2, 4, 0x05, 0xb4};
	const struct {
		const char *name;
		bytes frame;
		std::size_t budget;
		unsigned mss;  // expected afterwards; 0: the frame must stay as it is
	} cases[] = {
		{"ipv4 syn, 1472-byte budget", t_syn(4, {}, mss_1460), 1472, 1418},
		{"ipv4 syn-ack", t_syn(4, {}, mss_1460, SYN | ACK), 1472, 1418},
		{"linux's syn options", t_syn(4, {}, linux_syn), 1472, 1418},
		{"value at an odd offset", t_syn(4, {}, odd_place), 1472, 1418},
		{"mss after the timestamps", t_syn(4, {}, after_ts), 1472, 1418},
		{"tagged", t_syn(4, {ETH_P_8021Q}, mss_1460), 1472, 1414},
		{"two tags", t_syn(4, {ETH_P_8021AD, ETH_P_8021Q}, mss_1460), 1472, 1410},
		{"ipv6", t_syn(6, {}, linux_syn), 1472, 1398},
		{"mss already small", t_syn(4, {}, mss_1000), 1472, 0},
		{"roomy path", t_syn(4, {}, mss_1460), 1572, 0},
		{"no mss option", t_syn(4, {}, {1, 3, 3, 7}), 1472, 0},
		{"no options", t_syn(4, {}, {}), 1472, 0},
		{"malformed length after the mss", t_syn(4, {}, bad_length), 1472, 1418},
		{"mss option of length 3", t_syn(4, {}, mss_bad_length), 1472, 0},
		{"end of options before the mss", t_syn(4, {}, ends_first), 1472, 0},
		{"not a syn", t_syn(4, {}, mss_1460, ACK), 1472, 0},
		{"budget below the headers", t_syn(4, {}, mss_1460), 40, 0},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		bytes frame = c.frame;
		EXPECT_EQ(clamp_mss(frame.data(), frame.size(), c.budget), c.mss != 0);
		if (c.mss == 0) {
			EXPECT_EQ(frame, c.frame);
			continue;
		}
		std::size_t l4 = 14;
		while (t_get16(frame, l4 - 2) == ETH_P_8021Q || t_get16(frame, l4 - 2) == ETH_P_8021AD)
			l4 += 4;
		const bool v4 = t_get16(frame, l4 - 2) == ETH_P_IP;
		l4 += v4 ? 20 : 40;
		std::size_t at = l4 + 20;
		while (frame[at] != 2)
			at += frame[at] == 1 ? 1 : frame[at + 1];
		EXPECT_EQ(t_get16(frame, at + 2), c.mss);
		const bytes segment(frame.begin() + static_cast<std::ptrdiff_t>(l4), frame.end());
		EXPECT_EQ(t_get16(frame, l4 + 16), t_transport_checksum(v4 ? V4_SRC : V6_SRC, v4 ? V4_DST : V6_DST, IPPROTO_TCP, segment));
		bytes others = frame;
		others[at + 2] = c.frame[at + 2];
		others[at + 3] = c.frame[at + 3];
		others[l4 + 16] = c.frame[l4 + 16];
		others[l4 + 17] = c.frame[l4 + 17];
		EXPECT_EQ(others, c.frame);
	}
}

// A TCP super-frame whose segments would not fit the path is cut at what
// fits, as the kernel would cut it for that MSS; UDP's datagram boundaries
// cannot move, and a plan that fits already stays.
TEST(FitThePath, TcpSuperFramesSegmentedAtTheBudget)
{
	const shape roomy = {"tcpv4", 4, IPPROTO_TCP, {}, 20 * 1448 + 9, 1448, TCPV4};
	const bytes frame = t_packet(roomy, {FIRST_SEQUENCE, FIRST_ID, roomy.tcp_flags, t_payload(roomy.payload), true});
	segment_plan plan;
	ASSERT_TRUE(plan_segments(frame.data(), frame.size(), t_vnet(roomy), &plan));
	EXPECT_FALSE(fit_segments(&plan, 1572));
	ASSERT_TRUE(fit_segments(&plan, 1372));
	shape fitted = roomy;
	fitted.gso_size = 1372 - (14 + 20 + 32);
	std::vector<bytes> got;
	for (std::size_t i = 0; i < plan.count; ++i) {
		std::uint8_t headers[SEGMENT_HEADERS_MAX];
		const std::size_t payload = write_segment_headers(frame.data(), plan, i, headers);
		bytes segment(headers, headers + plan.inner.header_end);
		const std::uint8_t *slice = frame.data() + plan.inner.header_end + i * plan.segment_payload;
		segment.insert(segment.end(), slice, slice + payload);
		EXPECT_LE(segment.size(), 1372u);
		got.push_back(segment);
	}
	EXPECT_EQ(got, t_expected_segments(fitted));

	const shape udp = {"udp", 4, IPPROTO_UDP, {}, 5 * 1472, 1472, UDP_L4};
	const bytes datagrams = t_packet(udp, {0, FIRST_ID, 0, t_payload(udp.payload), true});
	ASSERT_TRUE(plan_segments(datagrams.data(), datagrams.size(), t_vnet(udp), &plan));
	EXPECT_FALSE(fit_segments(&plan, 1372));
}

// What frame_to_tunnel hands its sender: every datagram's bytes.
std::vector<bytes> t_sent;

void t_collect(const tunnel_send &send)
{
	for (std::size_t i = 0; i < send.datagrams; ++i) {
		bytes datagram;
		for (const iovec &v : {send.vectors[2 * i], send.vectors[2 * i + 1]})
			datagram.insert(datagram.end(), static_cast<const std::uint8_t *>(v.iov_base),
				static_cast<const std::uint8_t *>(v.iov_base) + v.iov_len);
		t_sent.push_back(datagram);
	}
}

std::vector<bytes> t_into_tunnel(const bytes &frame, const path_fit &path)
{
	std::vector<std::uint8_t> slot(RAW_SLOT_SIZE);
	std::copy(frame.begin(), frame.end(), slot.begin() + VNET_HDR_LEN);
	const std::uint8_t control[CONTROL_SIZE] = {};
	t_sent.clear();
	frame_to_tunnel(slot.data(), VNET_HDR_LEN + frame.size(), control, path, t_collect);
	return t_sent;
}

// A whole TCP segment larger than the budget (of a connection whose MSS was
// agreed before the budget fell) is cut at it as a super-frame is, as the
// kernel would cut it for that MSS; one whose checksum is wrong, and any
// with the clamp off, goes whole.
TEST(FitThePath, WholeTcpSegmentsLargerThanTheBudgetSegmentedAtIt)
{
	for (const shape &whole : {shape{"tcpv4", 4, IPPROTO_TCP, {}, 1448, 1448, TCPV4},
		     shape{"tcpv6", 6, IPPROTO_TCP, {}, 1428, 1428, TCPV6}}) {
		SCOPED_TRACE(whole.name);
		const bytes frame =
			t_packet(whole, {FIRST_SEQUENCE, FIRST_ID, whole.tcp_flags, t_payload(whole.payload), false});
		const std::size_t headers = 14 + (whole.ip_version == 4 ? 20 : 40) + 32;
		shape fitted = whole;
		fitted.gso_size = 1232 - headers;
		EXPECT_EQ(t_into_tunnel(frame, {1232, true, UDP_PAYLOAD_MAX}), t_expected_segments(fitted));
		EXPECT_EQ(t_into_tunnel(frame, {1232, false, UDP_PAYLOAD_MAX}), std::vector<bytes>{frame});
		EXPECT_EQ(t_into_tunnel(frame, {frame.size(), true, UDP_PAYLOAD_MAX}), std::vector<bytes>{frame});
		bytes damaged = frame;
		damaged[headers + 7] ^= 1;
		EXPECT_EQ(t_into_tunnel(damaged, {1232, true, UDP_PAYLOAD_MAX}), std::vector<bytes>{damaged});
	}
}

}  // namespace

namespace {

// ---------------------------------------------------------------- merging UDP

// A UDP datagram of the frames below with sound checksums again after a
// change, found where a frame of shape s has them; its UDP checksum stays 0
// where it was 0.
void t_reseal_udp(bytes &frame, const shape &s)
{
	const std::size_t l3 = 14 + 4 * s.tags.size();
	const std::size_t l4 = t_transport_offset(s);
	const bool v4 = s.ip_version == 4;
	const auto at = [&](std::size_t from, std::size_t n) {
		return bytes(frame.begin() + static_cast<std::ptrdiff_t>(from), frame.begin() + static_cast<std::ptrdiff_t>(from + n));
	};
	const bytes src = v4 ? at(l3 + 12, 4) : at(l3 + 8, 16);
	const bytes dst = v4 ? at(l3 + 16, 4) : at(l3 + 24, 16);
	if (t_get16(frame, l4 + 6) != 0)
		t_set16(frame, l4 + 6, t_transport_checksum(src, dst, IPPROTO_UDP, at(l4, frame.size() - l4)));
	if (v4) {
		t_set16(frame, l3 + 10, 0);
		t_set16(frame, l3 + 10, t_checksum(at(l3, 20)));
	}
}

struct t_udp_merge {
	std::size_t merged;
	vnet_header vnet;
	bytes frame;
};

t_udp_merge t_merge_datagrams(const std::vector<bytes> &frames, const merge_limits &limits)
{
	const bytes all = t_concatenate(frames);
	std::vector<std::uint8_t> out(UDP_SLOT_SIZE);
	std::size_t length = 0;
	t_udp_merge result = {
		merge_datagrams(gro_buffer_of(all.data(), all.size(), frames[0].size()), limits, out.data(), &length), {}, {}};
	if (result.merged >= 2) {
		memcpy(&result.vnet, out.data(), sizeof result.vnet);
		result.frame.assign(out.begin() + VNET_HDR_LEN, out.begin() + static_cast<std::ptrdiff_t>(VNET_HDR_LEN + length));
	}
	return result;
}

// Datagrams of one UDP flow merge into one super-frame as far as the
// kernel's UDP GRO would merge them and its segmentation would make them
// again: cut with the super-frame's own vnet header, it gives back the
// datagrams merged, byte for byte, but that one sent without a checksum
// comes back with a valid one. Each case changes one datagram of a flow of
// six (and seals it again, unless the change is a damaged checksum).
TEST(MergeDatagrams, AsUdpGroWouldAndBackAgain)
{
	const shape v4 = {"udpv4", 4, IPPROTO_UDP, {}, 6 * 1472, 1472, UDP_L4};
	const shape v4_tagged = {"udpv4 tagged", 4, IPPROTO_UDP, {ETH_P_8021Q}, 6 * 1000, 1000, UDP_L4};
	const shape v6 = {"udpv6", 6, IPPROTO_UDP, {}, 6 * 1452, 1452, UDP_L4};
	const std::size_t l3 = 14;
	const std::size_t l4 = 14 + 20;
	using change = std::function<void(std::vector<bytes> &)>;
	const auto at = [](std::size_t index, std::size_t offset, std::uint8_t value) -> change {
		return [=](std::vector<bytes> &f) { f[index][offset] = value; };
	};
	const auto shorter_last = [](std::size_t cut, std::size_t l3_at, int ip_version) -> change {
		return [=](std::vector<bytes> &f) {
			bytes &last = f.back();
			last.erase(last.end() - static_cast<std::ptrdiff_t>(cut), last.end());
			const std::size_t l4_at = l3_at + (ip_version == 4 ? 20 : 40);
			t_set16(last, l4_at + 4, last.size() - l4_at);
			t_set16(last, l3_at + (ip_version == 4 ? 2 : 4), last.size() - l3_at - (ip_version == 4 ? 0 : 40));
		};
	};
	const auto no_checksum = [=](std::vector<std::size_t> which, std::size_t l4_at) -> change {
		return [=](std::vector<bytes> &f) {
			for (std::size_t i : which)
				t_set16(f[i], l4_at + 6, 0);
		};
	};
	const merge_limits roomy = {65535, 65535, 65535};
	const struct {
		const char *name;
		shape s;
		change changed;
		std::size_t merged;
		merge_limits limits = {65535, 65535, 65535};
		bool sealed = true;
	} cases[] = {
		{"equal lengths", v4, [](std::vector<bytes> &) {}, 6},
		{"a shorter last", v4, shorter_last(500, l3, 4), 6},
		{"a tagged flow", v4_tagged, [](std::vector<bytes> &) {}, 6},
		{"ipv6", v6, [](std::vector<bytes> &) {}, 6},
		{"ipv6, a shorter last", v6, shorter_last(1, l3, 6), 6},
		{"checksum 0 over ipv4, every datagram", v4, no_checksum({0, 1, 2, 3, 4, 5}, l4), 6},
		{"checksum 0 over ipv4, the third", v4, no_checksum({2}, l4), 6},
		{"checksum 0 over ipv6 is not merged", v6, no_checksum({2}, 14 + 40), 2},
		{"a wrong checksum in the fourth", v4, at(3, l4 + 7, 0x55), 3, roomy, false},
		{"a wrong checksum in the first", v4, at(0, l4 + 7, 0x55), 0, roomy, false},
		{"a wrong ipv4 header checksum in the second", v4, at(1, l3 + 11, 0x55), 0, roomy, false},
		{"an ip id gap before the fifth", v4, at(4, l3 + 5, 0x42), 4},
		{"another tos in the third", v4, at(2, l3 + 1, 0x10), 2},
		{"another ttl in the third", v4, at(2, l3 + 8, 1), 2},
		{"df off in the second", v4, at(1, l3 + 6, 0), 1},
		{"another source port in the second", v4, at(1, l4 + 1, 0x77), 1},
		{"another destination address in the fifth", v4, at(4, l3 + 19, 9), 4},
		{"another traffic class in the second (ipv6)", v6, at(1, l3 + 1, 0x40), 1},
		{"another flow label in the third (ipv6)", v6, at(2, l3 + 3, 0x01), 2},
		{"another hop limit in the third (ipv6)", v6, at(2, l3 + 7, 1), 2},
		{"at most 4 segments", v4, [](std::vector<bytes> &) {}, 4, {1500, 65535, 4}},
		{"datagrams of 1500-byte IP packets, mtu 1499", v4, [](std::vector<bytes> &) {}, 0, {1499, 65535, 65535}},
		{"frame limit at three datagrams", v4, [](std::vector<bytes> &) {}, 3, {1500, 14 + 28 + 3 * 1472, 65535}},
		{"udp merges refused by the interface", v4, [](std::vector<bytes> &) {}, 0, {1500, 65535, 65535, false}},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.name);
		std::vector<bytes> frames = t_expected_segments(c.s);
		c.changed(frames);
		if (c.sealed)
			for (bytes &frame : frames)
				t_reseal_udp(frame, c.s);
		t_udp_merge got = t_merge_datagrams(frames, c.limits);
		// A merge that the limits do not refuse ends where a datagram does
		// not follow; one of 1 is none.
		ASSERT_EQ(got.merged, c.merged >= 2 ? c.merged : 0u);
		if (got.merged < 2 || !c.limits.datagrams)
			continue;
		const std::size_t l4_at = t_transport_offset(c.s);
		EXPECT_EQ(got.vnet.flags, VNET_F_NEEDS_CSUM);
		EXPECT_EQ(got.vnet.gso_type, UDP_L4);
		EXPECT_EQ(got.vnet.gso_size, c.s.gso_size);
		EXPECT_EQ(got.vnet.hdr_len, l4_at + 8);
		EXPECT_EQ(got.vnet.csum_start, l4_at);
		EXPECT_EQ(got.vnet.csum_offset, 6);
		EXPECT_LE(got.frame.size(), c.limits.frame_max);
		bool planned;
		const std::vector<bytes> split = t_segment(got.frame, got.vnet, &planned);
		ASSERT_TRUE(planned);
		ASSERT_EQ(split.size(), got.merged);
		for (std::size_t i = 0; i < split.size(); ++i) {
			bytes expected = frames[i];
			if (t_get16(expected, l4_at + 6) == 0) {  // the kernel gives it its checksum
				EXPECT_NE(t_get16(split[i], l4_at + 6), 0u) << "datagram " << i;
				t_set16(expected, l4_at + 6, 1);
				t_reseal_udp(expected, c.s);
			}
			EXPECT_EQ(split[i], expected) << "datagram " << i;
		}
	}
}

// A GRO buffer of UDP datagrams goes onto the interface as super-frames of
// its runs and lone frames between them, every byte once and in order, and
// every datagram counted.
TEST(ToInterface, UdpRunsOfAGroBufferMerged)
{
	const shape s = {"udpv4", 4, IPPROTO_UDP, {}, 7 * 1000, 1000, UDP_L4};
	std::vector<bytes> frames = t_expected_segments(s);
	frames[3][14 + 20 + 7] ^= 0x55;  // a wrong UDP checksum: goes alone, as it came
	const std::vector<t_put_frame> got = t_to_interface(t_concatenate(frames), frames[0].size(), {1500, 65535, 65535});
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0].datagrams, 3u);
	EXPECT_EQ(got[0].vnet.gso_type, UDP_L4);
	EXPECT_EQ(got[1].datagrams, 1u);
	EXPECT_EQ(got[1].frame, frames[3]);
	EXPECT_EQ(got[1].vnet.gso_type, 0);
	EXPECT_EQ(got[2].datagrams, 3u);
	EXPECT_EQ(got[2].taken, 3 * frames[0].size());
}

}  // namespace
