"""Faults at the LAN side of one endpoint, each shown with exact frames.

    [host ns]  lanp ==veth== lan0  [endpoint ns]  wan0 ==veth== wan0  [peer ns]

One site (net.Site): the host's packet sockets on lanp inject frames (with a
vnet header where the frame carries offload work) and see exactly what
Orvelin puts onto lan0; the stand-in peer sends exact datagrams, or a train
of them in one UDP segmentation offload send, which the endpoint's UDP GRO
takes in as one buffer.

- lan0 deleted and made again within a second: the packet socket is bound
  to the interface that went, so nothing crosses any more; the process must
  end (as it does when lan0 goes for good) for the service manager to start
  it on the new one.
- Segments of a train merged into a super-frame must each fit lan0's MTU:
  the kernel refuses a lone frame that does not, and a super-frame must not
  smuggle one through.
- A merged super-frame that the kernel segments in software on lan0 (TSO
  and GSO off, or more segments than gso_max_segs) reaches Orvelin's own
  packet socket as outgoing frames, which must not go back into the tunnel.
- Three VLAN tags (the outer one taken into the aux data and put back): a
  partial checksum is completed, a super-frame segmented.
- VXLAN: a partial checksum of the inner TCP segment is completed where the
  vnet header says, the outer UDP checksum left as it is; an encapsulated
  super-frame is cut into segments with both headers right. That one comes
  from a VXLAN device on the host: the kernel drops a super-frame that a
  packet socket sends when its GSO type (TCP) does not match the headers
  it finds first (UDP).
"""
import collections
import os
import socket
import struct
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()

STOP_LINE = "stat thread exited\n"
PACKET_VNET_HDR = 15
UDP_SEGMENT = 103
# struct virtio_net_hdr: flags, gso_type, hdr_len, gso_size, csum_start, csum_offset
VNET = struct.Struct("=BBHHHH")
NEEDS_CSUM = 1
GSO_TCPV4 = 1
TCP_FIN, TCP_PSH, TCP_ACK = 0x01, 0x08, 0x10
TCP_CHECK = 16  # offset of the checksum field in the TCP header
VXLAN_PORT = 4789

HOST_A = socket.inet_aton("198.18.10.1")
HOST_B = socket.inet_aton("198.18.10.2")
OUTER_A = socket.inet_aton("198.18.20.1")
OUTER_B = socket.inet_aton("198.18.20.2")
INNER_DST = net.mac("02:00:5e:10:00:0b")
INNER_SRC = net.mac("02:00:5e:10:00:0a")
THREE_TAGS = ((net.ETH_P_8021AD, 10), (net.ETH_P_8021Q, 20), (net.ETH_P_8021Q, 30))


# Frame builders. Addresses are bytes (4 for IPv4, 16 for IPv6).

def ethernet(ethertype, payload, tags=(), dst=net.TEST_DST, src=net.TEST_SRC):
    """An Ethernet frame with VLAN tags, (TPID, TCI) outermost first, after its addresses."""
    tag_bytes = b"".join(struct.pack("!HH", tpid, tci) for tpid, tci in tags)
    return dst + src + tag_bytes + struct.pack("!H", ethertype) + payload


def checksum(data):
    return 0xFFFF - net.ones_sum(data)


def pseudo_header(src, dst, protocol, length):
    if len(src) == 4:
        return src + dst + struct.pack("!BBH", 0, protocol, length)
    return src + dst + struct.pack("!IxxxB", length, protocol)


def ipv4(src, dst, protocol, payload, ident=1):
    """An IPv4 packet (no options, DF set) with its header checksum."""
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(payload), ident, 0x4000, 64, protocol, 0,
                         src, dst)
    return header[:10] + struct.pack("!H", checksum(header)) + header[12:] + payload


def tcp(src, dst, payload, seq, flags=TCP_ACK, ports=(40000, 5201), partial=False):
    """A TCP segment with a 20-byte header. Its checksum field holds the
    checksum, or with partial only the pseudo-header's sum, as a sender that
    leaves the checksum to offload writes it."""
    header = struct.pack("!HHIIBBHHH", *ports, seq, 7, 0x50, flags, 512, 0, 0)
    pseudo = pseudo_header(src, dst, socket.IPPROTO_TCP, len(header) + len(payload))
    field = net.ones_sum(pseudo) if partial else checksum(pseudo + header + payload)
    return header[:TCP_CHECK] + struct.pack("!H", field) + header[TCP_CHECK + 2:] + payload


