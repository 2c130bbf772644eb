"""The deployment notes of the man page, each shown on a namespace topology:
the tunnel's UDP going out through the bridged interface is refused; a full
frame rides in a 1542-byte datagram that a 1500-byte path fragments and a
1546-byte path does not; a narrower link further on costs the first
datagram that does not fit it, and no later one; a datagram that claims
the peer's address is trusted unless reverse path filtering stops it.

(The interface that must exist before the start, and the offloads, are
covered with the start-up, link-status and checksum tests.)
"""
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
FULL_FRAME = 1514
IP_UDP_HEADERS = 28


def ipv4_packets_from(captured, source):
    """(total length, more fragments, fragment offset) of the UDP packets and
    fragments that the source sent, status datagrams left out."""
    packets = []
    for data in captured:
        if len(data) < 34 or data[12:14] != b"\x08\x00" or data[23] != socket.IPPROTO_UDP:
            continue
        if socket.inet_ntoa(data[26:30]) != source:
            continue
        total, flags_offset = struct.unpack("!H2xH", data[16:22])
        more, offset = bool(flags_offset & 0x2000), (flags_offset & 0x1FFF) * 8
        if total == IP_UDP_HEADERS + 1 and not more and offset == 0:
            continue  # a link-status datagram
        packets.append((total, more, offset))
    return packets


