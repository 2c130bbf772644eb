"""One flow that floods must not slow the flows of other workers, at the
kernel's stock settings, with ORVELIN_WORKERS workers:

    [host ns] lanp == lan0 [endpoint ns] wan0 == wan0 [peer ns]
    198.18.10.1/24, .11-.18   orvelin 198.18.0.1:7001   198.18.0.2:7000

A probe flow sends a frame every PROBE_INTERVAL, first on an idle tunnel,
then while one other flow floods in trains of TRAIN frames of FRAME bytes
(bounded in trains and seconds), faster than its worker can take them. The
probe's median latency must stay within twice its idle median (and a slack
for a loaded machine), and it may lose hardly anything. A worker that
cannot keep up loses its own flow's frames, as a network card's full
receive ring does.

- From the peer: the flood's trains are UDP GSO sends of the stand-in peer,
  PEER_FLOOD_RATE a second. The reader hands a new flow to the least busy
  worker, the search starting one further each time, and the probe's flow,
  quiet for over a second before the flood, may be placed again, never on
  the flood's busy worker: either way the probe is another worker's. The
  flood's losses are counted in the status file, reason worker_busy.
- Towards the tunnel: a LAN host floods one flow into the tunnel as fast as
  it can while PROBE_FLOWS probe flows between other addresses cross it.
  The kernel's fanout hash places these flows on workers by a hash that
  nobody can foresee, so the test first sends a burst of each flow alone
  and sees which raw thread takes it in; a probe whose raw thread is the
  flood's may suffer with it, every other must keep its latency.
"""
import ctypes
import os
import socket
import statistics
import struct
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
WORKERS = 8
TRAIN = 64  # frames per flood send
FRAME = 100  # bytes per flood frame
PROBE_INTERVAL = 0.002
IDLE_PROBES = 300
BUSY_PROBES = 1000
FLOOD_LEAD = 0.3  # seconds of flood before the probe starts
FLOOD_TRAINS = 2_000_000  # the flood's bound in sends; its time bound follows from the probe's
# The peer's flood: three times the frames that one worker puts onto a veth
# (some 300,000 a second, with or without a sanitizer), a quarter of the
# GRO buffers that the one tunnel reader takes in a second under TSan. At
# the sender's full rate a sanitizer's reader is what falls behind: the
# tunnel socket's queue overflows and drops every flow alike, which no
# sharing out of the workers can help.
PEER_FLOOD_RATE = 15_000  # trains a second
GRACE = 1.0  # seconds for the last probes to arrive
MEDIAN_SLACK = 0.003  # seconds beyond twice the idle median: a loaded machine, a sanitizer's build
LOSS_MAX = 0.02
PROBE_FLOWS = 8
UDP_SEGMENT = 103  # linux/udp.h
SO_ATTACH_FILTER = 26

HOST_ADDR = "198.18.10.1"
FLOOD_DST = "198.18.10.2"
PEER_PROBE_SRC = "198.18.20.1"
PEER_PROBE_DST = "198.18.20.2"
FLOOD_PORT, PROBE_PORT = 5000, 9000
BEHIND_MAC = "02:00:5e:10:00:03"  # the flood's source from the peer, every neighbour behind the tunnel

# The flood, in a process of its own so that its sends do not hold the
# probe's threads back: trains on the socket it inherits, as fast as it can
# or rate trains a second (a millisecond's worth at a time), until its count
# or its time is up; it prints how many it sent.
FLOOD_PROGRAM = """
import socket, struct, sys, time
sock = socket.socket(fileno=int(sys.argv[1]))
segment, trains, seconds, rate = int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
train = bytes.fromhex(sys.argv[6])
control = [(socket.SOL_UDP, 103, struct.pack("=H", segment))]  # UDP_SEGMENT
start = time.monotonic()
sent = 0
while sent < trains and (now := time.monotonic()) < start + seconds:
    if rate and sent >= rate * (now - start):
        time.sleep(0.001)
        continue
    try:
        sock.sendmsg([train], control)
    except OSError:
        pass
    sent += 1
print(sent, flush=True)
"""


def ipv4_udp(src, dst, sport, dport, payload):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    return header[:10] + struct.pack("!H", 0xFFFF - net.ones_sum(header)) + header[12:] + udp


def probe_payload(flow, number):
    return struct.pack("!HI", flow, number) + bytes(42)


