"""Orvelin deployed the way users run it: one row of DEPLOYMENTS each, on
two sites of their own,

    [host_a] eth0 == lan0 [end_a] wan0 == wan0 [end_b] lan0 == eth0 [host_b]
    198.18.10.1/24    orvelin 198.18.0.1:7001  198.18.0.2:7002 orvelin    198.18.10.2/24

with a WAN MTU of 1600, so that a full frame's datagram fits, and every
link at the kernel's stock offloads unless the row is about changing them.
The rows:

- hosts that run an overlay of their own over the shared segment (VXLAN over
  IPv4 and over IPv6 link-local, GENEVE, gretap, IPIP) and talk over its
  addresses: their super-frames and partial checksums are the overlay's
  inner ones;
- the endpoints' lan0 with TSO and GSO off, or with a small gso_max_segs or
  gso_max_size, so that the kernel cuts the super-frames that Orvelin
  merges from the tunnel in software;
- jumbo frames: MTU 9000 on both LANs, 9100 on the WAN;
- Orvelin on a TAP device whose other side is a process, as a virtual
  machine's is; the TAP has no offloads, so the kernel cuts super-frames
  there too;
- Orvelin on a veth that is a port of a Linux bridge, and on the bridge
  itself, with a second host on the bridge;
- IPv6 hosts whose TCP and UDP carry a hop-by-hop options header.

For each pair of hosts that a row names, in that direction: three pings
cross, UDP datagrams of sizes up to the MTU and a UDP_SEGMENT burst arrive
valid (only datagrams with a valid checksum reach the socket) and in order,
and 8 MiB of TCP arrive intact (the same SHA-256). A capture on end_b's wan0
sees every frame that crosses the WAN, trains split at their segment size,
and counts the echoes: frames that travel towards the site they came from,
which means an endpoint took in again what it had put onto its LAN. There
must be none. The TCP throughput is printed, never checked.
"""
import collections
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
WAN_MTU = 1600  # a full 1514-byte frame rides in 1542 bytes
TRANSFER_BYTES = 8 << 20
# A step of a transfer (connect, send, end of stream) that takes longer has
# stalled: the row fails instead of waiting on.
STALL = 20.0
UDP_SEGMENT = 103
UDP_GSO_SIZE = 1200  # fits every row's MTU
PACKET_VNET_HDR = 15
VNET_HDR = struct.Struct("<BBHHHH")  # struct virtio_net_hdr, little-endian on this host
VIRTIO_NET_HDR_GSO_UDP_L4 = 5
# An 8-byte hop-by-hop options header: one PadN option fills it. The kernel
# sets the next header field.
HOP_BY_HOP = bytes([0, 0, 1, 4, 0, 0, 0, 0])

# A host of a row: its namespace, the address that the checks use, the
# interface that carries it and the site (a or b) whose endpoint it is
# behind.
Host = collections.namedtuple("Host", "namespace address dev site")
# What a row has built: its hosts by name, the (from, to) pairs that the
# checks run over, the address family, the interface of a link-local
# address, socket options that both ends of every check set, and the
# interface that end_a's Orvelin runs on.
Layout = collections.namedtuple("Layout", "hosts pairs family scope options iface_a",
                                defaults=([("a", "b"), ("b", "a")], socket.AF_INET, None, (), "lan0"))
OVERLAY_A, OVERLAY_B = "198.18.20.1", "198.18.20.2"


def site_hosts(sites, a=net.TwoSites.HOST_A, b=net.TwoSites.HOST_B, dev="eth0"):
    return {"a": Host(sites.host_a, a, dev, "a"), "b": Host(sites.host_b, b, dev, "b")}


def as_built(topo, sites):
    return Layout(site_hosts(sites))


def overlay(dev, option, link, ipv6=False):
    """Hosts with an overlay device dev of their own over eth0, made by `ip
    link add dev <link(own underlay address, other's)>`; the checks run
    over its addresses. A kernel without option skips the row: its
    configuration says so, or where it publishes none, the device cannot be
    made."""
    def build(topo, sites):
        if netns.kernel_has_option(option) is False:
            raise unittest.SkipTest(f"the kernel lacks {option}")
        if ipv6:
            sites.enable_ipv6()
            underlay = sites.LINK_LOCAL
        else:
            underlay = {"a": sites.HOST_A, "b": sites.HOST_B}
        for side, other, address in (("a", "b", OVERLAY_A), ("b", "a", OVERLAY_B)):
            namespace = sites.host(side)
            made = topo.run(namespace, "ip", "link", "add", dev, *link(underlay[side], underlay[other]),
                            check=False)
            if made.returncode != 0:
                if netns.kernel_has_option(option) is None:
                    raise unittest.SkipTest(f"the kernel lacks {option}: {made.stderr.strip()}")
                raise RuntimeError(f"ip link add {dev} failed: {made.stderr.strip()}")
            topo.run(namespace, "ip", "addr", "add", f"{address}/24", "dev", dev)
            topo.run(namespace, "ip", "link", "set", dev, "up")
        return Layout(site_hosts(sites, OVERLAY_A, OVERLAY_B, dev))
    return build


