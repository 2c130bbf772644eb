"""Flows spread over workers, at the kernel's stock settings.

    [host_a] eth0 == lan0 [end_a] wan0 == wan0 [end_b] lan0 == eth0 [host_b]
    198.18.10.1/24        198.18.0.1/24    198.18.0.2/24      198.18.10.2/24

Each endpoint runs ORVELIN_WORKERS workers: packet sockets in one fanout
group on lan0, each with its own raw and udp threads, and a tunnel reader
that hands each worker the datagrams of its flows. A flow's frames must
keep their order both ways, every stream must arrive whole, and work must
really spread. Streams that start one after another each get a worker of
their own, also from ports chosen to share a hash that nobody keyed, and
also after a scan has taken most of the flow table. On one core the
endpoint keeps the layout of one worker: raw, udp and stat threads beside
the console, no reader.
"""
import hashlib
import os
import random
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
WORKERS = 4
STREAMS = 8
STREAM_BYTES = 4 << 20
FLOWS = 32
DATAGRAMS_PER_FLOW = 800
BURST = 40  # datagrams per send: a UDP segmentation-offload send of one flow
RECORD = 206  # bytes per datagram: the flow, its number and padding
UDP_SEGMENT = 103  # linux/udp.h


def flow_address(side, flow):
    """The address that a flow of the order test comes from at host side."""
    return f"198.18.10.{(100 if side == 'a' else 150) + flow}"


def workers_env(count):
    return {"ORVELIN_WORKERS": str(count)}


def named_threads(endpoint):
    """The threads that the program named; the main thread keeps the
    program's name, as does a sanitizer's own."""
    return [name for name in endpoint.threads() if name != "orvelin"]


