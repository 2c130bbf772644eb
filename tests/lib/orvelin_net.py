"""Test fixtures for running Orvelin in throwaway network namespaces (made
with netns.Topology), and what the test scripts share besides: the kernel
constants, frame builders, receive loops, skips, and the way every script
ends (run_tests).

Test hosts get addresses in 198.18.0.0/15, 2001:2::/48 and fe80::/64 only.
"""

import contextlib
import errno
import fcntl
import hashlib
import os
import re
import select
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

from netns import inside, wait_until

SKIP = 77

# Kernel values the tests use, from linux/if_ether.h, linux/if_packet.h and
# asm-generic/socket.h (Python's socket module has only a few of them).
ETH_P_ALL = 0x0003
ETH_P_8021Q = 0x8100
ETH_P_8021AD = 0x88A8
SOL_PACKET = 263
PACKET_STATISTICS = 6
PACKET_AUXDATA = 8
SO_SNDBUFFORCE = 32
SO_RCVBUFFORCE = 33
TP_STATUS_CSUMNOTREADY = 0x8
TP_STATUS_VLAN_VALID = 0x10
TP_STATUS_VLAN_TPID_VALID = 0x40
# struct tpacket_auxdata: status, len, snaplen, mac, net, vlan_tci, vlan_tpid
TPACKET_AUXDATA = struct.Struct("=IIIHHHH")

SANITIZER_MARKERS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "WARNING: ThreadSanitizer",
    "runtime error:",
    "ThreadSanitizer: ",
    "SUMMARY: UndefinedBehaviorSanitizer",
)


def run_tests():
    """Runs the script's unittest cases and ends the process: status 0 when
    they passed, 1 on any failure or error (one in a class set-up or
    tear-down included), SKIP when none passed and some were skipped, so
    that CTest reports the script as skipped, not passed. A subtest that
    passed counts as a pass: unittest reports no success for a test with a
    skipped subtest, whatever its other subtests did. Every test script
    ends with it."""
    class Result(unittest.TextTestResult):
        passed = 0

        def addSuccess(self, test):
            super().addSuccess(test)
            self.passed += 1

        def addSubTest(self, test, subtest, err):
            super().addSubTest(test, subtest, err)
            if err is None:
                self.passed += 1

    runner = unittest.TextTestRunner(verbosity=2, resultclass=Result)
    result = unittest.main(exit=False, testRunner=runner).result
    if not result.wasSuccessful() or not result.testsRun + len(result.skipped):
        sys.exit(1)
    if result.skipped and not result.passed:
        for reason in dict.fromkeys(reason for _, reason in result.skipped):
            print(f"SKIP: {reason}", flush=True)
        sys.exit(SKIP)
    sys.exit(0)


def need_tools(*tools):
    """Skips the test when a program it runs is not installed."""
    missing = [t for t in tools if shutil.which(t) is None]
    if missing:
        raise unittest.SkipTest(f"missing tools: {' '.join(missing)}")


def binary_from_argv():
    """The orvelin binary, as CTest passes it (first argument)."""
    if len(sys.argv) < 2:
        sys.exit("usage: test script <path to orvelin> [unittest args]")
    path = os.path.abspath(sys.argv.pop(1))
    return path