def vxlan(own, other):
    return "type", "vxlan", "id", "42", "dstport", "4789", "remote", other, "local", own, "dev", "eth0"


def geneve(own, other):
    # GENEVE takes no lower device, so its MTU is set to leave room for the
    # encapsulation on eth0.
    return "mtu", "1450", "type", "geneve", "id", "42", "dstport", "6081", "remote", other


def gretap(own, other):
    return "type", "gretap", "remote", other, "local", own, "dev", "eth0"


def ipip(own, other):
    return "type", "ipip", "remote", other, "local", own, "dev", "eth0"


def endpoints_lan0(*command):
    """The command (about lan0) run in both endpoints' namespaces."""
    def build(topo, sites):
        for namespace in (sites.end_a, sites.end_b):
            topo.run(namespace, *command)
        return as_built(topo, sites)
    return build


def rename_down(topo, namespace, old, new):
    topo.run(namespace, "ip", "link", "set", old, "down")
    topo.run(namespace, "ip", "link", "set", old, "name", new)


def tap_guest(topo, sites):
    """host_a is a guest behind a TAP: end_a's veth towards it becomes g0, a
    relay copies frames between g0 and tap0, and Orvelin runs on tap0."""
    # A virtual machine without offloads: its frames are wire-sized and
    # carry finished checksums, which is all that a TAP without a vnet
    # header can take from the relay.
    topo.run(sites.host_a, "ethtool", "-K", "eth0", "tx", "off", "tso", "off", "gso", "off")
    rename_down(topo, sites.end_a, "lan0", "g0")
    topo.run(sites.end_a, "ip", "link", "set", "g0", "up")
    net.start_tap_relay(topo, sites.end_a, "tap0", "g0")
    topo.run(sites.end_a, "ip", "link", "set", "tap0", "up")
    return Layout(site_hosts(sites), iface_a="tap0")


def bridged(on_bridge):
    """end_a's LAN is a bridge br0 with a port pa towards host_a and a port
    pc towards a second host, host_c; Orvelin runs on br0 itself
    (on_bridge) or on lan0, a veth whose other end brl is a third port."""
    def build(topo, sites):
        end = sites.end_a
        host_c = topo.netns("hc")
        rename_down(topo, end, "lan0", "pa")
        topo.run(end, "ip", "link", "add", "br0", "type", "bridge")
        topo.veth(host_c, "eth0", end, "pc", addr1="198.18.10.3/24")
        ports = ["pa", "pc"]
        if not on_bridge:
            topo.veth(end, "lan0", end, "brl")
            ports.append("brl")
        for port in ports:
            topo.run(end, "ip", "link", "set", port, "master", "br0", "up")
        topo.run(end, "ip", "link", "set", "br0", "up")
        hosts = site_hosts(sites)
        hosts["c"] = Host(host_c, "198.18.10.3", "eth0", "a")
        return Layout(hosts, pairs=[("a", "b"), ("b", "a"), ("c", "b")],
                      iface_a="br0" if on_bridge else "lan0")
    return build


def hop_by_hop(topo, sites):
    sites.enable_ipv6()
    return Layout(site_hosts(sites, sites.LINK_LOCAL["a"], sites.LINK_LOCAL["b"]),
                  family=socket.AF_INET6, scope="eth0",
                  options=((socket.IPPROTO_IPV6, socket.IPV6_HOPOPTS, HOP_BY_HOP),))


Row = collections.namedtuple("Row", "name build lan_mtu wan_mtu", defaults=(None, WAN_MTU))
DEPLOYMENTS = [
    Row("VXLAN overlay", overlay("vx0", "CONFIG_VXLAN", vxlan)),
    Row("VXLAN overlay on IPv6 link-local", overlay("vx0", "CONFIG_VXLAN", vxlan, ipv6=True)),
    Row("GENEVE overlay", overlay("gn0", "CONFIG_GENEVE", geneve)),
    Row("gretap overlay", overlay("gt0", "CONFIG_NET_IPGRE", gretap)),
    Row("IPIP overlay", overlay("ipip0", "CONFIG_NET_IPIP", ipip)),
    Row("lan0 without TSO and GSO", endpoints_lan0("ethtool", "-K", "lan0", "tso", "off", "gso", "off")),
    Row("lan0 gso_max_segs 4", endpoints_lan0("ip", "link", "set", "lan0", "gso_max_segs", "4")),
    Row("lan0 gso_max_size 16384", endpoints_lan0("ip", "link", "set", "lan0", "gso_max_size", "16384")),
    Row("jumbo frames", as_built, lan_mtu=9000, wan_mtu=9100),
    Row("TAP with a process behind it", tap_guest),
    Row("veth on a bridge port", bridged(on_bridge=False)),
    Row("on the bridge", bridged(on_bridge=True)),
    Row("IPv6 with hop-by-hop options", hop_by_hop),
]


