"""Traffic from hosts that leave their checksums to offload crosses the tunnel.

    [host_a] eth0 == lan0 [end_a] wan0 == wan0 [end_b] lan0 == eth0 [host_b]

Both hosts keep tx checksum offload on (the veth default), so every TCP and
UDP frame they send reaches the endpoint's packet socket with its checksum
field holding only the pseudo-header sum and TP_STATUS_CSUMNOTREADY in the
aux data. Segmentation and receive offloads are turned off here (the
deployment notes leave them on, and test_stock_offloads.py runs with them),
so that every frame is one that a host's stack built whole and the
checksum is the one thing left to offload. The endpoint must complete those
checksums: host B's stack drops any frame whose checksum is wrong (a veth
does not vouch for frames that a packet socket sent), which the control case
with a bad checksum shows.

A second topology checks that frames of any size a datagram can carry go
whole, and a larger one is dropped, never cut.
"""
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
TRANSFER_BYTES = 12 << 20
UDP_PORT = 6100
# Up to what fills a 1500-byte MTU: a fragmented datagram gets its checksum
# in software before it is cut.
UDP_SIZES = (0, 1, 2, 3, 63, 64, 100, 1001)
UDP_FULL = {socket.AF_INET: 1472, socket.AF_INET6: 1452}
# A jumbo frame past the 16 KiB that a receive once took.
JUMBO = 16384
UDP_PAYLOAD_MAX = 65507


def ip_payload(frame):
    """(EtherType, network packet) with any VLAN tags skipped."""
    at = 12
    while struct.unpack("!H", frame[at:at + 2])[0] in (net.ETH_P_8021Q, net.ETH_P_8021AD):
        at += 4
    return struct.unpack("!H", frame[at:at + 2])[0], frame[at + 2:]


def udp_of(frame):
    """(UDP segment, pseudo-header)
    of an IPv4 or IPv6 UDP frame without extension headers, else None."""
    ethertype, ip = ip_payload(frame)
    if ethertype == 0x0800 and len(ip) >= 20 and ip[9] == 17:
        header = (ip[0] & 15) * 4
        segment = ip[header:struct.unpack("!H", ip[2:4])[0]]
        return segment, ip[12:20] + struct.pack("!BBH", 0, 17, len(segment))
    if ethertype == 0x86DD and len(ip) >= 40 and ip[6] == 17:
        segment = ip[40:40 + struct.unpack("!H", ip[4:6])[0]]
        return segment, ip[8:40] + struct.pack("!IxxxB", len(segment), 17)
    return None


def udp_checksum_valid(frame):
    segment, pseudo = udp_of(frame)
    return segment[6:8] != b"\0\0" and net.ones_sum(pseudo + segment) == 0xFFFF


def udp_to_port(port):
    def keep(frame):
        found = udp_of(frame)
        return found is not None and struct.unpack("!H", found[0][2:4])[0] == port
    return keep


def capture(sock, keep, count):
    """Up to count frames that keep accepts, with their aux data status."""
    return net.recv_wire_frames(sock, keep, count, timeout=10.0)


def link_address(topo, namespace, ifname):
    return net.mac(topo.run(namespace, "cat", f"/sys/class/net/{ifname}/address").stdout.strip())