class Orvelin:
    """A running endpoint: its standard output as lines, its console as calls."""

    def __init__(self, proc):
        self.proc = proc
        self.output = ""
        self._stderr = ""
        os.set_blocking(proc.stdout.fileno(), False)
        os.set_blocking(proc.stderr.fileno(), False)

    @property
    def pid(self):
        return self.proc.pid

    def _pump(self, timeout):
        fds = [f for f in (self.proc.stdout, self.proc.stderr) if not f.closed]
        ready, _, _ = select.select(fds, [], [], timeout)
        got = False
        for f in ready:
            chunk = f.read()
            if chunk:
                got = True
                text = chunk.decode(errors="replace")
                if f is self.proc.stdout:
                    self.output += text
                else:
                    self._stderr += text
        return got

    def wait_for(self, text, timeout=10, start=0):
        """Waits until text appears in the output after position start; returns its end."""
        deadline = time.monotonic() + timeout
        while True:
            pos = self.output.find(text, start)
            if pos >= 0:
                return pos + len(text)
            if time.monotonic() > deadline:
                raise AssertionError(f"no {text!r} within {timeout}s; output so far:\n{self.output}"
                                     f"\nstderr:\n{self._stderr}")
            if not self._pump(0.05) and self.proc.poll() is not None:
                self._pump(0)
                if self.output.find(text, start) < 0:
                    raise AssertionError(f"process ended ({self.proc.returncode}) without {text!r};"
                                         f" output:\n{self.output}\nstderr:\n{self._stderr}")

    def send(self, text):
        self.proc.stdin.write(text.encode() if isinstance(text, str) else text)
        self.proc.stdin.flush()

    def counters(self, timeout=5):
        """Displays the counters through the console: (rx packets, rx bytes, tx packets, tx bytes)."""
        start = len(self.output)
        self.send("d\n")
        end = self.wait_for("\nsent ", timeout, start)
        self.wait_for("\n", timeout, end)
        block = self.output[start:]
        rx = re.search(r"^received +(-?\d+) +(-?\d+)$", block, re.M)
        tx = re.search(r"^sent +(-?\d+) +(-?\d+)$", block, re.M)
        return int(rx[1]), int(rx[2]), int(tx[1]), int(tx[2])

    def wait_exit(self, timeout=10):
        deadline = time.monotonic() + timeout
        while self.proc.poll() is None and time.monotonic() < deadline:
            self._pump(0.05)
        if self.proc.poll() is None:
            raise AssertionError(f"still running after {timeout}s; output:\n{self.output}")
        while self._pump(0):
            pass
        return self.proc.returncode

    def alive(self):
        return self.proc.poll() is None

    def threads(self, timeout=5.0):
        """The names of the process's threads, as the kernel shows them, once
        all are there: the status reporter starts last, just after "serving
        others"."""
        def names():
            found = []
            for task in os.listdir(f"/proc/{self.pid}/task"):
                with contextlib.suppress(FileNotFoundError):
                    with open(f"/proc/{self.pid}/task/{task}/comm") as f:
                        found.append(f.read().strip())
            return sorted(found)
        wait_until(lambda: "stat" in names(), timeout)
        return names()

    def workers(self):
        """How many workers the endpoint runs: one raw thread each."""
        return sum(1 for name in self.threads() if re.fullmatch(r"raw\d+", name))

    def stderr(self):
        self._pump(0)
        return self._stderr

    def sanitizer_report(self):
        """The sanitizer report the process wrote, or an empty text."""
        text = self.stderr()
        return text if any(m in text for m in SANITIZER_MARKERS) else ""

    def stop(self):
        """Ends the endpoint through its console and checks how it ended."""
        if self.alive():
            # It may end on its own between the check and the write.
            with contextlib.suppress(BrokenPipeError):
                self.send("q\n")
        code = self.wait_exit()
        report = self.sanitizer_report()
        if report:
            raise AssertionError(f"sanitizer report:\n{report}")
        return code


def start_orvelin(topo, binary, namespace, *args, stdin=subprocess.PIPE, wait_serving=True, env=None):
    """Starts an endpoint in a namespace of topo (a netns.Topology, which
    ends it at close); env adds to the environment it inherits
    (ORVELIN_WORKERS, say)."""
    environment = dict(os.environ, **env) if env else None
    endpoint = Orvelin(topo.start(namespace, binary, *map(str, args), stdin=stdin, env=environment))
    if wait_serving:
        endpoint.wait_for("serving others")
    return endpoint


def scheduler_state(pid, tid=None):
    """The scheduler's state of a process, or of one of its threads: R
    running, S asleep, T stopped, Z ended and not reaped, ..."""
    stat = f"/proc/{pid}/task/{tid}/stat" if tid else f"/proc/{pid}/stat"
    with open(stat) as f:
        return f.read().rsplit(")", 1)[1].split()[0]


def per_thread(pid, file_name, read, prefix=""):
    """read(text) of /proc/<pid>/task/<tid>/<file_name> for each thread of pid
    whose name starts with prefix, by name; a thread that ends meanwhile is
    left out."""
    values = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{task}/{file_name}") as f:
                text = f.read()
        except FileNotFoundError:
            continue
        if name.startswith(prefix):
            values[name] = read(text)
    return values


def thread_run_ns(pid, prefix):
    """Nanoseconds on a CPU so far of each thread of pid whose name starts
    with prefix, by name."""
    return per_thread(pid, "schedstat", lambda text: int(text.split()[0]), prefix)


def busy_threads(before, after, least_ns=2_000_000):
    """The threads that ran at least least_ns between two readings."""
    return sorted(name for name in after if after[name] - before.get(name, 0) >= least_ns)


def udp_socket(namespace, bind_to, connect_to=None, timeout=2.0):
    """A UDP socket in namespace, of the family of the address it is bound
    to; an IPv6 one takes IPv6 alone."""
    with inside(namespace):
        family = socket.AF_INET6 if ":" in bind_to[0] else socket.AF_INET
        s = socket.socket(family, socket.SOCK_DGRAM)
        if family == socket.AF_INET6:
            s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        s.bind(bind_to)
        if connect_to:
            s.connect(connect_to)
    s.settimeout(timeout)
    return s


