"""TCP fitted to a 1500-byte path, with the hosts left at MTU 1500.

    [host_a] eth0 == lan0 [end_a] wan0 == wan0 [end_b] lan0 == eth0 [host_b]
    198.18.10.1/24        198.18.0.1/24    198.18.0.2/24      198.18.10.2/24

A full frame from a host at MTU 1500 rides in a 1542-byte datagram, which a
1500-byte path carries in two fragments. The endpoints lower the MSS of TCP
handshakes crossing either way to what one datagram carries (1418 bytes over
IPv4, 1398 over IPv6, 4 less per VLAN tag) and segment TCP super-frames at
that size, so that TCP needs no fragment. Everything else is fragmented as
before. ORVELIN_CLAMP_MSS=off gives the behaviour without the clamp.

Every link keeps the kernel's offloads. The datagrams that fit the path
carry the don't-fragment bit, those of segmentation-offload sends too, so
that a router further on answers "fragmentation needed"; the fragments of
those that do not fit carry none.

A narrow hop further on whose routers send no "fragmentation needed" (nor
"packet too big") is found by the same full-sized segment sent three times
in a row: TCP then crosses it both ways, over an IPv4 and an IPv6 WAN,
without a fragment; ORVELIN_PATH_MTU fits TCP to it from the start.
"""
import contextlib
import hashlib
import os
import socket
import struct
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
TRANSFER_BYTES = 8 << 20
WAN_MTU = 1500
DF = 0x4000
MF = 0x2000


@contextlib.contextmanager
def environment(**settings):
    """The endpoints started in the block see these environment variables."""
    saved = {name: os.environ.get(name) for name in settings}
    os.environ.update(settings)
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value


def fragments(topo, *namespaces):
    """IP fragments made and taken in by the namespaces so far."""
    counts = [topo.snmp(ns, "Ip") for ns in namespaces]
    return sum(c["FragCreates"] + c["ReasmReqds"] for c in counts)


def wan_udp_packets(captured):
    """(IP total length, DF, MF, fragment offset) of the IPv4 packets of the
    tunnel's UDP on a WAN capture, status datagrams left out."""
    out = []
    for data in captured:
        if len(data) < 34 or data[12:14] != b"\x08\x00" or data[23] != socket.IPPROTO_UDP:
            continue
        total, flags = struct.unpack("!H2xH", data[16:22])
        if total == 29:
            continue
        out.append((total, bool(flags & DF), bool(flags & MF), (flags & 0x1FFF) * 8))
    return out


def syn_mss(frame):
    """The MSS option of an untagged IPv4 TCP SYN frame, or None."""
    if frame[12:14] != b"\x08\x00" or frame[23] != socket.IPPROTO_TCP:
        return None
    tcp = 14 + (frame[14] & 15) * 4
    if not frame[tcp + 13] & 0x02:
        return None
    at, end = tcp + 20, tcp + (frame[tcp + 12] >> 4) * 4
    while at < end and frame[at] != 0:
        if frame[at] == 1:
            at += 1
            continue
        if frame[at] == 2:
            return struct.unpack("!H", frame[at + 2:at + 4])[0]
        at += frame[at + 1]
    return None