def link_address(topo, namespace, ifname):
    return net.mac(topo.run(namespace, "cat", f"/sys/class/net/{ifname}/address").stdout.strip())


class TunnelWatch:
    """A capture of every datagram between the endpoints, in both
    directions, on end_b's wan0. A train (a UDP super-frame, as the vnet
    header shows it) is split at its segment size into the datagrams it
    stands for; each datagram is one frame. An echo is a frame whose source
    address is a host's of the site that the frame is travelling to."""

    def __init__(self, topo, sites, hosts, timeout=300.0):
        self.sites = sites
        macs = {"a": set(), "b": set()}
        for host in hosts.values():
            macs[host.site].add(link_address(topo, host.namespace, "eth0"))
        # (source address, source port) of a direction: the hosts it must never carry.
        self.directions = {(socket.inet_aton(sites.END_A), sites.PORT_A): macs["b"],
                           (socket.inet_aton(sites.END_B), sites.PORT_B): macs["a"]}
        self.frames = collections.Counter()
        self.echoes = collections.Counter()
        with netns.inside(sites.end_b):
            self.sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(net.ETH_P_ALL))
            self.sock.setsockopt(net.SOL_PACKET, PACKET_VNET_HDR, 1)
            self.sock.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 32 << 20)
            self.sock.bind(("wan0", 0))
        self.sock.settimeout(0.2)
        self.done = threading.Event()
        self.deadline = time.monotonic() + timeout
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.done.is_set() and time.monotonic() < self.deadline:
            try:
                packet = self.sock.recv(1 << 17)
            except socket.timeout:
                continue
            self.count(packet)

    def count(self, packet):
        _, gso_type, _, gso_size, _, _ = VNET_HDR.unpack_from(packet)
        ip = packet[VNET_HDR.size + 14:]
        if packet[VNET_HDR.size + 12:VNET_HDR.size + 14] != b"\x08\x00" or len(ip) < 28 or ip[9] != 17:
            return
        header = (ip[0] & 15) * 4
        if struct.unpack("!H", ip[6:8])[0] & 0x1FFF:
            return  # a later fragment: no UDP header, no frame header
        source = (ip[12:16], struct.unpack("!H", ip[header:header + 2])[0])
        foreign = self.directions.get(source)
        if foreign is None:
            return
        payload = ip[header + 8:]
        step = gso_size if gso_type == VIRTIO_NET_HDR_GSO_UDP_L4 and gso_size else len(payload) or 1
        for at in range(0, len(payload), step):
            frame = payload[at:at + step]
            if len(frame) >= 14:
                self.frames[source] += 1
                self.echoes[source] += frame[6:12] in foreign

    def stop(self):
        """Ends the capture; returns what it saw: [(endpoint, frames, echoes)]
        and the count of packets the socket dropped."""
        self.done.set()
        self.thread.join(5)
        _, drops = struct.unpack("II", self.sock.getsockopt(net.SOL_PACKET, net.PACKET_STATISTICS, 8))
        self.sock.close()
        names = {socket.inet_aton(self.sites.END_A): "end_a", socket.inet_aton(self.sites.END_B): "end_b"}
        return [(names[source[0]], self.frames[source], self.echoes[source])
                for source in self.directions], drops


def carries_hop_by_hop(frame, source, next_header):
    """Whether frame is IPv6 from source with a hop-by-hop options header
    followed by next_header."""
    return (len(frame) >= 56 and frame[12:14] == b"\x86\xdd" and frame[20] == 0
            and frame[22:38] == source and frame[54] == next_header)