def packet_socket(namespace, ifname, timeout=2.0, auxdata=False):
    """A packet socket bound to an interface: sends raw frames, captures everything."""
    with inside(namespace):
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        if auxdata:
            s.setsockopt(SOL_PACKET, PACKET_AUXDATA, 1)
        s.bind((ifname, 0))
    s.settimeout(timeout)
    return s


# From linux/if_tun.h and linux/if_packet.h.
TUNSETIFF = 0x400454CA
IFF_TAP = 0x0002
IFF_NO_PI = 0x1000
PACKET_OUTGOING = 4


def start_tap_relay(topo, namespace, tap, ifname, lifetime=600):
    """Starts a process in namespace that makes the TAP device tap, with no
    packet information and no offloads (no TUNSETOFFLOAD), and copies frames
    between its file descriptor and a packet socket on ifname, both ways:
    the TAP's other side is then a process, as a virtual machine's is, and
    what is at the far end of ifname stands for the guest's interface.
    Returns the process once tap is there (down: the caller brings it up).
    It ends after lifetime seconds, or when the topology closes."""
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import orvelin_net; "
            "orvelin_net.relay_tap(*sys.argv[2:])")
    proc = topo.start(namespace, sys.executable, "-c", code, os.path.dirname(os.path.abspath(__file__)),
                      tap, ifname, str(lifetime), stdin=subprocess.DEVNULL)
    ready, _, _ = select.select([proc.stdout], [], [], 10)
    if not ready or proc.stdout.readline().strip() != b"ready":
        proc.kill()
        proc.wait()
        raise AssertionError(f"the TAP relay did not start: {proc.stderr.read().decode(errors='replace')}")
    return proc


def relay_tap(tap, ifname, lifetime):
    """The relay process of start_tap_relay. A frame that either side
    refuses (a full queue, a device down) is lost, as on a wire; frames
    that the namespace itself sends out of ifname are not the guest's and
    stay where they are."""
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH22x", tap.encode(), IFF_TAP | IFF_NO_PI))
    sock = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(ETH_P_ALL))
    sock.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 4 << 20)
    sock.bind((ifname, 0))
    print("ready", flush=True)
    deadline = time.monotonic() + float(lifetime)
    while (left := deadline - time.monotonic()) > 0:
        readable, _, _ = select.select([fd, sock], [], [], min(left, 1.0))
        # A bounded batch from each side in turn, so that neither starves
        # the other.
        for _ in range(64 if fd in readable else 0):
            try:
                data = os.read(fd, 65536)
            except BlockingIOError:
                break
            with contextlib.suppress(OSError):
                sock.send(data)
        for _ in range(64 if sock in readable else 0):
            try:
                data, address = sock.recvfrom(65536, socket.MSG_DONTWAIT)
            except BlockingIOError:
                break
            if address[2] != PACKET_OUTGOING:
                with contextlib.suppress(OSError):
                    os.write(fd, data)


def arrivals(sock, timeout, receive=lambda sock: sock.recv(65536)):
    """What receive takes from sock, one item at a time, until timeout
    seconds have passed."""
    deadline = time.monotonic() + timeout
    while (left := deadline - time.monotonic()) > 0:
        sock.settimeout(left)
        try:
            item = receive(sock)
        except (socket.timeout, BlockingIOError):
            return
        yield item


def recv_all(sock, quiet=0.5, keep=lambda data: True, limit=1000000, total=10.0):
    """What arrives (and keep accepts) until nothing kept has come for quiet
    seconds, or total seconds have passed, or limit items were kept."""
    got = []
    deadline = time.monotonic() + total
    last = time.monotonic()
    while len(got) < limit:
        data = next(arrivals(sock, min(last + quiet, deadline) - time.monotonic()), None)
        if data is None:
            break
        if keep(data):
            got.append(data)
            last = time.monotonic()
    return got


def recv_until(sock, predicate, timeout=3.0):
    """The first datagram that satisfies predicate, or None within timeout."""
    return next((data for data in arrivals(sock, timeout) if predicate(data)), None)


_STATUS_SAMPLE = re.compile(r'^([a-z_]+)\{interface="([^"]*)"((?:,[a-z]+="[^"]*")*)\} (\S+)$')


def read_status(path):
    """{(metric, the value of its other label or None): value} of a status
    file (ORVELIN_STATUS_FILE); every sample line must have its HELP and
    TYPE lines before it and carry the interface label."""
    with open(path) as f:
        lines = f.read().splitlines()
    samples, described = {}, set()
    for line in lines:
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            described.add(line.split()[2])
            continue
        match = _STATUS_SAMPLE.match(line)
        if not match:
            raise AssertionError(f"not a sample line: {line!r}")
        name, _, labels, value = match.groups()
        if name not in described:
            raise AssertionError(f"{name} has no HELP or TYPE line before it")
        other = re.findall(r'="([^"]*)"', labels)
        samples[name, other[0] if len(other) == 1 else tuple(other) or None] = float(value)
    return samples