class Workers(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.require_netns()
        cls.topo = netns.Topology()
        cls.sites = net.TwoSites(cls.topo, BINARY, env=workers_env(WORKERS))
        # Every UDP flow between two hosts goes to one worker, so the flows of
        # the order test come from addresses of their own.
        for side in ("a", "b"):
            for flow in range(FLOWS):
                cls.topo.run(cls.sites.host(side), "ip", "addr", "add", f"{flow_address(side, flow)}/24", "dev", "eth0")

    @classmethod
    def tearDownClass(cls):
        codes = cls.sites.stop()
        cls.topo.close()
        assert codes == (1, 1), codes

    def test_layout(self):
        """WORKERS raw and udp threads, a reader, the status reporter and
        the console; one packet socket per worker, all in one fanout group."""
        expected = sorted(["reader", "stat"] + [f"raw{i}" for i in range(WORKERS)]
                          + [f"udp{i}" for i in range(WORKERS)])
        for endpoint, namespace in ((self.sites.a, self.sites.end_a), (self.sites.b, self.sites.end_b)):
            self.assertEqual(named_threads(endpoint), expected)
            listing = self.topo.run(namespace, "ss", "-0", "-e", "-p", "-n").stdout
            groups = [line.split("fanout(")[1].split(")")[0] for line in listing.splitlines() if "fanout(" in line]
            self.assertEqual(len(groups), WORKERS, listing)
            self.assertEqual(len(set(groups)), 1, f"not one fanout group: {groups}")

    def test_streams_both_ways_intact(self):
        """STREAMS TCP streams each way at once, every one whole by SHA-256."""
        results = {}

        def transfer(side, index, data):
            results[(side, index)] = self.sites.transfer(data, side=side, port=5301 + index + (side == "b") * 50,
                                                         timeout=90)

        jobs = []
        expected = {}
        for side in ("a", "b"):
            for index in range(STREAMS):
                data = os.urandom(STREAM_BYTES)
                expected[(side, index)] = hashlib.sha256(data).hexdigest()
                jobs.append(threading.Thread(target=transfer, args=(side, index, data), daemon=True))
        for job in jobs:
            job.start()
        for job in jobs:
            job.join(120)
        for key, digest in expected.items():
            with self.subTest(stream=key):
                self.assertIn(key, results, "the transfer did not finish")
                got, count, _ = results[key]
                self.assertEqual((count, got), (STREAM_BYTES, digest))

    def test_order_per_flow_both_ways(self):
        """Numbered datagrams of FLOWS flows each way at once: every flow's
        arrive in their order (some may be lost, none may pass another), and
        more than one udp thread carries them at both endpoints. (One raw
        thread takes them in: the interface side hashes UDP by its two
        addresses alone, see test_fanout.py.)"""
        # Neighbours resolved first: datagrams that wait for an ARP answer
        # are let go as those sent after the answer leave, and may pass them.
        for side in ("a", "b"):
            self.assertEqual(self.sites.ping(side, count=1).returncode, 0)
        before = {side: (net.thread_run_ns(e.pid, "raw"), net.thread_run_ns(e.pid, "udp"))
                  for side, e in (("a", self.sites.a), ("b", self.sites.b))}
        arrived = {}

        def receive(side, sock):
            numbers = {}
            deadline = time.monotonic() + 30
            sock.settimeout(1.0)
            while time.monotonic() < deadline:
                try:
                    data = sock.recv(2048)
                except socket.timeout:
                    break
                flow, number = struct.unpack_from("!HI", data)
                numbers.setdefault(flow, []).append(number)
            arrived[side] = numbers

        receivers = []
        for side in ("a", "b"):
            with netns.inside(self.sites.host(side)):
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 32 << 20)
                sock.bind((self.sites.address(side), 6400))
            self.addCleanup(sock.close)
            receivers.append(threading.Thread(target=receive, args=(side, sock), daemon=True))
        senders = {}
        for side in ("a", "b"):
            with netns.inside(self.sites.host(side)):
                senders[side] = []
                for flow in range(FLOWS):
                    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    sock.bind((flow_address(side, flow), 6500))
                    # Bursts of datagrams back to back, so that the workers
                    # have flows' datagrams queued side by side.
                    sock.setsockopt(socket.SOL_UDP, UDP_SEGMENT, RECORD)
                    self.addCleanup(sock.close)
                    senders[side].append(sock)
        for job in receivers:
            job.start()
        padding = bytes(RECORD - 6)
        for first in range(0, DATAGRAMS_PER_FLOW, BURST):
            for side, other in (("a", "b"), ("b", "a")):
                for flow, sock in enumerate(senders[side]):
                    burst = b"".join(struct.pack("!HI", flow, number) + padding
                                     for number in range(first, first + BURST))
                    sock.sendto(burst, (self.sites.address(other), 6400))
        for job in receivers:
            job.join(60)

        for side in ("a", "b"):
            numbers = arrived.get(side, {})
            with self.subTest(towards=side):
                self.assertEqual(sorted(numbers), list(range(FLOWS)), "flows missing")
                passed = {flow: sum(1 for x, y in zip(got, got[1:]) if y <= x) for flow, got in numbers.items()}
                self.assertEqual({f: n for f, n in passed.items() if n}, {}, "datagrams passed others of their flow")
                total = sum(len(got) for got in numbers.values())
                self.assertGreater(total, FLOWS * DATAGRAMS_PER_FLOW // 2, "most datagrams lost")
        for side, endpoint in (("a", self.sites.a), ("b", self.sites.b)):
            raw_before, udp_before = before[side]
            with self.subTest(endpoint=side):
                self.assertGreaterEqual(len(net.busy_threads(raw_before, net.thread_run_ns(endpoint.pid, "raw"))), 2)
                self.assertGreaterEqual(len(net.busy_threads(udp_before, net.thread_run_ns(endpoint.pid, "udp"))), 2)


def flow_frame(flow, number):
    """An IPv4 UDP frame of flow (its source address: UDP flows are told
    apart by their addresses alone) carrying its number; all of one size."""
    payload = struct.pack("!HI", flow, number) + bytes(58)
    udp = struct.pack("!HHHH", 6600, 7000, 8 + len(payload), 0) + payload
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                     socket.inet_aton(f"198.18.10.{10 + flow}"), socket.inet_aton("198.18.10.2"))
    return net.frame(net.TEST_DST, net.TEST_SRC, 0x0800, ip + udp)