class FromOffloadingHosts(netns.SharedTopology):
    """One two-site topology for all cases."""

    @classmethod
    def build(cls):
        cls.sites = s = net.TwoSites(cls.topo, BINARY, start=False)
        for namespace, ifname in ((s.host_a, "eth0"), (s.host_b, "eth0"),
                                  (s.end_a, "lan0"), (s.end_b, "lan0")):
            cls.topo.run(namespace, "ethtool", "-K", ifname, "tso", "off", "gso", "off",
                         "gro", "off")
        # IPv6 between the hosts on their link-local addresses only.
        for namespace in (s.host_a, s.host_b):
            for knob in ("accept_dad=0", "disable_ipv6=0"):
                cls.topo.run(namespace, "sysctl", "-qw", f"net.ipv6.conf.eth0.{knob}")
        s.start()

    @classmethod
    def finish(cls):
        if cls.sites.a and cls.sites.b:
            assert cls.sites.stop() == (1, 1)

    def setUp(self):
        for namespace in (self.sites.host_a, self.sites.host_b):
            features = self.topo.run(namespace, "ethtool", "-k", "eth0").stdout
            self.assertIn("tx-checksumming: on", features)

    def tearDown(self):
        for endpoint in (self.sites.a, self.sites.b):
            errors = endpoint.stderr()  # reads what is left of both streams
            self.assertTrue(endpoint.alive(), f"status {endpoint.proc.returncode}\n{endpoint.output}"
                                              f"\nstderr:\n{errors}")
            self.assertEqual(endpoint.sanitizer_report(), "")

    def lan_capture(self):
        """Captures at endpoint A's LAN port (what raw_thread takes in) and at
        host B's (what endpoint B put out)."""
        return (net.packet_socket(self.sites.end_a, "lan0", auxdata=True),
                net.packet_socket(self.sites.host_b, "eth0"))

    def send_udp(self, family, source, receiver_address, destination):
        """Sends one datagram of each size from host A; returns the payloads
        that host B's socket accepted, and those sent."""
        with netns.inside(self.sites.host_b):
            receiver = socket.socket(family, socket.SOCK_DGRAM)
            receiver.bind(receiver_address)
        with netns.inside(self.sites.host_a):
            sender = socket.socket(family, socket.SOCK_DGRAM)
            sender.bind(source)
        with receiver, sender:
            sizes = UDP_SIZES + (UDP_FULL[family],)
            payloads = [bytes((size * 13 + i) & 0xFF for i in range(size)) for size in sizes]
            for payload in payloads:
                sender.sendto(payload, destination)
            return net.recv_all(receiver, quiet=1.0, limit=len(payloads)), payloads

    def check_udp(self, family, source, receiver_address, destination):
        """UDP from host A reaches host B's socket, and the frames in between
        show what happened: partial at endpoint A, complete at host B."""
        port = destination[1]
        taken_in, put_out = self.lan_capture()
        with taken_in, put_out:
            accepted, payloads = self.send_udp(family, source, receiver_address, destination)
            self.assertEqual(sorted(accepted), sorted(payloads))
            before = capture(taken_in, udp_to_port(port), len(payloads))
            after = capture(put_out, udp_to_port(port), len(payloads))
        # The endpoint really was handed partial checksums: the field holds
        # the folded pseudo-header sum, not yet complemented over the data.
        self.assertEqual(len(before), len(payloads))
        for frame, status in before:
            self.assertTrue(status & net.TP_STATUS_CSUMNOTREADY, hex(status))
            segment, pseudo = udp_of(frame)
            self.assertEqual(segment[6:8], struct.pack("!H", net.ones_sum(pseudo)))
        # ...and the frames reached host B complete.
        self.assertEqual(len(after), len(payloads))
        for frame, _ in after:
            self.assertTrue(udp_checksum_valid(frame), frame.hex())

    def test_udp_ipv4(self):
        a, b = self.sites.HOST_A, self.sites.HOST_B
        self.check_udp(socket.AF_INET, (a, 0), (b, UDP_PORT), (b, UDP_PORT))

    def test_udp_ipv6(self):
        a, scope_a = self.link_local(self.sites.host_a)
        b, scope_b = self.link_local(self.sites.host_b)
        port = UDP_PORT + 2
        self.check_udp(socket.AF_INET6, (a, 0, 0, scope_a), (b, port, 0, scope_b), (b, port, 0, scope_a))

    def link_local(self, namespace):
        """The link-local address of a host's eth0 once usable, and eth0's index."""
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            text = self.topo.run(namespace, "ip", "-6", "-o", "addr", "show", "dev", "eth0",
                                 "scope", "link").stdout
            if "inet6 " in text and "tentative" not in text:
                with netns.inside(namespace):
                    index = socket.if_nametoindex("eth0")
                return text.split("inet6 ")[1].split("/")[0], index
            time.sleep(0.1)
        self.fail(f"no link-local address in {namespace}")

    def test_tcp_transfer_arrives_intact(self):
        data = os.urandom(TRANSFER_BYTES)
        digest, count, seconds = self.sites.transfer(data, side="a", port=5101, timeout=120)
        self.assertEqual(count, len(data))
        self.assertEqual(digest, hashlib.sha256(data).hexdigest())
        print(f"tcp with tx checksum offload on: {count} bytes in {seconds:.2f} s,"
              f" {count * 8 / seconds / 1e6:.0f} Mbit/s")

    def test_frame_without_the_flag_is_not_touched(self):
        """A frame injected through a packet socket carries no partial
        checksum: it crosses byte for byte, a wrong checksum included, and
        host B's stack then drops it (while the same frame with the right
        checksum is taken)."""
        s = self.sites
        dst = link_address(self.topo, s.host_b, "eth0")
        src = link_address(self.topo, s.host_a, "eth0")

        def udp_frame(payload, valid):
            ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + len(payload), 1, 0, 64, 17, 0,
                             socket.inet_aton(s.HOST_A), socket.inet_aton(s.HOST_B))
            ip = ip[:10] + struct.pack("!H", 0xFFFF - net.ones_sum(ip)) + ip[12:]
            pseudo = ip[12:20] + struct.pack("!BBH", 0, 17, 8 + len(payload))
            udp = struct.pack("!HHHH", 40000, UDP_PORT + 3, 8 + len(payload), 0) + payload
            checksum = 0xFFFF - net.ones_sum(pseudo + udp)
            if not valid:
                checksum ^= 0x0101
            return net.frame(dst, src, 0x0800, ip + udp[:6] + struct.pack("!H", checksum) + udp[8:])

        with netns.inside(s.host_b):
            receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            receiver.bind((s.HOST_B, UDP_PORT + 3))
        inject = net.packet_socket(s.host_a, "eth0")
        taken_in, put_out = self.lan_capture()
        with receiver, inject, taken_in, put_out:
            bad = udp_frame(b"bad checksum", valid=False)
            good = udp_frame(b"good checksum", valid=True)
            inject.send(bad)
            inject.send(good)
            before = capture(taken_in, udp_to_port(UDP_PORT + 3), 2)
            after = capture(put_out, udp_to_port(UDP_PORT + 3), 2)
            accepted = net.recv_all(receiver, quiet=1.0)
        self.assertEqual([status & net.TP_STATUS_CSUMNOTREADY for _, status in before], [0, 0])
        self.assertEqual([frame for frame, _ in after], [bad, good])
        self.assertEqual(accepted, [b"good checksum"])