class TwoSitesAt1500(unittest.TestCase):
    def transfer(self, sites, side, port, family=socket.AF_INET):
        data = os.urandom(TRANSFER_BYTES)
        digest, count, seconds = sites.transfer(data, side=side, port=port, family=family, timeout=30)
        self.assertEqual((count, digest), (len(data), hashlib.sha256(data).hexdigest()))
        print(f"  {side}: {count * 8 / seconds / 1e9:.2f} Gbit/s", flush=True)

    def test_tcp_fits_without_fragments_and_the_clamp_can_be_turned_off(self):
        """IPv4 and IPv6 TCP both ways intact, no fragment on the WAN for it,
        and what the WAN carries has the don't-fragment bit; with the clamp
        off the same transfers are fragmented."""
        for clamp in ("on", "off"):
            with self.subTest(clamp=clamp), netns.Topology() as topo, environment(ORVELIN_CLAMP_MSS=clamp):
                sites = net.TwoSites(topo, BINARY, wan_mtu=WAN_MTU, start=False)
                sites.enable_ipv6()
                sites.start()
                wire = net.packet_socket(sites.end_b, "wan0", timeout=0.5)
                self.assertEqual(sites.ping().returncode, 0)
                before = fragments(topo, sites.end_a, sites.end_b)
                for family in (socket.AF_INET, socket.AF_INET6):
                    for side, port in (("a", 5401), ("b", 5402)):
                        self.transfer(sites, side, port + (10 if family == socket.AF_INET6 else 0), family)
                made = fragments(topo, sites.end_a, sites.end_b) - before
                captured = wan_udp_packets(net.recv_all(wire, quiet=0.2, limit=2000, total=2))
                wire.close()
                self.assertEqual(sites.stop(), (1, 1))
                self.assertTrue(captured, "nothing of the tunnel's seen on the WAN")
                if clamp == "on":
                    self.assertEqual(made, 0, "IP fragments on the WAN")
                    odd = [p for p in captured if not p[1] or p[2] or p[3]]
                    self.assertEqual(odd[:5], [], f"{len(odd)} of {len(captured)} without DF or fragments")
                else:
                    self.assertGreater(made, 0, "no fragments without the clamp: the test shows nothing")
                    self.assertTrue(any(mf or offset for _, _, mf, offset in captured), "no fragment seen")

    def test_dont_fragment_bit_on_what_fits_and_fragments_of_what_does_not(self):
        """A frame that fits leaves in one datagram with DF; a full frame that
        no clamp can shrink (not TCP) leaves in two fragments without it."""
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY, mtu=WAN_MTU)
            wire = net.packet_socket(site.peer_ns, "wan0", timeout=0.5)
            for size in (1000, 1514):
                site.lan.send(net.test_frame(size, size))
            self.assertEqual(len(site.frames_at_peer()), 2)
            packets = wan_udp_packets(net.recv_all(wire, quiet=0.3, total=3))
            self.assertEqual(site.endpoint.stop(), 1)
            wire.close()
        self.assertIn((1000 + 28, True, False, 0), packets)
        self.assertIn((1500, False, True, 0), packets)
        self.assertIn((1514 + 28 - 1480, False, False, 1480), packets)

    def test_handshakes_clamped_both_ways_tagged_too(self):
        """A SYN from the LAN and a SYN-ACK from the tunnel, plain and tagged,
        with an MSS of 1460: both reach the far side with the MSS lowered,
        the checksum sound; a SYN with a small MSS goes as it is."""
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY, mtu=WAN_MTU)
            cases = [  # (from the LAN, tag, MSS sent, MSS expected)
                (True, b"", 1460, 1418),
                (True, b"\x81\x00\x00\x64", 1460, 1414),
                (True, b"", 1200, 1200),
                (False, b"", 1460, 1418),
            ]
            for from_lan, tag, mss, expected in cases:
                with self.subTest(from_lan=from_lan, tagged=bool(tag), mss=mss):
                    frame = syn_frame(tag, mss, ack=not from_lan)
                    if from_lan:
                        site.lan.send(frame)
                        got = site.frames_at_peer()
                    else:
                        site.peer.send(frame)
                        got = net.recv_all(site.lan, quiet=0.5, keep=lambda d: d[12:14] in (b"\x08\x00", b"\x81\x00")
                                           and len(d) == len(frame))
                    self.assertEqual(len(got), 1, got)
                    plain = got[0][:12] + got[0][16:] if tag else got[0]
                    self.assertEqual(syn_mss(plain), expected)
                    tcp = plain[34:]
                    pseudo = plain[26:34] + struct.pack("!BBH", 0, 6, len(tcp))
                    self.assertEqual(net.ones_sum(pseudo + tcp), 0xFFFF, "TCP checksum")
            self.assertEqual(site.endpoint.stop(), 1)
            site.lan.close()
            site.peer.close()