def wait_status(path, check, timeout=4.0):
    """The first status of the file at path that check accepts, read every
    0.1 s; AssertionError with the last one read after timeout seconds."""
    deadline = time.monotonic() + timeout
    last = None
    while time.monotonic() < deadline:
        if os.path.exists(path):
            last = read_status(path)
            if check(last):
                return last
        time.sleep(0.1)
    raise AssertionError(f"no such status within {timeout} s; last: {last}")


def as_on_wire(data, ancillary):
    """(frame, aux data status or None) of what a packet socket with
    PACKET_AUXDATA on received: a VLAN tag that the receiving kernel took
    off into the aux data goes back after the two addresses, so the frame is
    the one that was on the wire."""
    for level, kind, aux in ancillary:
        if level == SOL_PACKET and kind == PACKET_AUXDATA and len(aux) >= TPACKET_AUXDATA.size:
            status, _, _, _, _, tci, tpid = TPACKET_AUXDATA.unpack_from(aux)
            if status & TP_STATUS_VLAN_VALID:
                if not status & TP_STATUS_VLAN_TPID_VALID:
                    tpid = ETH_P_8021Q
                data = data[:12] + struct.pack("!HH", tpid, tci) + data[12:]
            return data, status
    return data, None


def _recv_with_auxdata(sock):
    data, ancillary, _, _ = sock.recvmsg(65536, socket.CMSG_SPACE(TPACKET_AUXDATA.size))
    return as_on_wire(data, ancillary)


def recv_wire_frames(sock, keep, count, timeout=5.0):
    """Up to count (frame, aux data status) pairs from a packet socket, as
    as_on_wire gives them, whose frame keep accepts; within timeout in all."""
    got = []
    for frame, status in arrivals(sock, timeout, _recv_with_auxdata):
        if keep(frame):
            got.append((frame, status))
            if len(got) == count:
                break
    return got


def recv_wire_frame(sock, keep, timeout=5.0):
    """The next frame that keep accepts, as it was on the wire; None within timeout."""
    got = recv_wire_frames(sock, keep, 1, timeout)
    return got[0][0] if got else None


def mac(text):
    return bytes(int(b, 16) for b in text.split(":"))


def ones_sum(data):
    """The ones' complement sum of data as big-endian 16-bit words, folded
    (a checksum field that is right makes the sum over its span 0xFFFF)."""
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while total > 0xFFFF:
        total = (total & 0xFFFF) + (total >> 16)
    return total


def frame(dst, src, ethertype, payload):
    """An Ethernet frame: addresses as bytes, EtherType as a number."""
    return dst + src + struct.pack("!H", ethertype) + payload


# Frames that tests inject use a local experimental EtherType, so that the
# stack on either side leaves them alone.
TEST_ETHERTYPE = 0x88B5
TEST_DST = mac("02:00:5e:10:00:01")
TEST_SRC = mac("02:00:5e:10:00:02")


def test_frame(size, marker=0):
    """A frame of exactly size bytes whose payload starts with a marker."""
    head = frame(TEST_DST, TEST_SRC, TEST_ETHERTYPE, b"")
    body = struct.pack("!I", marker) + bytes((i * 7 + marker) & 0xFF for i in range(max(0, size - 18)))
    return (head + body)[:size]


def tagged_frame(tpid, tci, size, marker):
    """A test frame of size bytes (before tagging) with a VLAN tag after its
    addresses: size + 4 bytes on the wire."""
    plain = test_frame(size, marker)
    return plain[:12] + struct.pack("!HH", tpid, tci) + plain[12:]


def is_test_frame(data):
    return len(data) >= 14 and data[12:14] == struct.pack("!H", TEST_ETHERTYPE)


def is_status(data):
    return len(data) == 1