def udp(src, dst, payload, ports=(50000, VXLAN_PORT)):
    segment = struct.pack("!HHHH", *ports, 8 + len(payload), 0) + payload
    field = checksum(pseudo_header(src, dst, socket.IPPROTO_UDP, len(segment)) + segment) or 0xFFFF
    return segment[:6] + struct.pack("!H", field) + segment[8:]


def vxlan(inner, vni=42):
    """A VXLAN header (VNI valid) and the inner frame."""
    return struct.pack("!II", 0x08000000, vni << 8) + inner


def vnet_header(csum_start, gso_type=0, gso_size=0, hdr_len=0):
    """A vnet header asking for a TCP checksum from csum_start on."""
    return VNET.pack(NEEDS_CSUM, gso_type, hdr_len, gso_size, csum_start, TCP_CHECK)


# Reading frames back.

IP = collections.namedtuple("IP", "at version src dst protocol transport end ident")


def ip_header(frame, ethertype_at=12):
    """The IP header after the EtherType field at ethertype_at, VLAN tags
    skipped: an IPv4 header without options or an IPv6 header without
    extension headers. None when the frame holds neither."""
    at = ethertype_at
    while len(frame) >= at + 2 and frame[at:at + 2] in (b"\x81\x00", b"\x88\xa8"):
        at += 4
    ip = at + 2
    ethertype = frame[at:ip]
    if ethertype == b"\x08\x00" and len(frame) >= ip + 20:
        total, ident = struct.unpack_from("!HH", frame, ip + 2)
        return IP(ip, 4, frame[ip + 12:ip + 16], frame[ip + 16:ip + 20], frame[ip + 9], ip + 20,
                  ip + total, ident)
    if ethertype == b"\x86\xdd" and len(frame) >= ip + 40:
        length, = struct.unpack_from("!H", frame, ip + 4)
        return IP(ip, 6, frame[ip + 8:ip + 24], frame[ip + 24:ip + 40], frame[ip + 6], ip + 40,
                  ip + 40 + length, None)
    return None


def transport_valid(frame, ip):
    """Whether the TCP or UDP checksum of the packet is right."""
    segment = frame[ip.transport:ip.end]
    return net.ones_sum(pseudo_header(ip.src, ip.dst, ip.protocol, len(segment)) + segment) == 0xFFFF


def ipv4_header_valid(frame, ip):
    return net.ones_sum(frame[ip.at:ip.transport]) == 0xFFFF


def tcp_to_port(port):
    """A keep filter: TCP frames to the given destination port."""
    def keep(frame):
        ip = ip_header(frame)
        return (ip is not None and ip.protocol == socket.IPPROTO_TCP
                and frame[ip.transport + 2:ip.transport + 4] == struct.pack("!H", port))
    return keep


def is_vxlan(frame):
    """Whether the frame is a UDP datagram to the VXLAN port."""
    ip = ip_header(frame)
    return (ip is not None and ip.protocol == socket.IPPROTO_UDP
            and frame[ip.transport + 2:ip.transport + 4] == struct.pack("!H", VXLAN_PORT))


# The stream that the tests send, and their sockets.

def tcp_stream(count, frame_size, port, seq=1000, ident=100):
    """count in-order segments of one IPv4 TCP stream, ACK only, IDs one
    apart, each a frame of frame_size bytes: what merge_segments merges.
    Returns the frames and the stream's bytes."""
    size = frame_size - 54
    data = bytes((i * 7 + port) & 0xFF for i in range(count * size))
    frames = [ethernet(0x0800, ipv4(HOST_A, HOST_B, socket.IPPROTO_TCP,
                                    tcp(HOST_A, HOST_B, data[i * size:(i + 1) * size], seq + i * size,
                                        ports=(40000, port)), ident + i))
              for i in range(count)]
    return frames, data


def stream_bytes(frames):
    """The TCP payload of the frames, in their order."""
    out = b""
    for frame in frames:
        ip = ip_header(frame)
        out += frame[ip.transport + (frame[ip.transport + 12] >> 4) * 4:ip.end]
    return out