def syn_frame(tag, mss, ack=False):
    """An IPv4 TCP SYN (or SYN-ACK) with MSS, SACK-permitted, timestamps and
    window scale, as Linux sends one; checksums sound."""
    src, dst = socket.inet_aton("198.18.10.1"), socket.inet_aton("198.18.10.2")
    options = struct.pack("!BBH", 2, 4, mss) + bytes([4, 2, 8, 10]) + struct.pack("!II", 7, 0) + bytes([1, 3, 3, 7])
    tcp = struct.pack("!HHIIBBHHH", 40000, 5201, 1000, 2000 if ack else 0, (20 + len(options)) // 4 << 4,
                      0x12 if ack else 0x02, 64240, 0, 0) + options
    pseudo = src + dst + struct.pack("!BBH", 0, 6, len(tcp))
    tcp = tcp[:16] + struct.pack("!H", 0xFFFF - net.ones_sum(pseudo + tcp)) + tcp[18:]
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp), 1, 0x4000, 64, 6, 0, src, dst)
    ip = ip[:10] + struct.pack("!H", 0xFFFF - net.ones_sum(ip)) + ip[12:]
    return net.TEST_DST + net.TEST_SRC + tag + b"\x08\x00" + ip + tcp


class NarrowerLinkFurtherOn(unittest.TestCase):
    """end_a -- 1500 -- router -- 1500, then 1400 -- end_b. The router's far
    link narrows while a bulk transfer runs: its first datagrams that do not
    fit draw "fragmentation needed", the endpoint learns the path MTU, and
    from then on super-frames are segmented to fit it. The transfer
    finishes intact, and a new connection is clamped lower from its start:
    it needs no fragment at all."""

    def test_path_narrows_under_a_transfer(self):
        with netns.Topology() as topo:
            host_a, end_a, router, end_b, host_b = (topo.netns(n) for n in ("ha", "ea", "r", "eb", "hb"))
            topo.veth(host_a, "eth0", end_a, "lan0", addr1="198.18.10.1/24")
            topo.veth(host_b, "eth0", end_b, "lan0", addr1="198.18.10.2/24")
            topo.veth(end_a, "wan0", router, "r0", addr1="198.18.0.1/24", addr2="198.18.0.254/24")
            topo.veth(router, "r1", end_b, "wan0", addr1="198.18.5.254/24", addr2="198.18.5.2/24")
            topo.run(router, "sysctl", "-qw", "net.ipv4.ip_forward=1")
            topo.run(end_a, "ip", "route", "add", "198.18.5.0/24", "via", "198.18.0.254")
            topo.run(end_b, "ip", "route", "add", "198.18.0.0/24", "via", "198.18.5.254")
            b = net.start_orvelin(topo, BINARY, end_b, "lan0", 7002, "198.18.0.1", 7001)
            a = net.start_orvelin(topo, BINARY, end_a, "lan0", 7001, "198.18.5.2", 7002)
            self.assertEqual(topo.run(host_a, "ping", "-c", "3", "-i", "0.2", "-W", "2", "198.18.10.2",
                                      check=False).returncode, 0)
            # Long enough that the link narrows halfway, even at full speed.
            data = os.urandom(16 << 20) * 16
            result = {}

            def bulk():
                try:
                    result["got"] = net.tcp_transfer(host_a, host_b, "198.18.10.2", data, 5501, timeout=60)
                except AssertionError as e:
                    result["error"] = e
                result["done_at"] = time.monotonic()

            worker = threading.Thread(target=bulk, daemon=True)
            worker.start()
            time.sleep(0.1)
            for ns, ifname in ((router, "r1"), (end_b, "wan0")):
                topo.run(ns, "ip", "link", "set", ifname, "mtu", "1400")
            narrowed_at = time.monotonic()
            worker.join(90)
            self.assertGreater(result["done_at"], narrowed_at, "the transfer ended before the link narrowed")
            self.assertNotIn("error", result)
            digest, count, _ = result["got"]
            self.assertEqual((count, digest), (len(data), hashlib.sha256(data).hexdigest()))
            learned = topo.run(end_a, "ip", "route", "get", "198.18.5.2").stdout
            self.assertIn("mtu 1400", learned)

            before = fragments(topo, end_a, end_b)
            fresh = os.urandom(TRANSFER_BYTES)
            digest, count, _ = net.tcp_transfer(host_a, host_b, "198.18.10.2", fresh, 5502, timeout=30)
            self.assertEqual((count, digest), (len(fresh), hashlib.sha256(fresh).hexdigest()))
            self.assertEqual(fragments(topo, end_a, end_b) - before, 0, "fragments for a new connection")
            for endpoint in (a, b):
                self.assertNotIn("exited", endpoint.output)
            for endpoint in (a, b):
                with contextlib.suppress(BrokenPipeError):
                    endpoint.send("q\n")
            self.assertEqual((a.wait_exit(), b.wait_exit()), (1, 1))


