"""What the network says does not end the tunnel, and what arrives in a
burst is not lost in front of it:

- Each ICMP error that the kernel reports on the connected tunnel socket
  (crafted, one of each kind), and the real ones that a peer without its
  port and a router without a route send back: the endpoint keeps running
  and forwards again as soon as the peer can be reached.
- Forged ICMP and ICMPv6 errors about the tunnel's datagrams, 1,600 a
  second during a TCP stream: the sends that meet them lose nothing, and
  the stream retransmits no more than without them.
- Two sites, each endpoint under a restart loop like the service unit's,
  with pings both ways every 0.3 s: one end quits and comes back, five
  times; the other end never ends, and pings cross within 3 s of each
  restart.
- The sockets' buffers: 8 MiB to receive (and to send, on the tunnel
  socket), forced with CAP_NET_ADMIN and up to net.core.rmem_max/wmem_max
  without it, with a line for each that is smaller than wanted; a burst of full frames that the receive buffer holds loses
  nothing in front of the endpoint.
"""
import errno
import hashlib
import os
import re
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()

RECEIVE_BUFFER = 8 << 20  # as the kernel counts it (ss: rb)
SEND_BUFFER = 8 << 20  # the tunnel socket's (ss: tb)
TUNNEL_RECEIVE_BUFFER = 32 << 20  # the tunnel socket's (ss: rb)
BURST_FRAMES = 3000
FULL_FRAME = 1514
RESTART_SECONDS = 2  # RestartSec= of the unit
ROUNDS = 5


# (what the message says, ICMP type, code, rest of header, what the kernel
# reports on the connected socket): every ICMP error that a connected UDP
# socket without IP_RECVERR is told of.
ICMP_ERRORS = [
    ("protocol unreachable", 3, 2, 0, errno.ENOPROTOOPT),
    ("port unreachable", 3, 3, 0, errno.ECONNREFUSED),
    ("fragmentation needed", 3, 4, 1400, errno.EMSGSIZE),
    ("net unknown", 3, 6, 0, errno.ENETUNREACH),
    ("host unknown", 3, 7, 0, errno.EHOSTDOWN),
    ("host isolated", 3, 8, 0, errno.ENONET),
    ("net prohibited", 3, 9, 0, errno.ENETUNREACH),
    ("host prohibited", 3, 10, 0, errno.EHOSTUNREACH),
    ("communication prohibited", 3, 13, 0, errno.EHOSTUNREACH),
    ("precedence violation", 3, 14, 0, errno.EHOSTUNREACH),
    ("precedence cutoff", 3, 15, 0, errno.EHOSTUNREACH),
    ("parameter problem", 12, 0, 0, errno.EPROTO),
]


def icmp_received(topo, namespace):
    """ICMP destination unreachable and parameter problem messages that the
    namespace took in."""
    icmp = topo.snmp(namespace, "Icmp")
    return icmp["InDestUnreachs"] + icmp["InParmProbs"]


def socket_memory(topo, namespace, pid):
    """{netid: skmem fields} of the sockets of process pid: p_raw is the
    packet socket (each worker's is alike), udp the tunnel socket. A packet
    socket bound to no protocol ([0]) only sends and is left out."""
    out = topo.run(namespace, "ss", "-0uanmp", "-H").stdout
    entries = re.split(r"\n(?=\S)", out.strip())
    found = {}
    for entry in entries:
        if f"pid={pid}," not in entry or re.search(r"\s\[0\]:", entry):
            continue
        memory = re.search(r"skmem:\(([^)]*)\)", entry)
        found[entry.split()[0]] = {m[1]: int(m[2]) for m in re.finditer(r"([a-z]+)(\d+)", memory[1])}
    return found