def send_train(peer, datagrams):
    """One send of the datagrams with UDP segmentation offload (all but the
    last of one size); a lone datagram is a plain send."""
    if len(datagrams) == 1:
        peer.send(datagrams[0])
        return
    segment = struct.pack("=H", len(datagrams[0]))
    peer.sendmsg([b"".join(datagrams)], [(socket.SOL_UDP, UDP_SEGMENT, segment)])


def vnet_socket(namespace, ifname, receive=True):
    """A packet socket with a vnet header on every frame both ways; one
    that does not receive takes in nothing (protocol 0)."""
    with netns.inside(namespace):
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(net.ETH_P_ALL) if receive else 0)
        s.setsockopt(net.SOL_PACKET, PACKET_VNET_HDR, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind((ifname, 0))
    return s


def wan_mtu(site, mtu):
    """Both ends of the WAN link at mtu, so that trains of full frames fit."""
    for namespace in (site.endpoint_ns, site.peer_ns):
        netns.sh("ip", "-n", namespace, "link", "set", "wan0", "mtu", str(mtu))


def next_report(site, timeout=3.0):
    """Waits for the next status byte at the peer."""
    if net.recv_until(site.peer, net.is_status, timeout) is None:
        raise AssertionError(f"no status report within {timeout} s")


def stops(endpoint, base, timeout=5.0):
    """Whether the endpoint writes the stat thread's last line within timeout."""
    try:
        endpoint.wait_for(STOP_LINE, timeout=timeout, start=base)
    except AssertionError:
        return False
    return True


class InterfaceReplaced(unittest.TestCase):
    """lan0 goes, and in one case a new lan0 comes within the second
    between two status queries. Each case has a site of its own, since the
    removal takes the veth pair with it."""

    FRAMES = 5

    def send_frames(self, lan):
        sent = [net.test_frame(100, 50 + i) for i in range(self.FRAMES)]
        for frame in sent:
            lan.send(frame)
        return sent

    def what_crosses(self, site):
        """What the peer gets from then on: status bytes, and frames sent on
        the new lanp."""
        net.recv_all(site.peer, quiet=0.2, total=2.0)
        with net.packet_socket(site.host, "lanp") as lan:
            sent = self.send_frames(lan)
            got = net.recv_all(site.peer, quiet=2.5, total=2.5)
        reports = b"".join(d for d in got if net.is_status(d))
        return (f"the peer then got status bytes {reports.hex(' ') or 'none'} in 2.5 s and "
                f"{sum(f in got for f in sent)} of {self.FRAMES} frames sent on the new lanp")

    def test_lan0_made_again_ends_the_process(self):
        for what, made_again in (("deleted and made again", True), ("deleted for good", False)):
            with self.subTest(what), netns.Topology() as topo:
                site = net.Site(topo, BINARY)
                endpoint = site.endpoint
                base = endpoint.wait_for("serving others\n")
                sent = self.send_frames(site.lan)
                self.assertEqual(site.frames_at_peer(), sent, "frames before the change")
                # Right after a report, so that both changes land before the
                # next query.
                next_report(site)
                netns.sh("ip", "-n", site.endpoint_ns, "link", "del", "lan0")
                site.lan.close()
                if made_again:
                    topo.veth(site.host, "lanp", site.endpoint_ns, "lan0")
                if not stops(endpoint, base):
                    self.fail(f"lan0 {what}: still running 5 s later; {self.what_crosses(site)}; "
                              f"output:\n{endpoint.output}")
                self.assertEqual(endpoint.wait_exit(timeout=5), 1)
                self.assertEqual(endpoint.output[base:], "> " + STOP_LINE)
                self.assertEqual(endpoint.sanitizer_report(), "")
                site.peer.close()


class TrainsFromTheTunnel(unittest.TestCase):
    """Trains of TCP segments from the peer, which Orvelin merges into
    super-frames for lan0. The WAN carries jumbo frames, so that a train of
    full or larger frames can leave the peer in one send."""

    def site(self, topo, *lan0_settings, workers=None):
        """A site with lan0 set up by the commands given before the endpoint
        starts (with that many workers, else the default)."""
        env = {"ORVELIN_WORKERS": str(workers)} if workers else None
        site = net.Site(topo, BINARY, start=False, env=env)
        self.addCleanup(site.peer.close)
        self.addCleanup(site.lan.close)
        wan_mtu(site, 9000)
        for command in lan0_settings:
            topo.run(site.endpoint_ns, *command)
        site.start()
        return site

    def test_merged_segments_fit_the_lan_mtu(self):
        """lan0 at 1500 bytes, lanp at 9000 so that the host sees whatever
        leaves: no segment of more than 1514 bytes may reach it, whether as
        a frame or as a super-frame's gso_size."""
        cases = (
            # name, frame size, frames in the train, whether the stream crosses
            ("three 4054-byte segments in one train", 4054, 3, False),
            ("three 1514-byte segments in one train", 1514, 3, True),
            ("one 4054-byte datagram", 4054, 1, False),
        )
        with netns.Topology() as topo:
            site = self.site(topo)
            netns.sh("ip", "-n", site.host, "link", "set", "lanp", "mtu", "9000")
            with vnet_socket(site.host, "lanp") as capture:
                for port, (name, size, count, crosses) in enumerate(cases, 6001):
                    with self.subTest(name):
                        frames, data = tcp_stream(count, size, port)
                        send_train(site.peer, frames)
                        keep = tcp_to_port(port)
                        arrived = [(VNET.unpack_from(d), d[VNET.size:])
                                   for d in net.recv_all(capture, quiet=1.0, keep=lambda d: keep(d[VNET.size:]))]
                        for (_, gso_type, _, gso_size, _, _), frame in arrived:
                            ip = ip_header(frame)
                            on_wire = ip.transport + 20 + gso_size if gso_type else len(frame)
                            self.assertLessEqual(on_wire, 1514, f"a {len(frame)}-byte frame with gso_size "
                                                                f"{gso_size} reached lanp")
                        if crosses:
                            self.assertEqual(stream_bytes([frame for _, frame in arrived]), data)
            self.assertEqual(site.endpoint.stop(), 1)

    def test_merged_frames_do_not_come_back(self):
        """A super-frame that the kernel cuts in software on lan0 shows its
        segments to every packet socket there, Orvelin's included (each
        worker's): the whole stream must reach the host, and no frame go
        back to the peer."""
        count = 8
        settings = (("TSO and GSO off", ("ethtool", "-K", "lan0", "tso", "off", "gso", "off")),
                    ("gso_max_segs 2", ("ip", "link", "set", "lan0", "gso_max_segs", "2")),
                    ("TSO on", ("ethtool", "-K", "lan0", "tso", "on", "gso", "on")))
        for workers in (1, 4):
            for name, command in settings:
                with self.subTest(name, workers=workers), netns.Topology() as topo:
                    site = self.site(topo, command, workers=workers)
                    self.assertEqual(site.endpoint.workers(), workers)
                    frames, data = tcp_stream(count, 1514, 6010)
                    send_train(site.peer, frames)
                    on_lan = net.recv_all(site.lan, quiet=1.0, keep=tcp_to_port(6010))
                    back = site.frames_at_peer(quiet=1.0)
                    # As 8 frames, or as super-frames within lan0's limits.
                    self.assertEqual(stream_bytes(on_lan), data)
                    echoed = sum(frame in back for frame in frames)
                    self.assertEqual(len(back), 0, f"frame datagrams came back to the peer, {echoed} of them "
                                                   f"segments of the train byte for byte")
                    self.assertEqual(site.endpoint.stop(), 1)


class SuperFrames:
    """The TCP super-frame that the injection tests send, and what its
    segments must be."""

    MSS = 1000
    PAYLOAD = bytes((i * 13 + 5) & 0xFF for i in range(3 * MSS + 123))
    FIRST_SEQ = 0xFFFFFF00
    FIRST_ID = 0xFFFF

    @classmethod
    def super_frame(cls, tags=()):
        """(vnet header, frame) of an IPv4 TCP super-frame carrying PAYLOAD
        with FIN and PSH, its checksum left to offload."""
        segment = tcp(HOST_A, HOST_B, cls.PAYLOAD, cls.FIRST_SEQ, TCP_ACK | TCP_PSH | TCP_FIN, partial=True)
        frame = ethernet(0x0800, ipv4(HOST_A, HOST_B, socket.IPPROTO_TCP, segment, cls.FIRST_ID), tags)
        start = len(frame) - len(segment)
        return vnet_header(start, GSO_TCPV4, cls.MSS, start + 20), frame

    def assert_tcp_segments(self, datagrams, ethertype_at=12):
        """The datagrams are the segments of super_frame's TCP packet, whose
        EtherType field lies at ethertype_at, as a NIC would send them:
        IPv4 lengths, IDs one apart and header checksums; sequence numbers
        MSS apart, FIN and PSH on the last only, TCP checksums; the payload
        whole and in order."""
        self.assertEqual(len(datagrams), 4, "segments at the peer")
        carried = b""
        for index, datagram in enumerate(datagrams):
            with self.subTest(segment=index):
                ip = ip_header(datagram, ethertype_at)
                self.assertEqual(ip.end, len(datagram), "IPv4 total length")
                self.assertEqual(ip.ident, (self.FIRST_ID + index) & 0xFFFF)
                self.assertTrue(ipv4_header_valid(datagram, ip), "IPv4 header checksum")
                self.assertTrue(transport_valid(datagram, ip), "TCP checksum")
                header = datagram[ip.transport:ip.transport + 20]
                sequence, = struct.unpack_from("!I", header, 4)
                self.assertEqual(sequence, (self.FIRST_SEQ + index * self.MSS) & 0xFFFFFFFF)
                last = index == len(datagrams) - 1
                self.assertEqual(header[13], TCP_ACK | TCP_PSH | TCP_FIN if last else TCP_ACK,
                                 "FIN and PSH on the last only")
                carried += datagram[ip.transport + 20:]
        self.assertEqual(carried, self.PAYLOAD)


class OffloadWorkFromTheLan(SuperFrames, netns.SharedTopology):
    """Frames injected on lanp with a vnet header, as a virtual machine's
    TAP or a packet-socket sender would put them there: a partial checksum
    or a super-frame that Orvelin must finish as a NIC would."""

    @classmethod
    def build(cls):
        cls.site = net.Site(cls.topo, BINARY)
        cls.inject = vnet_socket(cls.site.host, "lanp", receive=False)

    @classmethod
    def finish(cls):
        cls.inject.close()
        cls.site.lan.close()
        code = cls.site.endpoint.stop()
        cls.site.peer.close()
        assert code == 1, f"exit status {code}"

    def test_partial_checksum_under_three_tags(self):
        payload = bytes(range(200)) + b"three tags"
        frames = {partial: ethernet(0x0800, ipv4(HOST_A, HOST_B, socket.IPPROTO_TCP,
                                                 tcp(HOST_A, HOST_B, payload, 1, partial=partial)), THREE_TAGS)
                  for partial in (True, False)}
        self.inject.send(vnet_header(14 + 12 + 20) + frames[True])
        got = self.site.frames_at_peer()
        self.assertEqual(len(got), 1)
        ip = ip_header(got[0])
        self.assertTrue(transport_valid(got[0], ip), "TCP checksum")
        self.assertEqual(got[0], frames[False])

    def test_super_frame_under_three_tags(self):
        vnet, frame = self.super_frame(THREE_TAGS)
        self.inject.send(vnet + frame)
        datagrams = self.site.frames_at_peer()
        self.assert_tcp_segments(datagrams)
        for datagram in datagrams:
            self.assertEqual(datagram[:26], frame[:26], "addresses and the three tags")

    def test_partial_checksum_inside_vxlan(self):
        """The outer UDP checksum was filled in by the sender over the inner
        segment as it will be once its checksum is done (local checksum
        offload); only the inner one is left to finish."""
        payload = bytes(range(256)) * 2

        def encapsulated(partial):
            inner = ethernet(0x0800, ipv4(HOST_A, HOST_B, socket.IPPROTO_TCP,
                                          tcp(HOST_A, HOST_B, payload, 1, partial=partial)),
                             dst=INNER_DST, src=INNER_SRC)
            return ethernet(0x0800, ipv4(OUTER_A, OUTER_B, socket.IPPROTO_UDP,
                                         udp(OUTER_A, OUTER_B, vxlan(inner))))

        complete = encapsulated(False)
        inner_tcp = 14 + 20 + 8 + 8 + 14 + 20
        field = inner_tcp + TCP_CHECK
        sent = complete[:field] + encapsulated(True)[field:field + 2] + complete[field + 2:]
        self.inject.send(vnet_header(inner_tcp) + sent)
        got = self.site.frames_at_peer()
        self.assertEqual(len(got), 1)
        outer = ip_header(got[0])
        self.assertEqual(got[0][outer.transport + 6:outer.transport + 8], sent[40:42], "outer UDP checksum")
        self.assertTrue(transport_valid(got[0], outer), "outer UDP checksum")
        inner = ip_header(got[0], outer.transport + 8 + 8 + 12)
        self.assertTrue(transport_valid(got[0], inner), "inner TCP checksum")
        self.assertEqual(got[0], complete)


class VxlanSuperFrames(SuperFrames, unittest.TestCase):
    """The host's kernel VXLAN device over lanp: a super-frame sent into it
    through a packet socket reaches lan0 as one encapsulated super-frame,
    whose vnet header gives TCPV4, gso_size and the inner TCP header as
    csum_start. Orvelin must cut it as a NIC with UDP tunnel segmentation
    would: outer IP and UDP headers per segment (UDP checksum filled in
    unless the tunnel sends none), inner headers as for a plain one."""

    CASES = (
        # name, VXLAN options, outer UDP checksum
        ("IPv4 with UDP checksums", ("local", "198.18.20.1", "remote", "198.18.20.2", "udpcsum"), True),
        ("IPv4 without UDP checksums", ("local", "198.18.20.1", "remote", "198.18.20.2", "noudpcsum"), False),
        ("IPv6", ("local", "fe80::a", "remote", "fe80::b"), True),
    )

    def tunnel(self, topo, site, options):
        """Gives lanp the tunnel's local address and a permanent neighbour
        entry for the remote one (the endpoint's lan0 answers nothing), and
        makes vx0 on it."""
        host = site.host
        local, remote = options[1], options[3]
        if ":" in local:
            topo.run(host, "sysctl", "-qw", "net.ipv6.conf.lanp.disable_ipv6=0")
            netns.sh("ip", "-n", host, "addr", "add", f"{local}/64", "dev", "lanp", "nodad")
        else:
            netns.sh("ip", "-n", host, "addr", "add", f"{local}/24", "dev", "lanp")
        netns.sh("ip", "-n", host, "neigh", "add", remote, "lladdr", "02:00:5e:10:00:01", "dev", "lanp",
                 "nud", "permanent")
        made = netns.sh("ip", "-n", host, "link", "add", "vx0", "type", "vxlan", "id", "42", "dstport",
                        str(VXLAN_PORT), *options, "dev", "lanp", check=False)
        if made.returncode != 0:
            self.skipTest(f"no VXLAN device: {made.stderr.strip()}")
        netns.sh("ip", "-n", host, "link", "set", "vx0", "up")

    def test_encapsulated_super_frame_is_segmented(self):
        for name, options, outer_checksum in self.CASES:
            with self.subTest(name), netns.Topology() as topo:
                site = net.Site(topo, BINARY)
                self.tunnel(topo, site, options)
                with vnet_socket(site.host, "vx0", receive=False) as inject:
                    vnet, inner = self.super_frame()
                    inject.send(vnet + inner)
                    datagrams = net.recv_all(site.peer, quiet=1.0, keep=is_vxlan)
                self.assertEqual(len(datagrams), 4, "segments at the peer")
                inner_at = None
                for index, datagram in enumerate(datagrams):
                    with self.subTest(segment=index):
                        outer = ip_header(datagram)
                        self.assertEqual(outer.end, len(datagram), "outer IP length")
                        if outer.version == 4:
                            first_id = ip_header(datagrams[0]).ident
                            self.assertEqual(outer.ident, (first_id + index) & 0xFFFF, "outer IPv4 ID")
                            self.assertTrue(ipv4_header_valid(datagram, outer), "outer IPv4 header checksum")
                        at = outer.transport
                        length, field = struct.unpack_from("!HH", datagram, at + 4)
                        self.assertEqual(length, len(datagram) - at, "outer UDP length")
                        if outer_checksum:
                            self.assertNotEqual(field, 0, "outer UDP checksum")
                            self.assertTrue(transport_valid(datagram, outer), "outer UDP checksum")
                        else:
                            self.assertEqual(field, 0, "outer UDP checksum")
                        inner_at = at + 8 + 8
                        self.assertEqual(datagram[at + 8:at + 16], vxlan(b""), "VXLAN header")
                        self.assertEqual(datagram[inner_at:inner_at + 12], inner[:12], "inner addresses")
                self.assert_tcp_segments(datagrams, inner_at + 12)
                self.assertEqual(site.endpoint.stop(), 1)
                site.lan.close()
                site.peer.close()


if __name__ == "__main__":
    net.run_tests()