class JumboFrames(unittest.TestCase):
    def test_frames_go_whole_up_to_the_largest_datagram(self):
        with netns.Topology() as topo:
            # A veth takes frames of up to 64 KiB; the WAN link too, so that
            # the frames travel as unfragmented datagrams where they can.
            site = net.Site(topo, BINARY, mtu=65535)
            whole = net.test_frame(JUMBO, 1)
            longer = net.test_frame(20000, 2)
            # A tagged jumbo: whether the kernel takes its tag off (and
            # raw_thread puts it back) or not, it goes on whole.
            tagged = net.tagged_frame(net.ETH_P_8021Q, 0x0064, JUMBO - 2, 3)
            largest = net.test_frame(UDP_PAYLOAD_MAX, 4)
            too_large = net.test_frame(UDP_PAYLOAD_MAX + 1, 5)
            for frame in (whole, longer, tagged, too_large, largest):
                site.lan.send(frame)
            self.assertEqual(site.frames_at_peer(), [whole, longer, tagged, largest])
            sizes = len(whole) + len(longer) + len(tagged) + len(largest)
            self.assertEqual(site.endpoint.counters()[:2], (4, sizes))
            self.assertEqual(site.endpoint.stop(), 1)
            site.lan.close()
            site.peer.close()


if __name__ == "__main__":
    net.run_tests()
