"""Traffic from hosts at the kernel's stock offload settings crosses the tunnel.

    [host_a] eth0 == lan0 [end_a] wan0 == wan0 [end_b] lan0 == eth0 [host_b]

Every veth keeps the kernel's defaults: TSO, GSO and tx checksum offload on,
so the endpoints' packet sockets take in super-frames of up to 64 KiB with
partial checksums, which Orvelin must cut into wire-sized segments as a NIC
would. A second round turns GRO on at the endpoints' LAN interfaces, so that
frames arriving from the far side's stream of segments are merged again
before the packet socket sees them. TCP over IPv4 and IPv6 must arrive
intact, UDP from a UDP_SEGMENT sender as valid datagrams, and the WAN, whose
MTU fits a full frame datagram, must see no IP fragment.

A second topology (one endpoint and a stand-in peer) injects super-frames
with a packet socket, a tagged one among them, and checks the segments that
enter the tunnel byte by byte.
"""
import hashlib
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
TRANSFER_BYTES = 200 << 20
WAN_MTU = 1600  # a full 1514-byte frame rides in 1542 bytes, tagged in 1546
PACKET_VNET_HDR = 15
UDP_SEGMENT = 103
GSO_TCPV4 = 1


class StockOffloads(netns.SharedTopology):
    @classmethod
    def build(cls):
        cls.sites = net.TwoSites(cls.topo, BINARY, wan_mtu=WAN_MTU, start=False)
        cls.sites.enable_ipv6()
        cls.sites.start()

    @classmethod
    def finish(cls):
        codes = cls.sites.stop()
        assert codes == (1, 1), f"exit statuses {codes}"

    def fragments_on_wan(self):
        counts = [self.topo.snmp(ns, "Ip") for ns in (self.sites.end_a, self.sites.end_b)]
        return sum(c["FragCreates"] + c["ReasmReqds"] for c in counts)

    def assert_transfer_intact(self, side, port, family=socket.AF_INET):
        data = os.urandom(TRANSFER_BYTES)
        digest, count, seconds = self.sites.transfer(data, side=side, port=port, family=family)
        self.assertEqual(count, len(data))
        self.assertEqual(digest, hashlib.sha256(data).hexdigest())
        print(f"  {side}: {count * 8 / seconds / 1e9:.2f} Gbit/s", flush=True)

    def test_1_tcp_both_ways(self):
        before = self.fragments_on_wan()
        for side, port in (("a", 5101), ("b", 5102)):
            with self.subTest(side=side):
                self.assert_transfer_intact(side, port)
        self.assertEqual(self.fragments_on_wan(), before, "IP fragments on the WAN")

    def test_2_tcp_over_ipv6(self):
        for side, port in (("a", 5103), ("b", 5104)):
            with self.subTest(side=side):
                self.assert_transfer_intact(side, port, socket.AF_INET6)

    def test_3_udp_segmentation_offload(self):
        s = self.sites
        size, count = 1200, 40
        payload = bytes((i * 7) & 0xFF for i in range(size * count - 300))  # the last one shorter
        with netns.inside(s.host_b):
            receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            receiver.bind((s.HOST_B, 5105))
        with netns.inside(s.host_a):
            sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with receiver, sender:
            sender.setsockopt(socket.SOL_UDP, UDP_SEGMENT, size)
            # The first datagram may wait for an ARP exchange; one small
            # datagram that crosses first settles it.
            for _ in range(20):
                sender.sendto(b"hello", (s.HOST_B, 5105))
                if net.recv_all(receiver, quiet=0.2, limit=1):
                    break
            net.recv_all(receiver, quiet=0.2)
            sender.sendto(payload, (s.HOST_B, 5105))
            got = net.recv_all(receiver, quiet=1.0)
        expected = [payload[i:i + size] for i in range(0, len(payload), size)]
        # Only datagrams with a valid checksum reach the socket.
        self.assertEqual(got, expected)

    def test_4_tcp_with_gro_at_the_endpoints(self):
        s = self.sites
        for namespace in (s.end_a, s.end_b):
            self.topo.run(namespace, "ethtool", "-K", "lan0", "gro", "on")
        before = self.fragments_on_wan()
        for side, port in (("a", 5106), ("b", 5107)):
            with self.subTest(side=side):
                self.assert_transfer_intact(side, port)
        self.assertEqual(self.fragments_on_wan(), before, "IP fragments on the WAN")


