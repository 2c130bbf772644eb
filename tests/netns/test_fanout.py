"""The interface side's choice of worker: the fanout group's program.

Every worker's packet socket on lan0 is in one fanout group whose classic
BPF program hashes each frame's flow: TCP by its addresses and ports, any
other IP packet (UDP, fragments) by its two addresses alone, anything else
by its link addresses. So a UDP flow whose large datagrams are fragmented
is taken in by one worker and keeps its order, and further workers' sockets
take in nothing until they are in the group, so nothing is forwarded twice
while the endpoint starts. The hash is keyed anew at every start.

    [host] lanp == lan0 [endpoint] wan0 == wan0 [peer]     (net.Site)
    [host_a] eth0 == lan0 [end_a] wan0 == wan0 [end_b] lan0 == eth0 [host_b]
"""
import collections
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
from orvelin_net import busy_threads, thread_run_ns  # noqa: E402

BINARY = net.binary_from_argv()
WORKERS = 8

# The program's cases: FLOWS flows of FRAMES_PER_FLOW frames each, sent in
# turn (a pause of PACE seconds after each round, so that one worker keeps
# up even under a sanitizer), their raw threads' CPU time read before and
# after.
FLOWS = 64
FRAMES_PER_FLOW = 150
PACE = 0.0005
BUSY_NS = 1_000_000
LAN_A, LAN_B = "198.18.10.1", "198.18.10.2"
LAN_A6, LAN_B6 = "2001:2::a", "2001:2::b"
ENDPOINT_ON_LAN = "198.18.10.5"
IPPROTO_TCP, IPPROTO_UDP = 6, 17
IPV4_MORE_FRAGMENTS = 0x2000


def workers_env(count):
    return {"ORVELIN_WORKERS": str(count)}


def tcp_header(sport, dport, number):
    return struct.pack("!HHIIBBHHH", sport, dport, number, 0, 5 << 4, 0x10, 65535, 0, 0)


def udp_header(sport, dport, number):
    return struct.pack("!HHHHI", sport, dport, 12, 0, number)


def ipv4_packet(protocol, body, flags=0, options=b""):
    words = 5 + len(options) // 4
    return struct.pack("!BBHHHBBH4s4s", 0x40 | words, 0, 4 * words + len(body), 1, flags, 64, protocol, 0,
                       socket.inet_aton(LAN_A), socket.inet_aton(LAN_B)) + options + body


def ipv6_packet(next_header, body):
    return struct.pack("!IHBB16s16s", 0x6 << 28, len(body), next_header, 64,
                       socket.inet_pton(socket.AF_INET6, LAN_A6), socket.inet_pton(socket.AF_INET6, LAN_B6)) + body


def ethernet(ethertype, packet, src=net.TEST_SRC):
    return net.frame(net.TEST_DST, src, ethertype, packet)


def source_mac(flow):
    return bytes((0x02, 0x00, 0x5e, 0x20, flow >> 8, flow & 0xFF))


def tcp4(flow, number, sport=None, dport=80, **ip):
    sport = 20000 + flow if sport is None else sport
    return ethernet(0x0800, ipv4_packet(IPPROTO_TCP, tcp_header(sport, dport, number), **ip))


def udp4(flow, number):
    return ethernet(0x0800, ipv4_packet(IPPROTO_UDP, udp_header(20000 + flow, 53, number)))


def tagged(frame):
    return frame[:12] + struct.pack("!HH", 0x8100, 7) + frame[12:]