class MixedTrains(unittest.TestCase):
    def test_train_of_many_flows_is_shared_out_in_order(self):
        """Trains from the peer whose datagrams belong to eight flows, side by
        side (as a NIC's GRO merges them): each worker gets its flows' share,
        and on the LAN every flow's frames come whole and in order."""
        netns.require_netns()
        trains, flows, per_flow = 60, 8, 3
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY, env=workers_env(WORKERS))
            self.addCleanup(site.peer.close)
            self.addCleanup(site.lan.close)
            site.lan.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 16 << 20)
            before = net.thread_run_ns(site.endpoint.pid, "udp")
            sent = []
            for train in range(trains):
                frames = [flow_frame(flow, train * per_flow + k) for k in range(per_flow) for flow in range(flows)]
                sent += frames
                segment = struct.pack("=H", len(frames[0]))
                site.peer.sendmsg([b"".join(frames)], [(socket.SOL_UDP, UDP_SEGMENT, segment)])
                time.sleep(0.002)
            on_lan = net.recv_all(site.lan, quiet=1.0, keep=lambda d: len(d) == len(sent[0]) and d[12:14] == b"\x08\x00")
            self.assertEqual(sorted(on_lan), sorted(sent), "frames lost, added or changed")
            numbers = {}
            for frame in on_lan:
                flow, number = struct.unpack_from("!HI", frame, 14 + 28)
                numbers.setdefault(flow, []).append(number)
            for flow, got in numbers.items():
                self.assertEqual(got, sorted(got), f"flow {flow} out of order")
            busy = net.busy_threads(before, net.thread_run_ns(site.endpoint.pid, "udp"), least_ns=200_000)
            self.assertGreaterEqual(len(busy), 2, "one worker took every flow")
            self.assertEqual(site.endpoint.stop(), 1)


PLACED_WORKERS = 8
PLACED_STREAMS = 8
PLACED_STREAM_BYTES = 8 << 20
SCAN_FRAMES = 200_000
FLOW_IDLE = 1.0  # seconds: a flow quiet this long may be placed again
SCAN_TARGET = "198.18.10.200"  # nobody's address: host A drops the scan unseen


def scan_frames(count, seed):
    """TCP SYN segments, each from a random address of 198.18.64.0/18 and a
    random port to SCAN_TARGET, as a port scan sends them: count flows of
    one segment each, to a link address that no host has. TCP, since its
    ports tell flows apart however the flow hash goes, where UDP between two
    addresses may be one flow."""
    rng = random.Random(seed)
    head = net.frame(net.TEST_DST, net.TEST_SRC, 0x0800, b"")
    target = socket.inet_aton(SCAN_TARGET)
    frames = []
    for _ in range(count):
        source = bytes((198, 18, 64 + rng.getrandbits(6), rng.getrandbits(8)))
        ip = struct.pack("!BBHHHBBH", 0x45, 0, 40, 0, 0x4000, 64, socket.IPPROTO_TCP, 0) + source + target
        ip = ip[:10] + struct.pack("!H", 0xFFFF - net.ones_sum(ip)) + ip[12:]
        tcp = struct.pack("!HHIIBBHHH", rng.randrange(1024, 65536), 80, rng.getrandbits(32), 0, 5 << 4,
                          0x02, 64240, 0, 0)
        frames.append(head + ip + tcp)
    return frames