class NarrowHopThatFiltersIcmp(unittest.TestCase):
    def check_crossing(self, family, env=None):
        """TCP both ways at once, intact, over the narrow hop: each endpoint
        meets the black hole for itself. Returns the fragments made on the
        way and the MSS options of the handshakes from host A as host B
        took them in."""
        with netns.Topology() as topo:
            path = net.NarrowHop(topo, BINARY, family, env)
            wire = net.packet_socket(path.host_b, "eth0", timeout=0.5)
            before = path.fragments()
            results = {}

            def transfer(side, port):
                data = os.urandom(TRANSFER_BYTES)
                try:
                    digest, count, seconds = path.transfer(data, side, port)
                    results[side] = (count, digest) == (len(data), hashlib.sha256(data).hexdigest()), seconds
                except AssertionError as e:
                    results[side] = e

            threads = [threading.Thread(target=transfer, args=(side, port), daemon=True)
                       for side, port in (("a", 5701), ("b", 5702))]
            for thread in threads:
                thread.start()
            for thread in threads:
                thread.join(40)
            made = path.fragments() - before
            host_a = socket.inet_aton(net.NarrowHop.HOST_A)
            handshakes = {syn_mss(f) for f in net.recv_all(wire, quiet=0.2, total=2)
                          if f[26:30] == host_a and syn_mss(f) is not None}
            wire.close()
            for endpoint in (path.a, path.b):
                self.assertNotIn("exited", endpoint.output)
            self.assertEqual(path.stop(), (1, 1))
            for side in ("a", "b"):
                self.assertIsInstance(results.get(side), tuple, f"{side}: {results.get(side)}")
                intact, seconds = results[side]
                self.assertTrue(intact, f"{side}: damaged")
                print(f"  {side}: {TRANSFER_BYTES * 8 / seconds / 1e9:.2f} Gbit/s in {seconds:.1f} s", file=sys.stderr)
            return made, handshakes

    def test_tcp_crosses_both_ways(self):
        """Full-sized segments are lost without a word until the endpoint
        sees the same one sent three times in a row; from then on the path
        is taken as 1280 bytes wide, TCP is fitted to it, and what the hosts
        send again at their old size is segmented at it: no fragment."""
        for family in (socket.AF_INET, socket.AF_INET6):
            with self.subTest(wan="IPv6" if family == socket.AF_INET6 else "IPv4"):
                made, _ = self.check_crossing(family)
                self.assertEqual(made, 0, "fragments on the path")

    def test_path_mtu_setting_fits_tcp_from_the_start(self):
        """ORVELIN_PATH_MTU=1400: the handshakes are clamped to the narrow
        hop (1400 less the tunnel's 28 or 48 bytes, the frame's 54), so that
        nothing is lost to find it, and nothing is fragmented; a value out
        of range is no setting (clamped to the first hop's 1500)."""
        cases = [  # (WAN, setting, MSS that host B sees)
            (socket.AF_INET, "1400", {1318}),
            (socket.AF_INET6, "1400", {1298}),
            (socket.AF_INET6, "1279", {1398}),
            (socket.AF_INET, "1400 bytes", {1418}),
        ]
        for family, setting, expected in cases:
            with self.subTest(wan="IPv6" if family == socket.AF_INET6 else "IPv4", setting=setting):
                made, handshakes = self.check_crossing(family, {"ORVELIN_PATH_MTU": setting})
                self.assertEqual(handshakes, expected)
                if setting == "1400":
                    self.assertEqual(made, 0, "fragments on the path")


if __name__ == "__main__":
    net.run_tests()
