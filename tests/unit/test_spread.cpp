// Spreading flows over workers: the worker count a setting and the cores
// give, and the flow hash that picks a frame's worker on the way from the
// tunnel. The hash must be one value for every frame of a flow (both ways,
// every fragment and every whole datagram of a UDP flow), tell TCP streams
// of one pair of hosts apart by their ports, however those are chosen, and
// depend on the key drawn at start-up.
#include "orvelin.h"
#include "t_bytes.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(WorkersWanted, SettingOrCores)
{
	struct row {
		const char *setting;
		int cores;
		int workers;
	};
	const row rows[] = {
		{nullptr, 1, 1},  // one core: one worker, today's layout
		{nullptr, 2, 1},  // a worker's two threads take both
		{nullptr, 3, 1},
		{nullptr, 8, 4},
		{nullptr, 15, 7},
		{nullptr, 64, WORKERS_MAX},  // the default's cap
		{"1", 64, 1},
		{"3", 1, 3},  // a setting beats the cores
		{"8", 2, 8},
		{"08", 2, 8},
		{"", 8, 4},  // empty: no setting
	};
	for (const row &r : rows)
		EXPECT_EQ(workers_wanted(r.setting, r.cores), r.workers)
			<< (r.setting ? r.setting : "(none)") << " on " << r.cores << " cores";
}

// Anything but a whole number from 1 to the cap ends the process (its line,
// which names the setting, is the command line tests').
TEST(WorkersWanted, BadSettingsEnd)
{
	for (const char *setting : {"0", "-2", "abc", "3x", " 3", "+3", "2.0", "9", "100", "99999999999999999999"})
		EXPECT_EXIT(workers_wanted(setting, 8), testing::ExitedWithCode(1), "") << setting;
}

constexpr unsigned ETHERTYPE_IPV4 = 0x0800;
constexpr unsigned ETHERTYPE_IPV6 = 0x86DD;

bytes ethernet(unsigned ethertype, unsigned vlan_tags = 0)
{
	bytes frame = {2, 0, 0, 0, 0, 2, 2, 0, 0, 0, 0, 1};
	for (unsigned i = 0; i < vlan_tags; ++i) {
		t_put16(frame, 0x8100);
		t_put16(frame, 100 + i);
	}
	t_put16(frame, ethertype);
	return frame;
}

// An IPv4 packet of protocol with ports (when it has them) behind; fragment
// is the flags-and-offset field.
bytes ipv4(const bytes &source, const bytes &destination, unsigned protocol, unsigned source_port,
	unsigned destination_port, unsigned fragment = 0, unsigned vlan_tags = 0)
{
	bytes frame = ethernet(ETHERTYPE_IPV4, vlan_tags);
	const bytes header = {0x45, 0, 0, 48, 0, 1, static_cast<std::uint8_t>(fragment >> 8),
		static_cast<std::uint8_t>(fragment), 64, static_cast<std::uint8_t>(protocol), 0, 0};
	t_append(frame, header);
	t_append(frame, source);
	t_append(frame, destination);
	if (fragment & 0x1fff) {
		t_append(frame, bytes(28, 0xAB));  // a later fragment: payload bytes where ports would be
		return frame;
	}
	t_put16(frame, source_port);
	t_put16(frame, destination_port);
	t_append(frame, bytes(24, 0));
	return frame;
}

bytes ipv6(const bytes &source, const bytes &destination, unsigned next_header, unsigned source_port,
	unsigned destination_port)
{
	bytes frame = ethernet(ETHERTYPE_IPV6);
	const bytes header = {0x60, 0, 0, 0, 0, 28, static_cast<std::uint8_t>(next_header), 64};
	t_append(frame, header);
	t_append(frame, source);
	t_append(frame, destination);
	t_put16(frame, source_port);
	t_put16(frame, destination_port);
	t_append(frame, bytes(24, 0));
	return frame;
}

std::uint32_t hash_of(const bytes &frame)
{
	return frame_flow_hash(g.flow_key, frame.data(), frame.size());
}