class Site:
    """One endpoint with a LAN host and a stand-in peer:

        [host ns]  lanp ==veth== lan0  [endpoint ns]  wan0 ==veth== wan0  [peer ns]
                    frames in/out     orvelin lan0 7001    198.18.0.1   198.18.0.2:7000 UDP socket

    lan_inject is a packet socket on lanp: what it sends, orvelin takes in;
    what orvelin puts onto lan0, it captures. peer is the UDP socket that
    stands in for the far end. With family AF_INET6 the WAN is IPv6 alone,
    2001:2::1 and 2001:2::2 (ENDPOINT_ADDR and PEER_ADDR then name those).
    lan_txqueues gives the LAN's veth that many transmit queues.
    """

    ENDPOINT_ADDR = "198.18.0.1"
    PEER_ADDR = "198.18.0.2"
    ENDPOINT_ADDR6 = "2001:2::1"
    PEER_ADDR6 = "2001:2::2"
    LPORT = 7001
    RPORT = 7000

    def __init__(self, topo, binary, mtu=None, start=True, extra_args=(), family=socket.AF_INET, env=None,
                 lan_txqueues=None):
        self.topo = topo
        self.binary = binary
        self.env = env
        self.host = topo.netns("h")
        self.endpoint_ns = topo.netns("e")
        self.peer_ns = topo.netns("p")
        prefix = 24
        if family == socket.AF_INET6:
            self.ENDPOINT_ADDR, self.PEER_ADDR, prefix = self.ENDPOINT_ADDR6, self.PEER_ADDR6, 64
        topo.veth(self.host, "lanp", self.endpoint_ns, "lan0", mtu=mtu, txqueues=lan_txqueues)
        topo.veth(self.endpoint_ns, "wan0", self.peer_ns, "wan0",
                  addr1=f"{self.ENDPOINT_ADDR}/{prefix}", addr2=f"{self.PEER_ADDR}/{prefix}", mtu=mtu)
        # The far end is bound before orvelin sends it anything, so that
        # nothing it sends is answered with an ICMP port unreachable.
        self.peer = udp_socket(self.peer_ns, (self.PEER_ADDR, self.RPORT),
                               connect_to=(self.ENDPOINT_ADDR, self.LPORT))
        self.lan = packet_socket(self.host, "lanp")
        self.endpoint = None
        if start:
            self.start(*extra_args)

    def start(self, *extra_args):
        self.endpoint = start_orvelin(self.topo, self.binary, self.endpoint_ns, "lan0", self.LPORT,
                                      self.PEER_ADDR, self.RPORT, *extra_args, env=self.env)
        return self.endpoint

    def frames_at_peer(self, quiet=0.5, **kw):
        """Frame datagrams that reach the peer, status bytes left out."""
        return recv_all(self.peer, quiet, keep=lambda d: not is_status(d), **kw)

    def frames_on_lan(self, quiet=0.5, **kw):
        """Test frames that orvelin put onto the LAN."""
        return recv_all(self.lan, quiet, keep=is_test_frame, **kw)


def stop_both(a, b):
    """Quits both endpoints' consoles at once and returns their exit
    statuses (a, b); a sanitizer report of either fails."""
    for endpoint in (a, b):
        if endpoint.alive():
            with contextlib.suppress(BrokenPipeError):
                endpoint.send("q\n")
    codes = a.wait_exit(), b.wait_exit()
    for endpoint in (a, b):
        report = endpoint.sanitizer_report()
        if report:
            raise AssertionError(f"sanitizer report:\n{report}")
    return codes