class IcmpErrors(unittest.TestCase):
    def setUp(self):
        self.topo = netns.Topology()
        self.addCleanup(self.topo.close)

    def test_every_reported_icmp_error_is_outlived(self):
        """Each message is first shown to raise its error on a connected
        socket of the test's own, then sent about the tunnel's datagrams."""
        site = net.Site(self.topo, BINARY)
        self.addCleanup(site.lan.close)
        self.addCleanup(site.peer.close)
        net.check_icmp_errors_outlived(self, site, socket.IPPROTO_ICMP, ICMP_ERRORS, net.icmp_error)
        self.assertEqual(site.endpoint.stop(), 1)

    def test_unreachable_peer_then_back(self):
        """endpoint -- router -- peer. The peer's port closes and opens
        again, then the router refuses the peer's address for a while; the
        endpoint goes on, and forwards as soon as the peer is back. A
        prohibit route draws "communication prohibited", which the kernel
        reports on the connected socket; an unreachable route "host
        unreachable", which it does not; a blackhole nothing at all. Each
        kind of route gets a router of its own: a router sends such errors
        to one address from a small budget that the endpoint's once-a-second
        status byte keeps spent."""
        for n, kind in enumerate(("prohibit", "unreachable", "blackhole")):
            with self.subTest(kind), netns.Topology() as topo:
                self.refused_then_back(topo, kind, 100 * n)

    def refused_then_back(self, topo, kind, marker):
        host, end, router, far = (topo.netns(n) for n in ("h", "e", "r", "p"))
        topo.veth(host, "lanp", end, "lan0")
        topo.veth(end, "wan0", router, "r0", addr1="198.18.0.1/24", addr2="198.18.0.254/24")
        topo.veth(router, "r1", far, "wan0", addr1="198.18.5.254/24", addr2="198.18.5.2/24")
        topo.run(router, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        topo.run(end, "ip", "route", "add", "198.18.5.0/24", "via", "198.18.0.254")
        topo.run(far, "ip", "route", "add", "198.18.0.0/24", "via", "198.18.5.254")
        peer_end = ("198.18.5.2", 7000)
        lan = net.packet_socket(host, "lanp")
        self.addCleanup(lan.close)
        peer = net.udp_socket(far, peer_end, connect_to=("198.18.0.1", 7001))
        endpoint = net.start_orvelin(topo, BINARY, end, "lan0", 7001, *peer_end)
        net.assert_forwards(self, endpoint, lan, peer, marker + 1)

        def refused_for_a_while(why, answers):
            """Frames go to the peer every 0.25 s until an ICMP error has
            come back and for a second more; the endpoint lives on."""
            before = icmp_received(topo, end)
            deadline = time.monotonic() + (8 if answers else 1.5)
            answered = None
            n = 0
            while time.monotonic() < deadline and (answered is None or time.monotonic() < answered + 1):
                n += 1
                lan.send(net.test_frame(100, marker + 50 + n))
                time.sleep(0.25)
                if answered is None and icmp_received(topo, end) > before:
                    answered = time.monotonic()
            if answers:
                self.assertIsNotNone(answered, f"{why}: no ICMP came back")
            self.assertTrue(endpoint.alive(), f"{why}:\n{endpoint.output}")

        peer.close()
        refused_for_a_while("port closed", True)
        peer = net.udp_socket(far, peer_end, connect_to=("198.18.0.1", 7001))
        net.assert_forwards(self, endpoint, lan, peer, marker + 10)
        topo.run(router, "ip", "route", "add", kind, "198.18.5.2/32")
        refused_for_a_while(kind, kind != "blackhole")
        topo.run(router, "ip", "route", "del", kind, "198.18.5.2/32")
        net.recv_all(peer, quiet=0.2, total=1)
        net.assert_forwards(self, endpoint, lan, peer, marker + 20)
        self.assertNotIn("exited", endpoint.output)
        self.assertEqual(endpoint.stop(), 1)
        peer.close()


# The forged messages of ForgedErrors, each about the tunnel's datagrams:
# (what, ICMP type and code, ICMPv6 type and code). Host unreachable is
# reported on the socket by neither family; it rides along as the kind a
# forger would send first.
FORGED = [
    ("port unreachable", (3, 3), (1, 4)),
    ("host unreachable", (3, 1), (1, 3)),
    ("prohibited", (3, 13), (1, 1)),
]
FORGED_PER_SECOND = 1600
# One worker: with several, a clean stream through two endpoints on this
# machine retransmits hundreds to thousands of segments from run to run,
# which would hide the fault; with one, some tens. The sends that forged
# errors hit are the same code either way.
FORGED_ENV = {"ORVELIN_WORKERS": "1"}
FORGED_SECONDS_MAX = 60
STREAM_BYTES = 384 << 20  # half a second at 6 Gbit/s


def tcp_retransmits(topo, namespace):
    return topo.snmp(namespace, "Tcp")["RetransSegs"]


class Forger:
    """Sends the FORGED messages in turn from end_b's namespace to A, about
    the datagrams from A to B, FORGED_PER_SECOND of them, until stopped (or
    FORGED_SECONDS_MAX have passed)."""

    def __init__(self, sites, family):
        v6 = family == socket.AF_INET6
        build = net.icmp6_error if v6 else net.icmp_error
        ends = ((sites.END_A, sites.PORT_A), (sites.END_B, sites.PORT_B))
        self.messages = [build(*(kinds[2] if v6 else kinds[1]), *ends) for kinds in FORGED]
        with netns.inside(sites.end_b):
            self.sock = socket.socket(family, socket.SOCK_RAW, socket.IPPROTO_ICMPV6 if v6 else socket.IPPROTO_ICMP)
        self.target = (sites.END_A, 0)
        self.sent = 0
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        began = time.monotonic()
        while not self.stopping.is_set() and time.monotonic() - began < FORGED_SECONDS_MAX:
            due = int((time.monotonic() - began) * FORGED_PER_SECOND)
            while self.sent < due:
                self.sock.sendto(self.messages[self.sent % len(self.messages)], self.target)
                self.sent += 1
            time.sleep(0.005)

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()
        return self.sent


class ForgedErrors(unittest.TestCase):
    def test_forged_errors_during_a_stream_cost_no_segment(self):
        """Two sites over an IPv4 and an IPv6 WAN: a stream from host A to
        host B, then the same stream while forged messages reach A, then
        once more without them. The endpoint takes in the forged messages
        (its namespace counts them), and the stream retransmits within the
        noise of the runs without them. (Before the sends that met such an
        error were made again, each one cost up to a batch of 64 segments:
        tens of thousands of retransmits.)"""
        stream = os.urandom(16 << 20) * (STREAM_BYTES >> 24)
        expected = hashlib.sha256(stream).hexdigest()
        for family in (socket.AF_INET, socket.AF_INET6):
            with self.subTest(wan="IPv6" if family == socket.AF_INET6 else "IPv4"), netns.Topology() as topo:
                sites = net.TwoSites(topo, BINARY, wan_family=family, env=FORGED_ENV)
                self.assertEqual(sites.ping().returncode, 0)
                counts = {"clean": [], "forged": []}
                forged = received = 0
                for n, kind in enumerate(("clean", "forged", "clean")):
                    before = tcp_retransmits(topo, sites.host_a)
                    taken_in = self.errors_taken_in(topo, sites.end_a, family)
                    forger = Forger(sites, family) if kind == "forged" else None
                    try:
                        digest, count, seconds = sites.transfer(stream, port=5600 + n, timeout=60)
                    finally:
                        if forger:
                            forged = forger.stop()
                    received += self.errors_taken_in(topo, sites.end_a, family) - taken_in if forger else 0
                    self.assertEqual((count, digest), (len(stream), expected))
                    counts[kind].append(tcp_retransmits(topo, sites.host_a) - before)
                    print(f"  {kind}: {count * 8 / seconds / 1e9:.2f} Gbit/s, {counts[kind][-1]} retransmits"
                          + (f", {forged} forged messages" if forger else ""), file=sys.stderr)
                self.assertNotIn("exited", sites.a.output)
                self.assertEqual(sites.stop(), (1, 1))
                self.assertGreaterEqual(received, forged * 0.9, "the forged messages did not reach A")
                self.assertGreater(forged, 100, "too few forged messages to show anything")
                # Noise on a loaded machine is some hundreds; one lost batch
                # per forged message is thousands.
                self.assertLessEqual(counts["forged"][0], 3 * max(counts["clean"]) + 300, counts)

    @staticmethod
    def errors_taken_in(topo, namespace, family):
        if family == socket.AF_INET6:
            lines = topo.run(namespace, "cat", "/proc/net/snmp6").stdout.split()
            return int(lines[lines.index("Icmp6InDestUnreachs") + 1])
        return topo.snmp(namespace, "Icmp")["InDestUnreachs"]


class Supervised:
    """An endpoint under a restart loop like the unit's (Restart=always,
    RestartSec=2): tick() starts a new run two seconds after one ended."""

    def __init__(self, topo, namespace, *args):
        self.topo = topo
        self.namespace = namespace
        self.args = args
        self.runs = []
        self.ended_at = None
        self.started_at = None
        self.start()

    def start(self):
        self.started_at = time.time()
        self.runs.append(net.start_orvelin(self.topo, BINARY, self.namespace, *self.args, wait_serving=False))
        self.ended_at = None

    @property
    def current(self):
        return self.runs[-1]

    def tick(self):
        if self.ended_at is None and not self.current.alive():
            self.ended_at = time.monotonic()
        elif self.ended_at is not None and time.monotonic() - self.ended_at >= RESTART_SECONDS:
            self.start()


class Pings:
    """A ping that runs in the background; the wall-clock times of its replies."""

    def __init__(self, topo, namespace, target, seconds):
        self.proc = topo.start(namespace, "ping", "-D", "-n", "-i", "0.3", "-W", "1", "-w", str(seconds),
                               target)
        os.set_blocking(self.proc.stdout.fileno(), False)
        self.text = ""

    def replies(self):
        chunk = self.proc.stdout.read()
        if chunk:
            self.text += chunk.decode(errors="replace")
        return [float(t) for t in re.findall(r"^\[(\d+\.\d+)\] \d+ bytes from", self.text, re.M)]


class RestartChase(unittest.TestCase):
    def test_one_end_restarts_the_other_goes_on(self):
        with netns.Topology() as topo:
            sites = net.TwoSites(topo, BINARY, start=False)
            b = Supervised(topo, sites.end_b, "lan0", sites.PORT_B, sites.END_A, sites.PORT_A)
            a = Supervised(topo, sites.end_a, "lan0", sites.PORT_A, sites.END_B, sites.PORT_B)
            for end in (a, b):
                end.current.wait_for("serving others", timeout=20)
            pings = [Pings(topo, sites.host_a, sites.HOST_B, 120), Pings(topo, sites.host_b, sites.HOST_A, 120)]

            def wait(condition, seconds):
                deadline = time.monotonic() + seconds
                while time.monotonic() < deadline:
                    a.tick()
                    b.tick()
                    if condition():
                        return True
                    time.sleep(0.02)
                return False

            def crossing_since(moment):
                return all(any(t >= moment for t in p.replies()) for p in pings)

            began = time.time()
            self.assertTrue(wait(lambda: crossing_since(began), 10), "pings never crossed")
            took = []
            for round_ in range(ROUNDS):
                quitting = b.current
                quitting.send("q\n")
                self.assertTrue(wait(lambda: len(b.runs) == round_ + 2, RESTART_SECONDS + 5),
                                f"b was not restarted:\n{quitting.output}")
                self.assertEqual(quitting.wait_exit(), 1)
                self.assertTrue(quitting.output.rstrip().endswith("exiting"), quitting.output)
                restarted = b.started_at
                crossed = wait(lambda: crossing_since(restarted), 3)
                took.append(max(min(t for t in p.replies() if t >= restarted) for p in pings)
                            - restarted if crossed else None)
                self.assertTrue(crossed, f"round {round_ + 1}: no pings both ways within 3 s of the "
                                         f"restart\nA:\n{a.current.output}\nB:\n{b.current.output}")
                self.assertEqual(len(a.runs), 1, f"a ended:\n{a.runs[0].output}")
                self.assertTrue(a.current.alive(), a.current.output)
            print(f"restart chase: pings crossed {', '.join(f'{t:.2f}' for t in took)} s after "
                  f"each of {ROUNDS} restarts of b; a ran on", file=sys.stderr)
            for p in pings:
                p.proc.kill()
            self.assertNotIn("exited", a.current.output)
            self.assertNotIn("exited", b.current.output)
            for end in (a, b):
                self.assertEqual(end.current.stop(), 1)


def sysctl_value(name):
    with open(f"/proc/sys/{name.replace('.', '/')}") as f:
        return int(f.read())


class Buffers(unittest.TestCase):
    def test_buffer_sizes_with_and_without_net_admin(self):
        """With CAP_NET_ADMIN (root) the sizes are forced; with CAP_NET_RAW
        alone, as the unit would run without CAP_NET_ADMIN, each is what the
        kernel allows below net.core.rmem_max/wmem_max (doubled, as the
        kernel counts it), or the default when that is larger. The packet
        socket's send buffer stays the default."""
        net.need_tools("setpriv")
        unprivileged = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                        "--inh-caps=-all,+net_raw", "--ambient-caps=-all,+net_raw",
                        "--bounding-set=-all,+net_raw"]

        def capped(size, kind):
            default = sysctl_value(f"net.core.{kind}_default")
            return default if default >= size else min(size, 2 * sysctl_value(f"net.core.{kind}_max"))

        default_tb = sysctl_value("net.core.wmem_default")
        forced = {"p_raw": {"rb": RECEIVE_BUFFER, "tb": default_tb},
                  "udp": {"rb": TUNNEL_RECEIVE_BUFFER, "tb": SEND_BUFFER}}
        without = {"p_raw": {"rb": capped(RECEIVE_BUFFER, "rmem"), "tb": default_tb},
                   "udp": {"rb": capped(TUNNEL_RECEIVE_BUFFER, "rmem"), "tb": capped(SEND_BUFFER, "wmem")}}
        cases = [("net_admin", [], forced), ("net_raw only", unprivileged, without)]
        # A buffer smaller than wanted is told, in the order the sockets are
        # set up: (its name, wanted, where it is in expected, the sysctl).
        told = [("tunnel receive buffer", TUNNEL_RECEIVE_BUFFER, ("udp", "rb"), "rmem"),
                ("tunnel send buffer", SEND_BUFFER, ("udp", "tb"), "wmem"),
                ("interface receive buffer", RECEIVE_BUFFER, ("p_raw", "rb"), "rmem")]
        with netns.Topology() as topo, tempfile.TemporaryDirectory() as bindir:
            # A copy that the unprivileged user can surely reach.
            os.chmod(bindir, 0o755)
            binary = shutil.copy2(BINARY, os.path.join(bindir, "orvelin"))
            site = net.Site(topo, BINARY, start=False)
            for label, prefix, expected in cases:
                with self.subTest(label):
                    endpoint = net.Orvelin(topo.start(site.endpoint_ns, *prefix, binary, "lan0",
                                                      str(site.LPORT), site.PEER_ADDR, str(site.RPORT)))
                    endpoint.wait_for("serving others")
                    memory = socket_memory(topo, site.endpoint_ns, endpoint.pid)
                    self.assertEqual(endpoint.stop(), 1)
                    for netid, sizes in expected.items():
                        self.assertEqual({k: memory[netid][k] for k in sizes}, sizes, netid)
                    lines = [f"{what} {expected[n][k] >> 10} KiB, wanted {size >> 10} KiB: "
                             f"raise net.core.{kind}_max to {size // 2}"
                             for what, size, (n, k), kind in told if expected[n][k] < size]
                    self.assertEqual(re.findall(r"^.* KiB, wanted .*$", endpoint.output, re.M), lines)
            print(f"buffers without CAP_NET_ADMIN: {without}", file=sys.stderr)
            site.lan.close()
            site.peer.close()

    def test_burst_of_full_frames_loses_nothing(self):
        """BURST_FRAMES full frames back to back into the bridged interface,
        faster than the endpoint sends them on; the packet socket's drop
        counter (the kernel's, as ss shows it) stays at 0, and every frame
        reaches the peer."""
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY)
            site.peer.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 64 << 20)
            frames = [net.test_frame(FULL_FRAME, n) for n in range(BURST_FRAMES)]
            began = time.monotonic()
            for frame in frames:
                site.lan.send(frame)
            took = time.monotonic() - began
            got = site.frames_at_peer(limit=BURST_FRAMES)
            memory = socket_memory(topo, site.endpoint_ns, site.endpoint.pid)["p_raw"]
            received = site.endpoint.counters()[0]
            print(f"burst: {BURST_FRAMES} frames of {FULL_FRAME} bytes in {took * 1e3:.1f} ms, "
                  f"{memory['d']} dropped at the packet socket (buffer {memory['rb']}), "
                  f"{received} taken, {len(got)} at the peer", file=sys.stderr)
            self.assertEqual(memory["d"], 0)
            self.assertEqual(received, BURST_FRAMES)
            self.assertEqual(got, frames)
            self.assertEqual(site.endpoint.stop(), 1)
            site.lan.close()
            site.peer.close()


if __name__ == "__main__":
    net.run_tests()