# Frames from the LAN host: (kind, whether its flows spread over the workers
# or all go to one, the frame of a flow with its number). Flows differ in
# their ports, or in their link addresses where they are not IP.
FROM_LAN = (
    ("TCP over IPv4", True, tcp4),
    ("UDP over IPv4", False, udp4),
    ("TCP over IPv6", True,
     lambda f, n: ethernet(0x86DD, ipv6_packet(IPPROTO_TCP, tcp_header(20000 + f, 80, n)))),
    ("UDP over IPv6", False,
     lambda f, n: ethernet(0x86DD, ipv6_packet(IPPROTO_UDP, udp_header(20000 + f, 53, n)))),
    # The receiving kernel takes the tag off before the program runs.
    ("TCP over IPv4, VLAN-tagged", True, lambda f, n: tagged(tcp4(f, n))),
    ("UDP over IPv4, VLAN-tagged", False, lambda f, n: tagged(udp4(f, n))),
    # A hash of sport ^ dport would put these all together.
    ("TCP over IPv4, ports of one XOR", True, lambda f, n: tcp4(f, n, sport=40000 + f, dport=(40000 + f) ^ 0x1234)),
    # The ports lie after 8 bytes of options: found by the header length.
    ("TCP over IPv4 with options", True, lambda f, n: tcp4(f, n, options=b"\x01" * 8)),
    # A fragment goes by its addresses, even the first one of TCP.
    ("TCP first fragments", False, lambda f, n: tcp4(f, n, flags=IPV4_MORE_FRAGMENTS)),
    ("not IP, many link addresses", True,
     lambda f, n: ethernet(net.TEST_ETHERTYPE, struct.pack("!I", n) + bytes(46), src=source_mac(f))),
)


class FanoutProgram(netns.SharedTopology):
    """One endpoint of WORKERS workers; frames of many flows between two
    hosts go into the tunnel, each case's spread over the raw threads as
    its kind says, and every one of them crosses."""

    @classmethod
    def build(cls):
        cls.site = net.Site(cls.topo, BINARY, env=workers_env(WORKERS))
        cls.site.peer.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 32 << 20)
        # The endpoint's own stack on lan0, for the frames that leave by it.
        ns = cls.site.endpoint_ns
        cls.topo.run(ns, "ip", "addr", "add", f"{ENDPOINT_ON_LAN}/24", "dev", "lan0")
        cls.topo.run(ns, "ip", "neigh", "add", LAN_B, "lladdr", "02:00:5e:10:00:01", "dev", "lan0", "nud",
                     "permanent")

    @classmethod
    def finish(cls):
        cls.site.peer.close()
        cls.site.lan.close()
        assert cls.site.endpoint.stop() == 1

    def raw_threads_after(self, send):
        """The raw threads' CPU time (ns, by name) that send's frames cost,
        once they have crossed (all but a few must), and the readings before
        and after."""
        pid = self.site.endpoint.pid
        before = thread_run_ns(pid, "raw")
        sent = send()
        crossed = len(self.site.frames_at_peer(quiet=0.5, total=30))
        after = thread_run_ns(pid, "raw")
        self.assertGreaterEqual(crossed, sent * 0.95, "frames lost")
        return {name: after[name] - before.get(name, 0) for name in after}, before, after

    def check_choice(self, kind, spread, send):
        with self.subTest(kind):
            spent, before, after = self.raw_threads_after(send)
            self.assertEqual(len(spent), WORKERS)
            busy = busy_threads(before, after, least_ns=BUSY_NS)
            if spread:
                self.assertGreaterEqual(len(busy), WORKERS // 2, f"flows not spread: {spent}")
            else:
                self.assertEqual(len(busy), 1, f"flows spread: {spent}")
                self.assertGreater(max(spent.values()), 0.9 * sum(spent.values()), spent)

    def test_frames_from_the_lan(self):
        def sender(build):
            def send():
                for number in range(FRAMES_PER_FLOW):
                    for flow in range(FLOWS):
                        self.site.lan.send(build(flow, number))
                    time.sleep(PACE)
                return FLOWS * FRAMES_PER_FLOW
            return send

        for kind, spread, build in FROM_LAN:
            self.check_choice(kind, spread, sender(build))

    def test_frames_from_the_endpoints_own_stack(self):
        """Frames that leave by lan0 (data at their link header, not at the
        network header as received ones have it)."""
        def send_tcp():
            with netns.inside(self.site.endpoint_ns):
                sock = socket.socket(socket.AF_INET, socket.SOCK_RAW, IPPROTO_TCP)
            with sock:
                for number in range(FRAMES_PER_FLOW):
                    for flow in range(FLOWS):
                        sock.sendto(tcp_header(20000 + flow, 80, number), (LAN_B, 0))
                    time.sleep(PACE)
            return FLOWS * FRAMES_PER_FLOW

        def send_udp():
            socks = []
            with netns.inside(self.site.endpoint_ns):
                for flow in range(FLOWS):
                    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    self.addCleanup(sock.close)
                    sock.bind((ENDPOINT_ON_LAN, 20000 + flow))
                    socks.append(sock)
            for number in range(FRAMES_PER_FLOW):
                for sock in socks:
                    sock.sendto(struct.pack("!I", number), (LAN_B, 53))
                time.sleep(PACE)
            return FLOWS * FRAMES_PER_FLOW

        self.check_choice("TCP from the endpoint's own stack", True, send_tcp)
        self.check_choice("UDP from the endpoint's own stack", False, send_udp)


class KeyedChoice(unittest.TestCase):
    def test_each_start_chooses_anew(self):
        """The same TCP flows, one after the other, go to other workers after
        a new start: the program's hash is keyed with a key drawn at each
        start, not the same for everyone."""
        netns.require_netns()
        flows = 6
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY, start=False, env=workers_env(WORKERS))
            self.addCleanup(site.peer.close)
            self.addCleanup(site.lan.close)
            choices = []
            for _ in range(2):
                endpoint = site.start()
                chosen = []
                for flow in range(flows):
                    before = thread_run_ns(endpoint.pid, "raw")
                    for number in range(FRAMES_PER_FLOW * 4):
                        site.lan.send(tcp4(flow, number))
                    site.frames_at_peer(quiet=0.3, total=20)
                    after = thread_run_ns(endpoint.pid, "raw")
                    chosen.append(max(after, key=lambda name: after[name] - before.get(name, 0)))
                self.assertEqual(endpoint.stop(), 1)
                choices.append(chosen)
            self.assertNotEqual(choices[0], choices[1], "every start puts the flows on the same workers")