def attach_filter(sock, offset, address, keep):
    """A classic BPF socket filter: keep (or, with keep False, drop) what
    has IPv4 address at offset from where the socket's data begins (the
    frame on a packet socket, the UDP header on a UDP socket). The kernel
    keeps a copy of the program."""
    word = struct.unpack("!I", socket.inet_aton(address))[0]
    take, leave = (0xFFFF, 0) if keep else (0, 0xFFFF)
    code = [(0x20, 0, 0, offset),  # ld [offset]
            (0x15, 0, 1, word),  # jeq address
            (0x06, 0, 0, take),
            (0x06, 0, 0, leave)]
    program = ctypes.create_string_buffer(b"".join(struct.pack("HBBI", *c) for c in code))
    sock.setsockopt(socket.SOL_SOCKET, SO_ATTACH_FILTER, struct.pack("HL", len(code), ctypes.addressof(program)))


def drain(sock):
    sock.setblocking(False)
    try:
        while True:
            sock.recv(65536)
    except BlockingIOError:
        pass
    finally:
        sock.setblocking(True)


class Probe:
    """Numbered probes of several flows, their send times and arrival
    times; a thread of its own receives them until stop()."""

    def __init__(self, sock, parse):
        self.sock = sock
        self.parse = parse  # datagram -> (flow, number) or None
        self.sent = {}
        self.arrived = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._receive, daemon=True)
        self._thread.start()

    def _receive(self):
        self.sock.settimeout(0.1)
        while not self._stop.is_set():
            try:
                data = self.sock.recv(65536)
            except socket.timeout:
                continue
            at = time.monotonic()
            key = self.parse(data)
            if key is not None:
                self.arrived.setdefault(key, at)

    def send_all(self, send, flows, first, count):
        """count probes of every flow, one round every PROBE_INTERVAL;
        send(flow, number) sends one."""
        start = time.monotonic()
        for n in range(count):
            for flow in flows:
                self.sent[flow, first + n] = time.monotonic()
                send(flow, first + n)
            time.sleep(max(0.0, start + (n + 1) * PROBE_INTERVAL - time.monotonic()))

    def result(self, flow, first, count):
        """(median latency in seconds, share lost) of probes first.. of flow."""
        keys = [(flow, n) for n in range(first, first + count)]
        delays = [self.arrived[k] - self.sent[k] for k in keys if k in self.arrived]
        return (statistics.median(delays) if delays else float("inf")), 1 - len(delays) / count

    def stop(self):
        self._stop.set()
        self._thread.join(5)