class TwoSites:
    """Two sites whose hosts share one Ethernet segment through two Orvelin
    endpoints joined by a WAN link:

        [host_a] eth0 ==veth== lan0 [end_a] wan0 ==veth== wan0 [end_b] lan0 ==veth== eth0 [host_b]
        198.18.10.1/24          orvelin 198.18.0.1:7001  198.18.0.2:7002 orvelin      198.18.10.2/24

    B starts before A and A right after it. Every link keeps the kernel's
    offload settings; a test about offloads changes them itself. With
    wan_family AF_INET6 the WAN is IPv6 alone, 2001:2::1 and 2001:2::2
    (END_A and END_B then name those).
    """

    HOST_A = "198.18.10.1"
    HOST_B = "198.18.10.2"
    END_A = "198.18.0.1"
    END_B = "198.18.0.2"
    END_A6 = "2001:2::1"
    END_B6 = "2001:2::2"
    PORT_A = 7001
    PORT_B = 7002

    def __init__(self, topo, binary, binary_b=None, lan_mtu=None, wan_mtu=None,
                 start=True, wan_family=socket.AF_INET, env=None, env_b=None):
        self.topo = topo
        self.env = env
        self.env_b = env if env_b is None else env_b  # B's, where it differs from A's
        self.binary_a = binary
        self.binary_b = binary_b or binary
        self.host_a = topo.netns("ha")
        self.end_a = topo.netns("ea")
        self.end_b = topo.netns("eb")
        self.host_b = topo.netns("hb")
        topo.veth(self.host_a, "eth0", self.end_a, "lan0", addr1=f"{self.HOST_A}/24",
                  mtu=lan_mtu)
        topo.veth(self.host_b, "eth0", self.end_b, "lan0", addr1=f"{self.HOST_B}/24",
                  mtu=lan_mtu)
        prefix = 24
        if wan_family == socket.AF_INET6:
            self.END_A, self.END_B, prefix = self.END_A6, self.END_B6, 64
        topo.veth(self.end_a, "wan0", self.end_b, "wan0", addr1=f"{self.END_A}/{prefix}",
                  addr2=f"{self.END_B}/{prefix}", mtu=wan_mtu)
        self.a = None
        self.b = None
        if start:
            self.start()

    def start(self, iface_a="lan0", iface_b="lan0"):
        """Starts both endpoints, each on the named interface of its
        namespace (lan0 unless a test has put its LAN behind another one: a
        bridge, a TAP device)."""
        # An ICMP port unreachable from A's host while A comes up no longer
        # ends B: it goes on receiving.
        self.b = start_orvelin(self.topo, self.binary_b, self.end_b, iface_b, self.PORT_B,
                               self.END_A, self.PORT_A, env=self.env_b)
        self.a = start_orvelin(self.topo, self.binary_a, self.end_a, iface_a, self.PORT_A,
                               self.END_B, self.PORT_B, env=self.env)
        return self.a, self.b

    def stop(self):
        """Quits both consoles at once (so neither sees the other's port
        close first) and returns both exit statuses (a, b)."""
        return stop_both(self.a, self.b)

    def host(self, side):
        return self.host_a if side == "a" else self.host_b

    def address(self, side):
        return self.HOST_A if side == "a" else self.HOST_B

    def ping(self, side="a", count=3, interval=0.2, wait=2, size=56):
        """Pings the other site's host from this side's host; the finished ping."""
        other = "b" if side == "a" else "a"
        return self.topo.run(self.host(side), "ping", "-c", str(count), "-i", str(interval),
                             "-W", str(wait), "-s", str(size), self.address(other), check=False)

    LINK_LOCAL = {"a": "fe80::a", "b": "fe80::b"}

    def enable_ipv6(self):
        """Gives both hosts' eth0 an IPv6 link-local address (LINK_LOCAL)."""
        for side in ("a", "b"):
            self.topo.run(self.host(side), "sysctl", "-qw", "net.ipv6.conf.eth0.disable_ipv6=0")
            self.topo.run(self.host(side), "ip", "-6", "addr", "add", f"{self.LINK_LOCAL[side]}/64",
                          "dev", "eth0", "nodad")

    def transfer(self, data, side="a", port=5001, timeout=60.0, family=socket.AF_INET, to=None):
        """Sends data over one TCP connection from this side's host to the
        other's (over IPv6 link-local with family AF_INET6, after
        enable_ipv6; to another IPv4 address of the other host with to).
        Returns (sha256 of the bytes received, count received, seconds from
        connect to the receiver's end of stream)."""
        other = "b" if side == "a" else "a"
        if family == socket.AF_INET6:
            return tcp_transfer(self.host(side), self.host(other), self.LINK_LOCAL[other], data,
                                port, timeout, family, scope="eth0")
        return tcp_transfer(self.host(side), self.host(other), to or self.address(other), data, port,
                            timeout, family)