# Fragments among whole datagrams: FRAGMENT_FLOWS flows of DATAGRAMS_PER_FLOW
# each, alternately LARGE (three fragments on the LAN) and SMALL bytes, in
# bursts of 40 datagrams 2 ms apart (one worker takes them all in, and its
# packet socket's buffer must hold a burst even under a sanitizer).
FRAGMENT_FLOWS = 4
DATAGRAMS_PER_FLOW = 5000
LARGE, SMALL = 3000, 100
RECEIVER_PORT = 6800


def start_sites(topo, workers_a, workers_b):
    sites = net.TwoSites(topo, BINARY, start=False)
    sites.b = net.start_orvelin(topo, BINARY, sites.end_b, "lan0", sites.PORT_B, sites.END_A, sites.PORT_A,
                                env=workers_env(workers_b))
    sites.a = net.start_orvelin(topo, BINARY, sites.end_a, "lan0", sites.PORT_A, sites.END_B, sites.PORT_B,
                                env=workers_env(workers_a))
    return sites


def send_mixed_datagrams(sites, side):
    """The numbered datagrams of every flow from this side's host to the
    other's, the flows in turn, paced in bursts."""
    other = "b" if side == "a" else "a"
    socks = []
    with netns.inside(sites.host(side)):
        for flow in range(FRAGMENT_FLOWS):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind((sites.address(side), 6700 + flow))
            socks.append(sock)
    try:
        for number in range(DATAGRAMS_PER_FLOW):
            size = LARGE if number % 2 == 0 else SMALL
            for flow, sock in enumerate(socks):
                sock.sendto(struct.pack("!HI", flow, number).ljust(size, b"\0"), (sites.address(other), RECEIVER_PORT))
            if number % 10 == 9:
                time.sleep(0.002)
    finally:
        for sock in socks:
            sock.close()


def receive_numbers(sock, numbers, seconds=60):
    sock.settimeout(2.0)
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            data = sock.recv(4096)
        except socket.timeout:
            return
        flow, number = struct.unpack_from("!HI", data)
        numbers[flow].append(number)


