"""The tunnel over an IPv6 underlay: the WAN carries IPv6 alone (2001:2::/48,
fe80::/64), the sites' hosts talk IPv4 (and IPv6 link-local) over it.

- Two sites at the kernel's offloads on a 1500-byte IPv6 WAN: TCP both ways
  (IPv4 and IPv6 inside) intact and without a fragment on the WAN, which
  holds only if the frame budget counts the 48 bytes of IPv6 and UDP
  headers; UDP, pings, and VLAN-tagged frames cross; full 1514-byte frames,
  which no clamp can shrink, leave in two fragments made at the source.
- Every ICMPv6 error that the kernel reports on the connected socket,
  crafted about the tunnel's datagrams, and the real ones of a router with a
  narrower link and a prohibit route and of a peer without its port: the
  endpoint keeps running and forwards again.
- The loop guard: a peer reached through the bridged interface, by a route
  or by a link-local address's scope, is refused.
"""
import errno
import hashlib
import os
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
TRANSFER_BYTES = 8 << 20
WAN_MTU = 1500
FULL_FRAME = 1514
FULL_FRAMES = 50


def snmp6(topo, namespace):
    """A namespace's /proc/net/snmp6 as {counter name: value}."""
    lines = topo.run(namespace, "cat", "/proc/net/snmp6").stdout.splitlines()
    return {name: int(value) for name, value in (line.split() for line in lines if line.strip())}


def fragments6(topo, *namespaces):
    """IPv6 fragments made and taken in by the namespaces so far."""
    counts = [snmp6(topo, ns) for ns in namespaces]
    return sum(c["Ip6FragCreates"] + c["Ip6ReasmReqds"] for c in counts)


def icmp6_received(topo, namespace):
    """ICMPv6 destination unreachable and packet too big messages that the
    namespace took in."""
    counts = snmp6(topo, namespace)
    return counts["Icmp6InDestUnreachs"] + counts["Icmp6InPktTooBigs"]


def wan_fragments(captured):
    """IPv6 packet lengths (header included) of the fragments on a WAN
    capture: [(length, fragment offset, more fragments)]."""
    out = []
    for data in captured:
        if len(data) >= 62 and data[12:14] == b"\x86\xdd" and data[20] == 44:
            offset_flags = struct.unpack("!H", data[56:58])[0]
            out.append((40 + struct.unpack("!H", data[18:20])[0], offset_flags & ~7, bool(offset_flags & 1)))
    return out