class Deployment(unittest.TestCase):
    def test_fragmentation_by_path_and_host_mtu(self):
        """A datagram is its frame plus 28 bytes: on a 1500-byte path, hosts
        at MTU 1458 (1454 tagged) send no frame whose datagram is fragmented,
        hosts at 1472 or 1500 do."""
        def largest(host_mtu, tagged=False):  # the largest frame a host at host_mtu sends
            if tagged:
                return net.tagged_frame(net.ETH_P_8021Q, 0x0064, host_mtu + 14, 7)
            return net.test_frame(host_mtu + 14, 7)

        # (path MTU, MTU of the bridged hosts, tagged, IP packets expected on the wire)
        cases = [
            (1500, 1500, False, [(1500, True, 0), (FULL_FRAME + IP_UDP_HEADERS - 1480, False, 1480)]),
            (1546, 1500, False, [(FULL_FRAME + IP_UDP_HEADERS, False, 0)]),
            (1546, 1500, True, [(FULL_FRAME + 4 + IP_UDP_HEADERS, False, 0)]),
            (1500, 1472, False, [(1500, True, 0), (1472 + 14 + IP_UDP_HEADERS - 1480, False, 1480)]),
            (1500, 1458, False, [(1500, False, 0)]),
            (1500, 1454, True, [(1500, False, 0)]),
        ]
        for mtu, host_mtu, tagged, expected in cases:
            with self.subTest(path_mtu=mtu, host_mtu=host_mtu, tagged=tagged), netns.Topology() as topo:
                site = net.Site(topo, BINARY, mtu=mtu, start=False)
                for namespace, ifname in ((site.host, "lanp"), (site.endpoint_ns, "lan0")):
                    topo.run(namespace, "ip", "link", "set", ifname, "mtu", str(host_mtu))
                site.start()
                wire = net.packet_socket(site.peer_ns, "wan0")
                frame = largest(host_mtu, tagged)
                site.lan.send(frame)
                # Reassembled by the peer's kernel, whole in either case.
                self.assertEqual(site.frames_at_peer(), [frame])
                captured = net.recv_all(wire, quiet=0.3, total=3)
                self.assertEqual(ipv4_packets_from(captured, site.ENDPOINT_ADDR), expected)
                self.assertEqual(site.endpoint.stop(), 1)
                wire.close()

    def test_narrower_link_further_on_costs_one_datagram(self):
        """endpoint -- 1500 -- router -- 1400 -- peer. A datagram that fits
        the first link leaves with the don't-fragment bit; the router
        refuses it with ICMP fragmentation needed, and that frame is lost.
        The endpoint goes on, and from then on its kernel knows the path
        MTU, as it does from the start when the route to the peer carries
        it: datagrams are fragmented at the source and every frame
        crosses."""
        for route_mtu in (None, 1400):
            with self.subTest(route_mtu=route_mtu), netns.Topology() as topo:
                host, end, router, far = (topo.netns(n) for n in ("h", "e", "r", "p"))
                topo.veth(host, "lanp", end, "lan0")
                topo.veth(end, "wan0", router, "r0", addr1="198.18.0.1/24", addr2="198.18.0.254/24")
                topo.veth(router, "r1", far, "wan0", addr1="198.18.5.254/24", addr2="198.18.5.2/24",
                          mtu=1400)
                topo.run(router, "sysctl", "-qw", "net.ipv4.ip_forward=1")
                route = ["ip", "route", "add", "198.18.5.0/24", "via", "198.18.0.254"]
                topo.run(end, *route, *(["mtu", str(route_mtu)] if route_mtu else []))
                topo.run(far, "ip", "route", "add", "198.18.0.0/24", "via", "198.18.5.254")
                peer = net.udp_socket(far, ("198.18.5.2", 7000))
                lan = net.packet_socket(host, "lanp")
                frames = lambda: net.recv_all(peer, keep=lambda d: not net.is_status(d))  # noqa: E731
                endpoint = net.start_orvelin(topo, BINARY, end, "lan0", 7001, "198.18.5.2", 7000)
                if route_mtu is None:
                    lan.send(net.test_frame(1450, 1))
                    self.assertEqual(frames(), [])
                    learned = topo.run(end, "ip", "route", "get", "198.18.5.2").stdout
                    self.assertIn("mtu 1400", learned)
                    self.assertTrue(endpoint.alive(), endpoint.output)
                sent = [net.test_frame(size, size) for size in (1000, 1450, FULL_FRAME)]
                for frame in sent:
                    lan.send(frame)
                self.assertEqual(frames(), sent)
                self.assertNotIn("exited", endpoint.output)
                self.assertEqual(endpoint.stop(), 1)
                peer.close()
                lan.close()

    def test_tunnel_through_the_bridged_interface_is_refused(self):
        """The peer is reached through the bridged interface itself: each
        datagram to it would be taken in again as a frame and sent again,
        without end, so the start is refused. Reached through another
        interface, the same start serves."""
        for through_lan in (True, False):
            with self.subTest(through_lan=through_lan), netns.Topology() as topo:
                end = topo.netns("e")
                far = topo.netns("p")
                topo.veth(end, "lan0", far, "eth0", addr1="198.18.1.1/24" if through_lan else None)
                topo.veth(end, "wan0", far, "wan0", addr1="198.18.2.1/24", addr2="198.18.2.2/24")
                topo.run(far, "ip", "addr", "add", "198.18.1.2/24", "dev", "eth0")
                peer_addr = "198.18.1.2" if through_lan else "198.18.2.2"
                peer = net.udp_socket(far, (peer_addr, 7000))
                endpoint = net.start_orvelin(topo, BINARY, end, "lan0", 7001, peer_addr, 7000, wait_serving=False)
                if through_lan:
                    self.assertEqual(endpoint.wait_exit(), 1)
                    self.assertTrue(endpoint.output.endswith("opening interface lan0.\ninterface carries the tunnel\n"),
                                    endpoint.output)
                    self.assertEqual(net.recv_all(peer, quiet=1.5, total=3), [])
                else:
                    endpoint.wait_for("serving others")
                    self.assertEqual(endpoint.stop(), 1)
                peer.close()

    def test_spoofed_peer_address_is_trusted_unless_rp_filter_drops_it(self):
        """A host on another interface of the endpoint sends datagrams with
        the peer's address and port as their source."""
        for rp_filter, reaches_lan in ((0, True), (1, False)):
            with self.subTest(rp_filter=rp_filter), netns.Topology() as topo:
                site = net.Site(topo, BINARY, start=False)
                forger = topo.netns("x")
                topo.veth(site.endpoint_ns, "wan1", forger, "x0", addr1="198.18.3.1/24",
                          addr2=f"{site.PEER_ADDR}/24")
                topo.run(forger, "ip", "route", "add", f"{site.ENDPOINT_ADDR}/32", "dev", "x0")
                for conf in ("all", "wan1"):
                    topo.run(site.endpoint_ns, "sysctl", "-qw", f"net.ipv4.conf.{conf}.rp_filter={rp_filter}")
                site.start()
                forged = net.udp_socket(forger, (site.PEER_ADDR, site.RPORT),
                                        connect_to=(site.ENDPOINT_ADDR, site.LPORT))
                forged.send(net.test_frame(80, 66))
                genuine = net.test_frame(80, 1)
                site.peer.send(genuine)
                expected = [net.test_frame(80, 66), genuine] if reaches_lan else [genuine]
                self.assertEqual(sorted(site.frames_on_lan()), sorted(expected))
                self.assertEqual(site.endpoint.stop(), 1)
                forged.close()


if __name__ == "__main__":
    net.run_tests()