class NarrowHop:
    """host_a == end_a -- 1500 -- r1 -- 1400 -- r2 -- 1500 -- end_b == host_b,
    the hosts at 1500 (198.18.10.1 and .2), Orvelin on both endpoints'
    lan0 (unless binary is None); filter_icmp=False lets the routers' ICMP
    through. The routers drop the "fragmentation needed"
    and "packet too big" messages that they make, as firewalls that drop all
    ICMP do: the endpoints' kernels never learn the path MTU. IPv4 or IPv6
    on the WAN; the hosts talk IPv4."""

    HOST_A, HOST_B = "198.18.10.1", "198.18.10.2"
    WAN = {  # end_a, r1 towards a, r1 towards r2, r2 towards r1, r2 towards b, end_b; prefix
        socket.AF_INET: ("198.18.0.1", "198.18.0.254", "198.18.1.1", "198.18.1.2", "198.18.5.254", "198.18.5.2", 24),
        socket.AF_INET6: ("2001:2::1", "2001:2::fe", "2001:2:1::1", "2001:2:1::2", "2001:2:5::fe", "2001:2:5::2", 64),
    }
    FILTER = ("add table inet narrow\n"
              "add chain inet narrow out { type filter hook output priority 0; }\n"
              "add rule inet narrow out icmp type destination-unreachable icmp code frag-needed drop\n"
              "add rule inet narrow out icmpv6 type packet-too-big drop\n")

    def __init__(self, topo, binary, family, env=None, filter_icmp=True):
        self.topo = topo
        self.host_a, self.end_a, r1, r2, self.end_b, self.host_b = (
            topo.netns(n) for n in ("ha", "ea", "r1", "r2", "eb", "hb"))
        self.routers = (r1, r2)
        a, r1a, r1b, r2a, r2b, b, prefix = self.WAN[family]
        if family == socket.AF_INET6:
            for ns in (self.end_a, r1, r2, self.end_b):
                topo.enable_ipv6(ns)
        topo.veth(self.host_a, "eth0", self.end_a, "lan0", addr1=f"{self.HOST_A}/24")
        topo.veth(self.host_b, "eth0", self.end_b, "lan0", addr1=f"{self.HOST_B}/24")
        topo.veth(self.end_a, "wan0", r1, "r0", addr1=f"{a}/{prefix}", addr2=f"{r1a}/{prefix}")
        topo.veth(r1, "r1", r2, "r1", addr1=f"{r1b}/{prefix}", addr2=f"{r2a}/{prefix}", mtu=1400)
        topo.veth(r2, "r0", self.end_b, "wan0", addr1=f"{r2b}/{prefix}", addr2=f"{b}/{prefix}")
        v = "-6" if family == socket.AF_INET6 else "-4"
        forward = "net.ipv6.conf.all.forwarding=1" if family == socket.AF_INET6 else "net.ipv4.ip_forward=1"
        for router, far, via in ((r1, b, r2a), (r2, a, r1b)):
            topo.run(router, "sysctl", "-qw", forward)
            topo.run(router, "ip", v, "route", "add", far, "via", via)
            if filter_icmp:
                topo.run(router, "sh", "-c", f"printf '%s' '{self.FILTER}' | nft -f -")
        topo.run(self.end_a, "ip", v, "route", "add", b, "via", r1a)
        topo.run(self.end_b, "ip", v, "route", "add", a, "via", r2b)
        if family == socket.AF_INET6:
            time.sleep(2)  # duplicate address detection
        self.a = self.b = None
        if binary:
            self.b = start_orvelin(topo, binary, self.end_b, "lan0", 7002, a, 7001, env=env)
            self.a = start_orvelin(topo, binary, self.end_a, "lan0", 7001, b, 7002, env=env)

    def transfer(self, data, side, port, timeout=30):
        if side == "a":
            return tcp_transfer(self.host_a, self.host_b, self.HOST_B, data, port, timeout=timeout)
        return tcp_transfer(self.host_b, self.host_a, self.HOST_A, data, port, timeout=timeout)

    def fragments(self):
        """IPv4 and IPv6 fragments made or taken in by the routers and the
        endpoints so far."""
        total = 0
        for ns in (self.end_a, *self.routers, self.end_b):
            ip = self.topo.snmp(ns, "Ip")
            words = self.topo.run(ns, "cat", "/proc/net/snmp6").stdout.split()
            ip6 = dict(zip(words[::2], map(int, words[1::2])))
            total += ip["FragCreates"] + ip["ReasmReqds"] + ip6["Ip6FragCreates"] + ip6["Ip6ReasmReqds"]
        return total

    def stop(self):
        """Quits both consoles and returns both exit statuses (a, b); a
        sanitizer report of either fails."""
        return stop_both(self.a, self.b)


def socket_address(address, port, scope=None):
    """A socket address for address and port; an IPv6 link-local one names
    the interface scope (looked up in the calling thread's namespace)."""
    if scope:
        return address, port, 0, socket.if_nametoindex(scope)
    return address, port


def tcp_transfer(client_ns, server_ns, address, data, port, timeout=60.0, family=socket.AF_INET,
                 scope=None, options=()):
    """Sends data over one TCP connection from a socket in client_ns to a
    listener on address and port in server_ns (for an IPv6 link-local
    address, on the interface scope). options are (level, name, value)
    triples set on both the client and the listener, whose accepted socket
    inherits them. Returns (sha256 of the bytes received, count received,
    seconds from connect to the receiver's end of stream). Fails with an
    AssertionError that says how far it got when a step takes more than
    timeout seconds: the connect, sending all of data, the receiver's end
    of stream after that."""
    with inside(server_ns):
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        for option in options:
            listener.setsockopt(*option)
        listener.bind(socket_address(address, port, scope))
        listener.listen(1)
    with inside(client_ns):
        client = socket.socket(family, socket.SOCK_STREAM)
        for option in options:
            client.setsockopt(*option)
        target = socket_address(address, port, scope)
    listener.settimeout(timeout)
    client.settimeout(timeout)
    result = {"count": 0}

    def receive():
        digest = hashlib.sha256()
        try:
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(timeout)
                while True:
                    chunk = conn.recv(1 << 16)
                    if not chunk:
                        break
                    digest.update(chunk)
                    result["count"] += len(chunk)
            result["end"] = time.monotonic()
        except OSError as e:
            result["error"] = e
        result["sha256"] = digest.hexdigest()

    receiver = threading.Thread(target=receive, daemon=True)
    receiver.start()
    begin = time.monotonic()
    try:
        client.connect(target)
        client.sendall(data)
        client.shutdown(socket.SHUT_WR)
        receiver.join(timeout)
    except OSError as e:
        result.setdefault("error", e)
    finally:
        client.close()
        listener.close()
    if receiver.is_alive() or "error" in result:
        why = result.get("error", "no end of stream")
        raise AssertionError(f"{result['count']} of {len(data)} bytes arrived in "
                             f"{time.monotonic() - begin:.1f} s: {why!r}")
    return result["sha256"], result["count"], result["end"] - begin