class Isolation(netns.SharedTopology):
    @classmethod
    def build(cls):
        cls.status_dir = tempfile.TemporaryDirectory()
        cls.status_path = os.path.join(cls.status_dir.name, "lan0.prom")
        env = {"ORVELIN_WORKERS": str(WORKERS), "ORVELIN_STATUS_FILE": cls.status_path}
        cls.site = site = net.Site(cls.topo, BINARY, env=env)
        # The LAN host's own addresses, and neighbours behind the tunnel
        # that nobody needs to answer for.
        run = lambda *cmd: cls.topo.run(site.host, "ip", *cmd)
        for address in [HOST_ADDR] + [cls.probe_src(f) for f in range(PROBE_FLOWS)]:
            run("addr", "add", f"{address}/24", "dev", "lanp")
        for address in [FLOOD_DST] + [cls.probe_dst(f) for f in range(PROBE_FLOWS)]:
            run("neigh", "add", address, "lladdr", BEHIND_MAC, "dev", "lanp")
        # What the peer takes in: all but the LAN's flood (frames from
        # HOST_ADDR), so that the flood cannot fill its queue.
        site.peer.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 16 << 20)
        attach_filter(site.peer, 8 + 14 + 12, HOST_ADDR, keep=False)
        # What the LAN host captures: the peer's probes alone.
        site.lan.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 16 << 20)
        attach_filter(site.lan, 14 + 12, PEER_PROBE_SRC, keep=True)
        drain(site.lan)

    @classmethod
    def finish(cls):
        cls.site.peer.close()
        cls.site.lan.close()
        code = cls.site.endpoint.stop()
        cls.status_dir.cleanup()
        assert code == 1, code

    @staticmethod
    def probe_src(flow):
        return f"198.18.10.{11 + flow}"

    @staticmethod
    def probe_dst(flow):
        return f"198.18.10.{21 + flow}"

    def flood(self, namespace, sock, segment, train, seconds, rate=0):
        """Starts the flood process on a copy of sock, at rate trains a
        second or as fast as it can; its process."""
        return self.topo.start(namespace, sys.executable, "-c", FLOOD_PROGRAM, sock.fileno(), segment, FLOOD_TRAINS,
                               seconds, rate, train.hex(), pass_fds=(sock.fileno(),))

    def flood_sent(self, proc):
        """The flood's trains sent, once it has ended by itself."""
        out, _ = proc.communicate(timeout=60)
        return int(out)

    def counts(self):
        """(frames put onto the LAN, datagrams dropped as worker_busy) from
        the status file once it has been rewritten, and the datagrams that
        the kernel dropped at the endpoint's full UDP sockets; None for a
        figure that the status file does not have."""
        before = os.stat(self.status_path).st_mtime_ns
        netns.wait_until(lambda: os.stat(self.status_path).st_mtime_ns != before, timeout=3)
        samples = {}
        with open(self.status_path) as f:
            for line in f:
                if not line.startswith("#"):
                    name, value = line.rsplit(" ", 1)
                    samples[name] = int(float(value))
        return (samples.get('orvelin_sent_packets_total{interface="lan0"}'),
                samples.get('orvelin_dropped_total{interface="lan0",reason="worker_busy"}'),
                self.topo.snmp(self.site.endpoint_ns, "Udp")["RcvbufErrors"])

    def probe_bounds(self, idle, busy):
        """Failure messages for a probe whose (median, loss) went from idle to busy."""
        (idle_median, _), (busy_median, busy_loss) = idle, busy
        limit = 2 * idle_median + MEDIAN_SLACK
        said = f"idle median {idle_median * 1e3:.3f} ms, under the flood {busy_median * 1e3:.3f} ms " \
               f"(at most {limit * 1e3:.3f}) and {busy_loss:.1%} lost (at most {LOSS_MAX:.0%})"
        return said, busy_median <= limit and busy_loss <= LOSS_MAX

    def test_flood_from_the_peer(self):
        """The peer floods one flow; a probe from it on another worker keeps
        its latency, and what the flood loses is counted as worker_busy."""
        site = self.site

        def parse(data):
            if len(data) >= 14 + 28 + 6:
                return struct.unpack_from("!HI", data, 14 + 28)
            return None

        def send(flow, number):
            payload = ipv4_udp(PEER_PROBE_SRC, PEER_PROBE_DST, PROBE_PORT, PROBE_PORT, probe_payload(flow, number))
            site.peer.send(net.frame(net.TEST_DST, net.TEST_SRC, 0x0800, payload))

        probe = Probe(site.lan, parse)
        self.addCleanup(probe.stop)
        probe.send_all(send, [0], 0, IDLE_PROBES)
        time.sleep(GRACE)
        idle = probe.result(0, 0, IDLE_PROBES)
        self.assertLess(idle[1], LOSS_MAX, "probes lost on an idle tunnel")

        before = self.counts()
        frame = net.frame(net.TEST_DST, net.mac(BEHIND_MAC), 0x0800,
                          ipv4_udp("198.18.30.1", "198.18.30.2", FLOOD_PORT, FLOOD_PORT, bytes(FRAME - 42)))
        seconds = FLOOD_LEAD + BUSY_PROBES * PROBE_INTERVAL
        flood = self.flood(site.peer_ns, site.peer, len(frame), frame * TRAIN, seconds, PEER_FLOOD_RATE)
        self.addCleanup(self.topo.stop, flood)
        time.sleep(FLOOD_LEAD)
        probe.send_all(send, [0], IDLE_PROBES, BUSY_PROBES)
        trains = self.flood_sent(flood)
        time.sleep(GRACE)
        probe.stop()
        busy = probe.result(0, IDLE_PROBES, BUSY_PROBES)
        said, kept = self.probe_bounds(idle, busy)
        print(f"from the peer: {trains} trains of {TRAIN}; {said}", file=sys.stderr)
        self.assertTrue(kept, said)

        # Every datagram that the reader took in was put onto the LAN or
        # counted as worker_busy; the kernel drops a whole GRO buffer at
        # the tunnel socket's full queue as one.
        after = self.counts()
        self.assertIsNotNone(after[1], "no worker_busy drops in the status file")
        put, dropped, refused = (a - b for a, b in zip(after, before))
        print(f"  {put} put onto the LAN, {dropped} worker_busy, {refused} refused by the kernel", file=sys.stderr)
        self.assertGreater(dropped, 0, "the flood lost nothing that was counted")
        sent = trains * TRAIN + BUSY_PROBES
        self.assertLessEqual(put + dropped, sent)
        self.assertGreaterEqual(put + dropped, sent - TRAIN * refused, f"{put} put onto the LAN, {dropped} dropped "
                                f"as worker_busy, {refused} dropped by the kernel, of {sent}")

    def test_flood_towards_the_tunnel(self):
        """A LAN host floods one flow; the probes on other workers' raw
        threads keep their latency."""
        site = self.site
        with netns.inside(site.host):
            flood_sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            flood_sock.bind((HOST_ADDR, FLOOD_PORT))
            flood_sock.connect((FLOOD_DST, FLOOD_PORT))
            probes = []
            for flow in range(PROBE_FLOWS):
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.bind((self.probe_src(flow), PROBE_PORT))
                sock.connect((self.probe_dst(flow), PROBE_PORT))
                probes.append(sock)
        for sock in [flood_sock] + probes:
            self.addCleanup(sock.close)
        payload = bytes(FRAME - 42)
        control = [(socket.SOL_UDP, UDP_SEGMENT, struct.pack("=H", len(payload)))]

        # Which raw thread takes each flow in: the one that ran most while a
        # burst of that flow alone crossed.
        def raw_thread_of(send_burst):
            before = net.thread_run_ns(site.endpoint.pid, "raw")
            send_burst()
            time.sleep(0.2)
            after = net.thread_run_ns(site.endpoint.pid, "raw")
            return max(after, key=lambda name: after[name] - before.get(name, 0))

        def burst(sock):
            return lambda: [sock.sendmsg([payload * TRAIN], control) for _ in range(300)]

        flood_raw = raw_thread_of(burst(flood_sock))
        probe_raw = [raw_thread_of(burst(sock)) for sock in probes]
        drain(site.peer)

        def parse(data):
            if len(data) >= 14 + 28 + 6 and data[14 + 12:14 + 15] == socket.inet_aton("198.18.10.0")[:3]:
                return struct.unpack_from("!HI", data, 14 + 28)
            return None

        probe = Probe(site.peer, parse)
        self.addCleanup(probe.stop)
        flows = range(PROBE_FLOWS)
        probe.send_all(lambda flow, n: probes[flow].send(probe_payload(flow, n)), flows, 0, IDLE_PROBES)
        time.sleep(GRACE)
        idle = {flow: probe.result(flow, 0, IDLE_PROBES) for flow in flows}

        seconds = FLOOD_LEAD + BUSY_PROBES * PROBE_INTERVAL * 1.5
        flood = self.flood(site.host, flood_sock, len(payload), payload * TRAIN, seconds)
        self.addCleanup(self.topo.stop, flood)
        time.sleep(FLOOD_LEAD)
        probe.send_all(lambda flow, n: probes[flow].send(probe_payload(flow, n)), flows, IDLE_PROBES, BUSY_PROBES)
        trains = self.flood_sent(flood)
        time.sleep(GRACE)
        probe.stop()
        others = [flow for flow in flows if probe_raw[flow] != flood_raw]
        print(f"towards the tunnel: {trains} trains of {TRAIN} on {flood_raw}; probes on {probe_raw}",
              file=sys.stderr)
        failed = []
        for flow in flows:
            said, kept = self.probe_bounds(idle[flow], probe.result(flow, IDLE_PROBES, BUSY_PROBES))
            print(f"  probe {flow} ({probe_raw[flow]}): {said}", file=sys.stderr)
            if flow in others and not kept:
                failed.append(f"probe {flow} on {probe_raw[flow]}: {said}")
        self.assertGreaterEqual(len(others), PROBE_FLOWS // 4, "too few probes on other raw threads than the flood's")
        self.assertEqual(failed, [], f"probes on other raw threads than the flood's ({flood_raw}) slowed")


if __name__ == "__main__":
    net.run_tests()