class TwoSitesOverIPv6(netns.SharedTopology):
    @classmethod
    def build(cls):
        cls.sites = net.TwoSites(cls.topo, BINARY, wan_mtu=WAN_MTU, wan_family=socket.AF_INET6, start=False)
        cls.sites.enable_ipv6()
        cls.sites.start()

    @classmethod
    def finish(cls):
        assert cls.sites.stop() == (1, 1), (cls.sites.a.output, cls.sites.b.output)
        for endpoint in (cls.sites.a, cls.sites.b):
            assert "exited" not in endpoint.output, endpoint.output

    def test_progress_lines_show_the_ipv6_peer(self):
        self.assertIn(f"binded to local port :: {self.sites.PORT_A}.\nwill send to 2001:2::2 "
                      f"{self.sites.PORT_B}.\n", self.sites.a.output)
        # No IPv4 address on the WAN at all: the tunnel cannot be riding IPv4.
        for ns in (self.sites.end_a, self.sites.end_b):
            self.assertEqual(self.topo.run(ns, "ip", "-4", "addr", "show", "dev", "wan0").stdout, "")

    def test_tcp_both_ways_intact_and_unfragmented(self):
        before = fragments6(self.topo, self.sites.end_a, self.sites.end_b)
        for family in (socket.AF_INET, socket.AF_INET6):
            for side, port in (("a", 5601), ("b", 5602)):
                with self.subTest(family=family.name, side=side):
                    data = os.urandom(TRANSFER_BYTES)
                    digest, count, seconds = self.sites.transfer(
                        data, side=side, port=port + (10 if family == socket.AF_INET6 else 0),
                        family=family, timeout=60)
                    self.assertEqual((count, digest), (len(data), hashlib.sha256(data).hexdigest()))
                    print(f"  tcp {family.name} {side}: {count * 8 / seconds / 1e9:.2f} Gbit/s", file=sys.stderr)
        self.assertEqual(fragments6(self.topo, self.sites.end_a, self.sites.end_b) - before, 0,
                         "IPv6 fragments on the WAN for TCP: the frame budget does not fit the path")

    def test_pings_and_udp(self):
        for side in ("a", "b"):
            for size in (56, 1472):  # 1472: a full frame, fragmented on the WAN
                with self.subTest(side=side, size=size):
                    done = self.sites.ping(side, count=3, size=size)
                    self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        receiver = net.udp_socket(self.sites.host_b, (self.sites.HOST_B, 5700))
        sender = net.udp_socket(self.sites.host_a, (self.sites.HOST_A, 5701),
                                connect_to=(self.sites.HOST_B, 5700))
        sent = [struct.pack("!I", n) + os.urandom(996) for n in range(200)]
        for datagram in sent:
            sender.send(datagram)
            time.sleep(0.001)
        got = net.recv_all(receiver, quiet=1.0, limit=len(sent))
        sender.close()
        receiver.close()
        self.assertEqual(got, sent)

    def test_tagged_frames_cross(self):
        a = net.packet_socket(self.sites.host_a, "eth0")
        b = net.packet_socket(self.sites.host_b, "eth0", auxdata=True)
        try:
            sent = [net.tagged_frame(net.ETH_P_8021Q, 100, 200, 1), net.tagged_frame(net.ETH_P_8021AD, 7, 1400, 2),
                    net.tagged_frame(net.ETH_P_8021Q, 4094, 60, 3)]
            for frame in sent:
                a.send(frame)
            got = [f for f, _ in net.recv_wire_frames(b, lambda f: f[16:18] == b"\x88\xb5", len(sent))]
            self.assertEqual(got, sent)
        finally:
            a.close()
            b.close()

    def test_full_frames_are_fragmented_at_the_source(self):
        """A 1514-byte frame is a 1562-byte IPv6 packet: over 1500, the
        endpoint sends it in two fragments (1448 + 74 bytes of UDP), each
        whole at the far end."""
        a = net.packet_socket(self.sites.host_a, "eth0")
        b = net.packet_socket(self.sites.host_b, "eth0")
        wire = net.packet_socket(self.sites.end_b, "wan0", timeout=0.5)
        try:
            before = snmp6(self.topo, self.sites.end_a)
            sent = [net.test_frame(FULL_FRAME, 1000 + n) for n in range(FULL_FRAMES)]
            for frame in sent:
                a.send(frame)
                time.sleep(0.002)
            got = net.recv_all(b, quiet=1.0, keep=lambda f: net.is_test_frame(f) and len(f) == FULL_FRAME,
                               limit=FULL_FRAMES)
            after = snmp6(self.topo, self.sites.end_a)
            captured = wan_fragments(net.recv_all(wire, quiet=0.3, total=3))
        finally:
            a.close()
            b.close()
            wire.close()
        made = {k: after[k] - before[k] for k in ("Ip6FragOKs", "Ip6FragCreates")}
        print(f"  {FULL_FRAMES} frames of {FULL_FRAME} bytes on a {WAN_MTU}-byte IPv6 path: {made}, "
              f"fragments seen {sorted(set(captured))}", file=sys.stderr)
        self.assertEqual(sorted(got), sorted(sent))
        self.assertEqual(made, {"Ip6FragOKs": FULL_FRAMES, "Ip6FragCreates": 2 * FULL_FRAMES})
        self.assertEqual(sorted(set(captured)), [(122, 1448, False), (1496, 0, True)])


# (what the message says, ICMPv6 type, code, rest of header, what the kernel
# reports on the connected socket): every ICMPv6 error that a connected UDP
# socket without IPV6_RECVERR is told of (no route, address unreachable and
# time exceeded are not).
ICMP6_ERRORS = [
    ("administratively prohibited", 1, 1, 0, errno.EACCES),
    ("port unreachable", 1, 4, 0, errno.ECONNREFUSED),
    ("policy failed", 1, 5, 0, errno.EACCES),
    ("reject route", 1, 6, 0, errno.EACCES),
    ("unknown unreachable code", 1, 9, 0, errno.EPROTO),
    ("packet too big", 2, 0, 1400, errno.EMSGSIZE),
    ("parameter problem", 4, 0, 0, errno.EPROTO),
]