def crosses(sender, receiver, data):
    """Whether data sent on sender arrives at receiver. It is sent up to
    three times: a send on the tunnel socket that comes before the receive
    takes the error that an ICMP message left there fails in its place, and
    that one frame is lost."""
    for _ in range(3):
        sender.send(data)
        if recv_until(receiver, lambda d: d == data, timeout=1.5) == data:
            return True
    return False


def assert_forwards(test, endpoint, lan, peer, marker, size=90):
    """A fresh frame crosses each way (the sockets may hold older ones)."""
    test.assertTrue(crosses(lan, peer, test_frame(size, marker)),
                    f"interface to tunnel no longer forwards:\n{endpoint.output}")
    test.assertTrue(crosses(peer, lan, test_frame(70, marker + 1)),
                    f"tunnel to interface no longer forwards:\n{endpoint.output}")
    test.assertTrue(endpoint.alive(), endpoint.output)


def icmp_error(icmp_type, code, source, destination, rest=0):
    """An ICMP error about a UDP datagram from source to destination
    ((address, port) each): the ICMP header, then the datagram's IP header
    and the first 8 bytes of its UDP header, as a router quotes them."""
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + 8 + 64, 1, 0x4000, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(source[0]), socket.inet_aton(destination[0]))
    header = header[:10] + struct.pack("!H", 0xFFFF - ones_sum(header)) + header[12:]
    quoted = header + struct.pack("!HHHH", source[1], destination[1], 8 + 64, 0)
    message = struct.pack("!BBHI", icmp_type, code, 0, rest) + quoted
    return message[:2] + struct.pack("!H", 0xFFFF - ones_sum(message)) + message[4:]


def icmp6_error(icmp_type, code, source, destination, rest=0):
    """An ICMPv6 error about a UDP datagram from source to destination
    ((address, port) each): the ICMPv6 header (the kernel fills in its
    checksum), then the datagram's IPv6 header and its UDP header."""
    quoted = struct.pack("!IHBB16s16s", 6 << 28, 8 + 64, socket.IPPROTO_UDP, 64,
                         socket.inet_pton(socket.AF_INET6, source[0]),
                         socket.inet_pton(socket.AF_INET6, destination[0]))
    quoted += struct.pack("!HHHH", source[1], destination[1], 8 + 64, 0) + bytes(64)
    return struct.pack("!BBHI", icmp_type, code, 0, rest) + quoted


def check_icmp_errors_outlived(test, site, protocol, errors, build):
    """Each ICMP message of errors ((what, type, code, rest, errno) rows;
    build(type, code, source, destination, rest) makes one about a UDP
    datagram from source to destination) is first shown to raise its error
    on a connected socket of the test's own, then sent about the tunnel's
    datagrams, from a raw socket of protocol in the peer's namespace: the
    endpoint must forward both ways after each."""
    tunnel = ((site.ENDPOINT_ADDR, site.LPORT), (site.PEER_ADDR, site.RPORT))
    probe_ends = ((site.ENDPOINT_ADDR, 7101), (site.PEER_ADDR, 7100))
    probe = udp_socket(site.endpoint_ns, probe_ends[0], connect_to=probe_ends[1], timeout=2)
    test.addCleanup(probe.close)
    family = socket.AF_INET6 if ":" in site.PEER_ADDR else socket.AF_INET
    with inside(site.peer_ns):
        router = socket.socket(family, socket.SOCK_RAW, protocol)
    test.addCleanup(router.close)
    assert_forwards(test, site.endpoint, site.lan, site.peer, 1)
    for n, (what, icmp_type, code, rest, error) in enumerate(errors):
        with test.subTest(what):
            router.sendto(build(icmp_type, code, *probe_ends, rest), (site.ENDPOINT_ADDR, 0))
            with test.assertRaises(OSError) as raised:
                probe.recv(100)
            test.assertEqual(raised.exception.errno, error, errno.errorcode[error])
            router.sendto(build(icmp_type, code, *tunnel, rest), (site.ENDPOINT_ADDR, 0))
            assert_forwards(test, site.endpoint, site.lan, site.peer, 10 + 2 * n)
    test.assertNotIn("exited", site.endpoint.output)