class FragmentsAmongWholeDatagrams(unittest.TestCase):
    def test_udp_flows_keep_their_order(self):
        """Every flow's datagrams arrive in the order they were sent, the
        fragmented ones among the whole ones, and all but a few arrive: with
        one worker at the receiving endpoint (the interface side alone is
        tried), and with WORKERS at both ends."""
        netns.require_netns()
        for workers_a, workers_b, directions in ((WORKERS, 1, ("a",)), (1, WORKERS, ("b",)),
                                                 (WORKERS, WORKERS, ("a", "b"))):
            with netns.Topology() as topo:
                sites = start_sites(topo, workers_a, workers_b)
                for side in directions:
                    with self.subTest(workers=(workers_a, workers_b), sender=side):
                        self.check_order(sites, side)
                self.assertEqual(sites.stop(), (1, 1))

    def check_order(self, sites, side):
        other = "b" if side == "a" else "a"
        # Neighbours resolved first: datagrams that wait for an ARP answer
        # may be passed by those sent once it came.
        self.assertEqual(sites.ping(side, count=1).returncode, 0)
        with netns.inside(sites.host(other)):
            receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            receiver.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 32 << 20)
            receiver.bind((sites.address(other), RECEIVER_PORT))
        self.addCleanup(receiver.close)
        numbers = collections.defaultdict(list)
        job = threading.Thread(target=receive_numbers, args=(receiver, numbers), daemon=True)
        job.start()
        send_mixed_datagrams(sites, side)
        job.join(90)
        passed = {flow: sum(1 for x, y in zip(got, got[1:]) if y <= x) for flow, got in numbers.items()}
        self.assertEqual({f: n for f, n in passed.items() if n}, {}, "datagrams arrived after a later one")
        # Order is the point; a loaded machine may lose some (a worker that
        # falls behind a flood loses its flows' datagrams, and counts them).
        total = sum(len(got) for got in numbers.values())
        self.assertGreaterEqual(total, 0.8 * FRAGMENT_FLOWS * DATAGRAMS_PER_FLOW, "most datagrams lost")


# The start-up flood: FLOOD_FRAMES frames in FLOOD_SECONDS (no faster, and
# no longer) from the LAN host, of FLOOD_SOURCES link addresses, each with
# its number; the endpoint starts FLOOD_LEAD seconds into it.
FLOOD_FRAMES = 300_000
FLOOD_SECONDS = 3.0
FLOOD_LEAD = 0.3
FLOOD_SOURCES = 16
# Run in the host's namespace as a process of its own, so that it and the
# peer's receiver do not share one interpreter.
FLOOD = """
import socket, struct, sys, time
ifname, count, seconds, sources = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW)
sock.bind((ifname, 0))
heads = [bytes.fromhex("02005e100001") + bytes((2, 0, 0x5e, 0x30, 0, i)) + bytes.fromhex("88b5")
         for i in range(sources)]
padding = bytes(42)
start = time.monotonic()
sent = 0
while sent < count:
    if sent % 1000 == 0:
        # Paced to count frames in seconds, no faster.
        ahead = start + sent * seconds / count - time.monotonic()
        if ahead > 0:
            time.sleep(ahead)
        elif time.monotonic() > start + seconds:
            break
    sock.send(heads[sent % sources] + struct.pack("!I", sent) + padding)
    sent += 1
print(sent)
"""


class StartUpFlood(unittest.TestCase):
    def test_no_frame_crosses_twice_while_the_endpoint_starts(self):
        """A LAN host floods numbered frames while an endpoint of WORKERS
        workers starts: the peer gets none of them twice."""
        netns.require_netns()
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY, start=False, env=workers_env(WORKERS))
            self.addCleanup(site.peer.close)
            self.addCleanup(site.lan.close)
            site.peer.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 128 << 20)
            got = []

            def receive():
                got.extend(data[14:18] for data in net.recv_all(site.peer, quiet=2.0, keep=net.is_test_frame,
                                                                limit=FLOOD_FRAMES, total=FLOOD_SECONDS + 10))

            receiver = threading.Thread(target=receive, daemon=True)
            receiver.start()
            flood = topo.start(site.host, sys.executable, "-c", FLOOD, "lanp", FLOOD_FRAMES, FLOOD_SECONDS,
                               FLOOD_SOURCES)
            time.sleep(FLOOD_LEAD)
            site.start()
            self.assertIsNone(flood.poll(), "the flood ended before the endpoint was serving")
            out, err = flood.communicate(timeout=FLOOD_SECONDS + 30)
            self.assertEqual(flood.returncode, 0, err)
            receiver.join(FLOOD_SECONDS + 15)
            counts = collections.Counter(got)
            twice = {struct.unpack("!I", marker)[0]: n for marker, n in counts.items() if n > 1}
            self.assertEqual(len(twice), 0, f"{len(twice)} frames crossed more than once: {sorted(twice)[:20]}")
            self.assertGreater(len(counts), 1000, f"few frames crossed of {out.strip()} sent")
            self.assertEqual(site.endpoint.stop(), 1)


if __name__ == "__main__":
    net.run_tests()