class InjectedSuperFrames(unittest.TestCase):
    """Super-frames put onto the LAN through a packet socket with a vnet
    header, as a virtual machine's TAP or a packet-socket sender would."""

    MSS = 1000
    PAYLOAD = 3 * 1000 + 123

    def super_frame(self, tag=b""):
        ip_src, ip_dst = socket.inet_aton("198.18.10.1"), socket.inet_aton("198.18.10.2")
        payload = bytes((i * 13 + 5) & 0xFF for i in range(self.PAYLOAD))
        tcp_length = 20 + len(payload)
        pseudo = ip_src + ip_dst + struct.pack("!BBH", 0, 6, tcp_length)
        # The checksum field holds the pseudo-header sum, as the stack leaves it.
        tcp = struct.pack("!HHIIBBHHH", 40000, 5201, 0xFFFFFF00, 7, 0x50, 0x19, 512,
                          net.ones_sum(pseudo), 0) + payload
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + tcp_length, 0xFFFF, 0x4000, 64, 6, 0, ip_src, ip_dst)
        ip = ip[:10] + struct.pack("!H", 0xFFFF - net.ones_sum(ip)) + ip[12:]
        eth = net.TEST_DST + net.TEST_SRC + tag + b"\x08\x00"
        vnet = struct.pack("=BBHHHH", 1, GSO_TCPV4, len(eth) + 40, self.MSS, len(eth) + 20, 16)
        return vnet, eth, ip, tcp, payload

    def check_segments(self, datagrams, eth, payload):
        self.assertEqual(len(datagrams), 4)
        carried = b""
        for index, datagram in enumerate(datagrams):
            with self.subTest(segment=index):
                self.assertEqual(datagram[:len(eth)], eth)
                ip = datagram[len(eth):len(eth) + 20]
                tcp = datagram[len(eth) + 20:]
                total, ident = struct.unpack("!HH", ip[2:6])
                self.assertEqual(total, len(datagram) - len(eth))
                self.assertEqual(ident, (0xFFFF + index) & 0xFFFF)
                self.assertEqual(net.ones_sum(ip), 0xFFFF, "IPv4 header checksum")
                pseudo = ip[12:20] + struct.pack("!BBH", 0, 6, len(tcp))
                self.assertEqual(net.ones_sum(pseudo + tcp), 0xFFFF, "TCP checksum")
                sequence, = struct.unpack("!I", tcp[4:8])
                self.assertEqual(sequence, (0xFFFFFF00 + index * self.MSS) & 0xFFFFFFFF)
                last = index == len(datagrams) - 1
                self.assertEqual(tcp[13], 0x19 if last else 0x10, "FIN and PSH on the last only")
                carried += tcp[20:]
        self.assertEqual(carried, payload)

    def test_segments_enter_the_tunnel_as_a_nic_would_send_them(self):
        netns.require_root()
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY)
            with netns.inside(site.host):
                inject = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(net.ETH_P_ALL))
                inject.setsockopt(net.SOL_PACKET, PACKET_VNET_HDR, 1)
                inject.bind(("lanp", 0))
            with inject:
                for tag in (b"", b"\x81\x00\x20\x64"):
                    with self.subTest(tagged=bool(tag)):
                        vnet, eth, ip, tcp, payload = self.super_frame(tag)
                        inject.send(vnet + eth + ip + tcp)
                        self.check_segments(site.frames_at_peer(), eth, payload)
            self.assertEqual(site.endpoint.counters()[0], 8)
            self.assertEqual(site.endpoint.stop(), 1)
            site.lan.close()
            site.peer.close()


if __name__ == "__main__":
    net.run_tests()