class LanDeployments(unittest.TestCase):
    def test_deployments(self):
        for row in DEPLOYMENTS:
            with self.subTest(deployment=row.name), netns.Topology() as topo:
                self.check_deployment(topo, row)

    def check_deployment(self, topo, row):
        sites = net.TwoSites(topo, BINARY, lan_mtu=row.lan_mtu, wan_mtu=row.wan_mtu, start=False)
        layout = row.build(topo, sites)
        watch = TunnelWatch(topo, sites, layout.hosts)
        try:
            sites.start(layout.iface_a)
            rates = []
            for index, (source, target) in enumerate(layout.pairs):
                pair = f"{source} to {target}"
                src, dst = layout.hosts[source], layout.hosts[target]
                with self.subTest(pair=pair, check="ping"):
                    self.check_ping(topo, layout, src, dst)
                with self.subTest(pair=pair, check="udp"):
                    self.check_udp(topo, layout, src, dst, 6201 + index)
                with self.subTest(pair=pair, check="tcp"):
                    rates.append(f"{pair} {self.check_tcp(layout, src, dst, 5201 + index):.2f}")
            print(f"  {row.name}: Gbit/s {', '.join(rates) or 'none'}", flush=True)
        finally:
            seen, drops = watch.stop()
        with self.subTest(check="echo"):
            self.assertTrue(all(frames for _, frames, _ in seen), f"the capture missed a direction: {seen}")
            echoes = [f"{echoes} of the {frames} frames from {name}"
                      for name, frames, echoes in seen if echoes]
            self.assertEqual(echoes, [], "frames went back towards the site they came from"
                                         f" (the capture dropped {drops})")
        self.assertEqual(sites.stop(), (1, 1))

    def check_ping(self, topo, layout, src, dst):
        target = f"{dst.address}%{layout.scope}" if layout.scope else dst.address
        done = topo.run(src.namespace, "ping", "-c", "3", "-i", "0.2", "-W", "2", target, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

    def check_udp(self, topo, layout, src, dst, port):
        ip_header = 40 if layout.family == socket.AF_INET6 else 20
        mtu = int(topo.run(src.namespace, "cat", f"/sys/class/net/{src.dev}/mtu").stdout)
        # The options are IPv6 extension headers, in every packet.
        largest = mtu - ip_header - 8 - sum(len(value) for _, _, value in layout.options)
        with netns.inside(dst.namespace):
            receiver = socket.socket(layout.family, socket.SOCK_DGRAM)
            receiver.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            if layout.options:
                receiver.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_RECVHOPOPTS, 1)
            receiver.bind(net.socket_address(dst.address, port, layout.scope))
        with netns.inside(src.namespace):
            sender = socket.socket(layout.family, socket.SOCK_DGRAM)
            for option in layout.options:
                sender.setsockopt(*option)
            target = net.socket_address(dst.address, port, layout.scope)

        def receive(sock):
            return sock.recvmsg(65536, 256)

        with receiver, sender:
            # A datagram that crosses first settles the neighbour lookups.
            for _ in range(20):
                sender.sendto(b"hello", target)
                if next(net.arrivals(receiver, 0.2, receive), None):
                    break
            list(net.arrivals(receiver, 0.2, receive))
            payloads = [bytes((i * 7 + size) & 0xFF for i in range(size))
                        for size in (0, 1, 100, 1000, largest)]
            for payload in payloads:
                sender.sendto(payload, target)
            burst = bytes((i * 13) & 0xFF for i in range(8 * UDP_GSO_SIZE - 300))  # the last one shorter
            sender.setsockopt(socket.SOL_UDP, UDP_SEGMENT, UDP_GSO_SIZE)
            sender.sendto(burst, target)
            expected = payloads + [burst[i:i + UDP_GSO_SIZE] for i in range(0, len(burst), UDP_GSO_SIZE)]
            got = []
            for data, ancillary, _, _ in net.arrivals(receiver, 3.0, receive):
                got.append((data, ancillary))
                if len(got) == len(expected):
                    break
        self.assertEqual([len(data) for data, _ in got], [len(p) for p in expected])
        self.assertEqual([data for data, _ in got], expected)
        for _, ancillary in got if layout.options else ():
            options = [data for level, kind, data in ancillary
                       if level == socket.IPPROTO_IPV6 and kind == socket.IPV6_HOPOPTS]
            self.assertEqual([option[1:] for option in options], [HOP_BY_HOP[1:]], "hop-by-hop header")

    def check_tcp(self, layout, src, dst, port):
        """The transfer's rate in Gbit/s, once the data arrived intact."""
        data = os.urandom(TRANSFER_BYTES)
        # With options, a capture at the receiver shows that the stream
        # carried them: a frame from the sender has the hop-by-hop header.
        capture = net.packet_socket(dst.namespace, layout.scope) if layout.options else None
        try:
            digest, count, seconds = net.tcp_transfer(src.namespace, dst.namespace, dst.address, data, port,
                                                      STALL, layout.family, layout.scope, layout.options)
            self.assertEqual(count, len(data))
            self.assertEqual(digest, hashlib.sha256(data).hexdigest())
            if capture:
                source = socket.inet_pton(socket.AF_INET6, src.address)
                seen = net.recv_all(capture, quiet=0.2, total=2, limit=1,
                                    keep=lambda frame: carries_hop_by_hop(frame, source, socket.IPPROTO_TCP))
                self.assertTrue(seen, "no TCP segment with a hop-by-hop header reached the receiver")
        finally:
            if capture:
                capture.close()
        return count * 8 / seconds / 1e9


if __name__ == "__main__":
    net.run_tests()