class FlowPlacement(netns.SharedTopology):
    """PLACED_WORKERS workers at both ends; TCP streams from host B to host
    A, each to a server port of its own. Each connects in turn while the
    workers are idle, so a flow table that places every new or quiet flow on
    the least busy worker gives each stream a worker of its own; which
    worker's udp_thread carried a stream shows in its CPU time at A."""

    @classmethod
    def build(cls):
        netns.require_netns()
        cls.sites = net.TwoSites(cls.topo, BINARY, env=workers_env(PLACED_WORKERS))
        # Neighbours resolved before any stream, so that no ARP exchange
        # takes a place between the streams' first segments.
        for side in ("a", "b"):
            done = cls.sites.ping(side, count=1)
            assert done.returncode == 0, done.stdout

    @classmethod
    def finish(cls):
        codes = cls.sites.stop()
        assert codes == (1, 1), codes

    def carriers(self, server_ports, client_ports=None):
        """Sends PLACED_STREAM_BYTES over one stream to each server port
        (from the client port beside it, or one the kernel picks), all at
        once after every stream has connected; the udp threads at A that
        carried them: those that ran at least a quarter of an even share of
        the time that all of them ran meanwhile."""
        client_ports = client_ports or [0] * len(server_ports)
        pairs = []
        for server_port, client_port in zip(server_ports, client_ports):
            with netns.inside(self.sites.host_a):
                listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                listener.bind((self.sites.HOST_A, server_port))
                listener.listen(1)
                listener.settimeout(10)
            self.addCleanup(listener.close)
            with netns.inside(self.sites.host_b):
                client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
                client.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                client.bind((self.sites.HOST_B, client_port))
                client.settimeout(60)
            self.addCleanup(client.close)
            pairs.append((listener, client, server_port))
        before = net.thread_run_ns(self.sites.a.pid, "udp")
        accepted = []
        for listener, client, server_port in pairs:
            client.connect((self.sites.HOST_A, server_port))
            conn, _ = listener.accept()
            conn.settimeout(60)
            self.addCleanup(conn.close)
            accepted.append(conn)
        data = os.urandom(PLACED_STREAM_BYTES)
        counts = [0] * len(pairs)

        def send(client):
            client.sendall(data)
            client.shutdown(socket.SHUT_WR)

        def receive(index, conn):
            while chunk := conn.recv(1 << 16):
                counts[index] += len(chunk)

        jobs = [threading.Thread(target=send, args=(client,), daemon=True) for _, client, _ in pairs]
        jobs += [threading.Thread(target=receive, args=(i, conn), daemon=True) for i, conn in enumerate(accepted)]
        for job in jobs:
            job.start()
        for job in jobs:
            job.join(90)
        self.assertEqual(counts, [PLACED_STREAM_BYTES] * len(pairs), "streams did not arrive whole")
        after = net.thread_run_ns(self.sites.a.pid, "udp")
        ran = {name: after[name] - before.get(name, 0) for name in after}
        least = sum(ran.values()) / len(ran) / 4
        return sorted(name for name, ns in ran.items() if ns >= least)

    def test_ports_of_one_xor_spread(self):
        """Streams from client ports chosen so that every pair of ports has
        the same exclusive or: a keyed hash tells them apart, so they spread
        over most workers, where a hash of the ports' xor put all on one."""
        server_ports = [5400 + i for i in range(PLACED_STREAMS)]
        client_ports = [(40000 ^ 5400) ^ port for port in server_ports]
        self.assertEqual(len({c ^ s for c, s in zip(client_ports, server_ports)}), 1)
        busy = self.carriers(server_ports, client_ports)
        self.assertGreaterEqual(len(busy), PLACED_WORKERS - 2, f"streams crowded onto {busy}")

    def test_table_forgets_quiet_flows(self):
        """After a scan of SCAN_FRAMES segments from random addresses and
        ports, which takes most of the flow table's entries, and a wait
        longer than the idle time: fresh streams go to the least busy
        workers, one each, not to the workers that stale entries name."""
        frames = scan_frames(SCAN_FRAMES, seed=os.getpid())
        lan = net.packet_socket(self.sites.host_b, "eth0")
        self.addCleanup(lan.close)
        delivered_before = self.sites.a.counters()[2]
        deadline = time.monotonic() + 30
        for frame in frames:
            if time.monotonic() > deadline:
                break
            lan.send(frame)
        # The scan is through once A puts no more frames onto its LAN.
        counts = [self.sites.a.counters()[2]]
        for _ in range(50):
            time.sleep(0.2)
            counts.append(self.sites.a.counters()[2])
            if counts[-1] == counts[-2]:
                break
        self.assertGreater(counts[-1] - delivered_before, SCAN_FRAMES // 2, "most of the scan never crossed")
        time.sleep(2 * FLOW_IDLE)
        busy = self.carriers([5500 + i for i in range(PLACED_STREAMS)])
        self.assertEqual(len(busy), PLACED_WORKERS, f"fresh streams followed stale entries onto {busy}")


class OneCore(unittest.TestCase):
    def test_one_core_keeps_one_worker(self):
        """Started on one core (taskset) with no setting, or with
        ORVELIN_WORKERS=1 anywhere: one raw and one udp thread, no reader;
        frames cross both ways."""
        netns.require_netns()
        for name, wrap, env in (("taskset -c 0", ("taskset", "-c", "0"), None),
                                ("ORVELIN_WORKERS=1", (), workers_env(1))):
            with self.subTest(name), netns.Topology() as topo:
                sites = net.TwoSites(topo, BINARY, start=False)
                program, *before_args = (*wrap, BINARY)
                b = net.start_orvelin(topo, program, sites.end_b, *before_args, "lan0", sites.PORT_B, sites.END_A,
                                      sites.PORT_A, env=env)
                a = net.start_orvelin(topo, program, sites.end_a, *before_args, "lan0", sites.PORT_A, sites.END_B,
                                      sites.PORT_B, env=env)
                sites.a, sites.b = a, b
                for endpoint in (a, b):
                    self.assertEqual(named_threads(endpoint), ["raw0", "stat", "udp0"])
                done = sites.ping(count=3)
                self.assertEqual(done.returncode, 0, done.stdout)
                data = os.urandom(1 << 20)
                got, count, _ = sites.transfer(data, side="b")
                self.assertEqual((count, got), (len(data), hashlib.sha256(data).hexdigest()))
                self.assertEqual(sites.stop(), (1, 1))


if __name__ == "__main__":
    net.run_tests()