class Icmp6Errors(unittest.TestCase):
    def setUp(self):
        self.topo = netns.Topology()
        self.addCleanup(self.topo.close)

    def test_every_reported_icmpv6_error_is_outlived(self):
        """Each message is first shown to raise its error on a connected
        socket of the test's own, then sent about the tunnel's datagrams."""
        site = net.Site(self.topo, BINARY, family=socket.AF_INET6)
        self.addCleanup(site.lan.close)
        self.addCleanup(site.peer.close)
        net.check_icmp_errors_outlived(self, site, socket.IPPROTO_ICMPV6, ICMP6_ERRORS, net.icmp6_error)
        self.assertEqual(site.endpoint.stop(), 1)

    def test_router_and_peer_refuse_then_let_through(self):
        """endpoint -- router -- 1400-byte link -- peer. The peer's port
        closes (port unreachable), the router refuses the peer's address
        (administratively prohibited), and a frame too large for the narrow
        link draws "packet too big": the endpoint lives through each, and
        frames cross again, full ones too, fragmented at the learned MTU."""
        topo = self.topo
        host, end, router, far = (topo.netns(n) for n in ("h", "e", "r", "p"))
        topo.veth(host, "lanp", end, "lan0")
        topo.veth(end, "wan0", router, "r0", addr1="2001:2::1/64", addr2="2001:2::fe/64")
        topo.veth(router, "r1", far, "wan0", addr1="2001:2:0:5::fe/64", addr2="2001:2:0:5::2/64", mtu=1400)
        topo.run(router, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
        topo.run(router, "sysctl", "-qw", "net.ipv6.icmp.ratelimit=0")
        topo.run(end, "ip", "-6", "route", "add", "2001:2:0:5::/64", "via", "2001:2::fe")
        topo.run(far, "ip", "-6", "route", "add", "2001:2::/64", "via", "2001:2:0:5::fe")
        peer_end = ("2001:2:0:5::2", 7000)
        lan = net.packet_socket(host, "lanp")
        self.addCleanup(lan.close)
        peer = net.udp_socket(far, peer_end, connect_to=("2001:2::1", 7001))
        endpoint = net.start_orvelin(topo, BINARY, end, "lan0", 7001, *peer_end)
        net.assert_forwards(self, endpoint, lan, peer, 1)

        def refused_for_a_while(why, size=100):
            """Frames go to the peer every 0.25 s until an ICMPv6 error has
            come back and for a second more; the endpoint lives on."""
            before = icmp6_received(topo, end)
            deadline = time.monotonic() + 8
            answered = None
            n = 0
            while time.monotonic() < deadline and (answered is None or time.monotonic() < answered + 1):
                n += 1
                lan.send(net.test_frame(size, 500 + n))
                time.sleep(0.25)
                if answered is None and icmp6_received(topo, end) > before:
                    answered = time.monotonic()
            self.assertIsNotNone(answered, f"{why}: no ICMPv6 came back")
            self.assertTrue(endpoint.alive(), f"{why}:\n{endpoint.output}")

        peer.close()
        refused_for_a_while("port closed")
        peer = net.udp_socket(far, peer_end, connect_to=("2001:2::1", 7001))
        self.addCleanup(lambda: peer.close())
        net.assert_forwards(self, endpoint, lan, peer, 10)

        topo.run(router, "ip", "-6", "route", "add", "prohibit", "2001:2:0:5::2/128")
        refused_for_a_while("prohibited")
        topo.run(router, "ip", "-6", "route", "del", "prohibit", "2001:2:0:5::2/128")
        net.recv_all(peer, quiet=0.2, total=1)
        net.assert_forwards(self, endpoint, lan, peer, 20)

        refused_for_a_while("packet too big", size=1400)
        self.assertIn("mtu 1400", topo.run(end, "ip", "-6", "route", "get", "2001:2:0:5::2").stdout)
        net.recv_all(peer, quiet=0.2, total=1)
        for n, size in enumerate((1000, FULL_FRAME)):
            net.assert_forwards(self, endpoint, lan, peer, 30 + 2 * n, size=size)
        self.assertNotIn("exited", endpoint.output)
        self.assertEqual(endpoint.stop(), 1)


class LoopGuard(unittest.TestCase):
    def test_peer_through_the_bridged_interface_is_refused(self):
        """A peer reached through lan0, by the route to a global address or
        by a link-local address scoped to lan0, is refused at start-up; the
        same peers through wan0 are served."""
        cases = [  # (peer, refused)
            ("2001:2:0:1::2", True),
            ("fe80::2%lan0", True),
            ("2001:2:0:2::2", False),
            ("fe80::2%wan0", False),
        ]
        with netns.Topology() as topo:
            end = topo.netns("e")
            far = topo.netns("p")
            topo.veth(end, "lan0", far, "eth0", addr1="2001:2:0:1::1/64", addr2="2001:2:0:1::2/64")
            topo.veth(end, "wan0", far, "wan0", addr1="2001:2:0:2::1/64", addr2="2001:2:0:2::2/64")
            for ns, ifname, address in ((end, "lan0", "fe80::1"), (end, "wan0", "fe80::1"),
                                        (far, "eth0", "fe80::2"), (far, "wan0", "fe80::2")):
                topo.run(ns, "ip", "addr", "add", f"{address}/64", "dev", ifname, "nodad")
            runs = [(peer, refused,
                     net.start_orvelin(topo, BINARY, end, "lan0", 7001 + n, peer, 7000, wait_serving=False))
                    for n, (peer, refused) in enumerate(cases)]
            for peer, refused, run in runs:
                with self.subTest(peer=peer):
                    if refused:
                        self.assertEqual(run.wait_exit(), 1)
                        self.assertTrue(run.output.endswith(f"will send to {peer} 7000.\nopening interface lan0.\n"
                                                            "interface carries the tunnel\n"), run.output)
                    else:
                        run.wait_for("serving others")
                        self.assertEqual(run.stop(), 1)


if __name__ == "__main__":
    net.run_tests()