const bytes HOST_A = {198, 18, 10, 1};
const bytes HOST_B = {198, 18, 10, 2};
const bytes HOST_A6 = {0x20, 0x01, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const bytes HOST_B6 = {0x20, 0x01, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

TEST(FrameFlowHash, OneValuePerFlow)
{
	struct row {
		std::string name;
		bytes one;
		bytes other;
	};
	const row rows[] = {
		{"TCP both ways", ipv4(HOST_A, HOST_B, IPPROTO_TCP, 40000, 5201), ipv4(HOST_B, HOST_A, IPPROTO_TCP, 5201, 40000)},
		{"UDP over IPv6 both ways", ipv6(HOST_A6, HOST_B6, IPPROTO_UDP, 6000, 53),
			ipv6(HOST_B6, HOST_A6, IPPROTO_UDP, 53, 6000)},
		{"first and later fragment", ipv4(HOST_A, HOST_B, IPPROTO_UDP, 6000, 7000, 0x2000),
			ipv4(HOST_A, HOST_B, IPPROTO_UDP, 0, 0, 0x00b9)},
		{"a fragment and a whole datagram of one UDP flow", ipv4(HOST_A, HOST_B, IPPROTO_UDP, 0, 0, 0x00b9),
			ipv4(HOST_A, HOST_B, IPPROTO_UDP, 6000, 7000)},
		{"an IPv6 fragment and a whole datagram", ipv6(HOST_A6, HOST_B6, 44, 0x1100, 1),
			ipv6(HOST_A6, HOST_B6, IPPROTO_UDP, 6000, 7000)},
		{"a fragment of TCP and a whole segment's addresses", ipv4(HOST_A, HOST_B, IPPROTO_TCP, 0, 0, 0x00b9),
			ipv4(HOST_A, HOST_B, IPPROTO_UDP, 1, 2)},
		{"under a VLAN tag and without", ipv4(HOST_A, HOST_B, IPPROTO_TCP, 40000, 5201, 0, 1),
			ipv4(HOST_A, HOST_B, IPPROTO_TCP, 40000, 5201)},
	};
	for (const row &r : rows)
		EXPECT_EQ(hash_of(r.one), hash_of(r.other)) << r.name;
}

// How many flow table entries (the hash's low 16 bits) the streams take.
template <typename Frame>
std::size_t table_entries(unsigned streams, Frame frame_of)
{
	std::set<std::uint32_t> entries;
	for (unsigned i = 0; i < streams; ++i)
		entries.insert(hash_of(frame_of(i)) & 0xffff);
	return entries.size();
}

TEST(FrameFlowHash, TcpStreamsOfOnePairSpread)
{
	struct row {
		std::string name;
		bytes (*frame_of)(unsigned);
	};
	const row rows[] = {
		// Parallel streams of one tool: consecutive source ports, one
		// destination port.
		{"consecutive ports", [](unsigned i) { return ipv4(HOST_A, HOST_B, IPPROTO_TCP, 40000 + i, 5201); }},
		// Ports chosen so that every pair has the same exclusive or.
		{"ports of one xor",
			[](unsigned i) { return ipv4(HOST_A, HOST_B, IPPROTO_TCP, (40000 ^ 5201) ^ (5201 + i), 5201 + i); }},
		{"ports of one sum", [](unsigned i) { return ipv4(HOST_A, HOST_B, IPPROTO_TCP, 40000 - i, 5201 + i); }},
	};
	for (const row &r : rows)
		EXPECT_GE(table_entries(64, r.frame_of), 62u) << r.name << ": streams crowd into few entries";
}

TEST(FrameFlowHash, UdpGoesByAddresses)
{
	// Every UDP flow between two hosts is one flow to the workers, so that
	// none of its datagrams, whole or fragment, passes another.
	EXPECT_EQ(table_entries(64, [](unsigned i) { return ipv4(HOST_A, HOST_B, IPPROTO_UDP, 40000 + i, 53); }), 1u);
	EXPECT_EQ(table_entries(64, [](unsigned i) {
		bytes host = HOST_B;
		host[3] = static_cast<std::uint8_t>(i);
		return ipv4(HOST_A, host, IPPROTO_UDP, 40000, 53);
	}),
		64u);
}

TEST(FrameFlowHash, KeyedAtStartUp)
{
	const flow_hash_key saved = g.flow_key;
	const bytes frame = ipv4(HOST_A, HOST_B, IPPROTO_TCP, 40000, 5201);
	std::set<std::uint32_t> hashes;
	for (std::uint64_t k = 0; k < 16; ++k) {
		g.flow_key = {k * 0x9e3779b97f4a7c15u, ~k};
		hashes.insert(hash_of(frame));
	}
	choose_flow_key();
	const flow_hash_key drawn = g.flow_key;
	choose_flow_key();
	EXPECT_FALSE(drawn.k0 == g.flow_key.k0 && drawn.k1 == g.flow_key.k1) << "two draws gave one key";
	g.flow_key = saved;
	EXPECT_EQ(hashes.size(), 16u) << "the key does not change the hash";
}

TEST(FrameFlowHash, AnyBytes)
{
	// Short and odd frames are hashed from what they hold, never read past.
	const bytes whole = ipv4(HOST_A, HOST_B, IPPROTO_TCP, 40000, 5201);
	for (std::size_t length = 0; length <= whole.size(); ++length) {
		const bytes cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
		hash_of(cut);  // ASan checks the reads
	}
	EXPECT_EQ(frame_flow_hash(g.flow_key, nullptr, 0), 0u);
	// Frames that are not IP go by their link addresses.
	bytes arp = ethernet(0x0806);
	t_append(arp, bytes(28, 0));
	bytes reversed = arp;
	std::swap_ranges(reversed.begin(), reversed.begin() + 6, reversed.begin() + 6);
	EXPECT_EQ(hash_of(arp), hash_of(reversed));
}

}  // namespace
