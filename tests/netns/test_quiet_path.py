"""One thread for both directions while the path is quiet, at the kernel's
stock settings.

    [host_a] eth0 == lan0 [end_a] wan0 == wan0 [end_b] lan0 == eth0 [host_b]
    198.18.10.1/24        198.18.0.1/24    198.18.0.2/24      198.18.10.2/24

While quiet, the thread that receives from the tunnel (udp0 with one
worker, the reader with more) borrows the packet sockets: a ping's request
and reply cross each endpoint on that one thread, and the raw threads sleep
through them. Under a bulk load the sockets go back and the raw threads
carry their direction again, and once the path is quiet they lend them once
more. A flow's datagrams keep their order, both ways, across both
hand-overs. What is counted is the kernel's: voluntary context switches
and CPU time per thread, and the process's CPU ticks while idle.
"""
import os
import re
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
PINGS = 100
# A loaded machine now and then bunches a ping with another packet at an
# endpoint: that is load, and the sockets go back for a tenth of a second
# (some 15 raw wake-ups with four workers). So the quietest of up to
# PING_ROUNDS rounds counts; raw threads that kept their sockets would wake
# for every ping of every round.
PING_ROUNDS = 3
UDP_SEGMENT = 103  # linux/udp.h
RECORD = 206  # bytes per datagram of the order test: its number and padding
BURST = 40  # datagrams per UDP segmentation-offload send while the load lasts
QUIET_AGAIN = 50  # datagrams each way, 10 ms apart, once the raw threads should have lent again
CLK_TCK = os.sysconf("SC_CLK_TCK")
IDLE_SECONDS = 5
IDLE_TICKS_MAX = 25  # a thread that never sleeps would take IDLE_SECONDS * CLK_TCK (500)


def sleeps(pid):
    """Voluntary context switches so far per thread name: each is a sleep,
    so a wake-up to come."""
    return net.per_thread(pid, "status",
                          lambda text: int(re.search(r"^voluntary_ctxt_switches:\s+(\d+)", text, re.M).group(1)))


def woken(before, after, prefix):
    """Wake-ups between two readings of the threads whose names start with prefix."""
    return sum(after[name] - before.get(name, 0) for name in after if name.startswith(prefix))


def cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


class QuietPath:
    """Both endpoints of one layout, started once for all its cases:
    WORKERS workers, BORROWER the thread that borrows the packet sockets."""
    WORKERS = 1
    BORROWER = "udp0"

    @classmethod
    def build(cls):
        cls.sites = net.TwoSites(cls.topo, BINARY, env={"ORVELIN_WORKERS": str(cls.WORKERS)})

    @classmethod
    def finish(cls):
        codes = cls.sites.stop()
        assert codes == (1, 1), codes

    def wait_until_lent(self):
        """The raw threads lend their sockets once the path has been quiet
        for a tenth of a second: half a second of nothing and they sleep."""
        self.assertEqual(self.sites.ping("a", count=1).returncode, 0)
        time.sleep(0.5)

    def pings_wake(self, count=PINGS):
        """Sleeps per endpoint, by thread name, before and after count pings
        from host A."""
        sites = self.sites
        before = (sleeps(sites.a.pid), sleeps(sites.b.pid))
        result = sites.topo.run(sites.host_a, "ping", "-n", "-c", str(count), "-i", "0.01", "-W", "1",
                                sites.HOST_B, check=False, timeout=60)
        self.assertEqual(result.returncode, 0, result.stdout)
        return before, (sleeps(sites.a.pid), sleeps(sites.b.pid))

    def quietest_pings(self, count, raw_allowed):
        """Rounds of count pings once the sockets are lent, until one in
        which no endpoint's raw threads woke more than raw_allowed times (at
        most PING_ROUNDS): per endpoint, the raw threads' and the borrower's
        wake-ups in the last round."""
        for _ in range(PING_ROUNDS):
            self.wait_until_lent()
            before, after = self.pings_wake(count)
            raw = [woken(b, a, "raw") for b, a in zip(before, after)]
            borrower = [woken(b, a, self.BORROWER) for b, a in zip(before, after)]
            if max(raw) <= raw_allowed:
                break
        return raw, borrower

    def test_one_thread_serves_both_sockets_while_quiet(self):
        """PINGS pings 10 ms apart: at each endpoint the borrower wakes for
        them (about once a ping) and no raw thread wakes at all (a tenth of a
        wake-up per ping allowed, for what may look like load: a status byte
        beside a frame), in the quietest of up to PING_ROUNDS rounds."""
        raw, borrower = self.quietest_pings(PINGS, PINGS // 10)
        for side, raw_woken, borrower_woken in zip("ab", raw, borrower):
            with self.subTest(endpoint=side):
                self.assertLessEqual(raw_woken, PINGS // 10, "raw threads woke for pings")
                self.assertGreaterEqual(borrower_woken, PINGS // 2, "the borrower did not serve them")

    def test_split_pipeline_under_bulk_then_quiet_again(self):
        """A TCP stream (super-frames at stock offloads): a raw thread carries
        A's side of it; after it, the pings are the borrower's alone again."""
        sites = self.sites
        self.wait_until_lent()
        ran = net.thread_run_ns(sites.a.pid, "raw")
        data = os.urandom(32 << 20)
        _, count, _ = sites.transfer(data, side="a", port=5400, timeout=60)
        self.assertEqual(count, len(data))
        busy = net.busy_threads(ran, net.thread_run_ns(sites.a.pid, "raw"), least_ns=2_000_000)
        self.assertTrue(busy, "no raw thread carried the stream")
        raw, _ = self.quietest_pings(PINGS // 2, PINGS // 20)
        for raw_woken in raw:
            self.assertLessEqual(raw_woken, PINGS // 20, "the raw threads kept their sockets")

    def test_idle_costs_no_ticks(self):
        """IDLE_SECONDS of nothing but the status bytes: the process takes at
        most IDLE_TICKS_MAX ticks of CPU time at each endpoint."""
        sites = self.sites
        self.wait_until_lent()
        before = (cpu_ticks(sites.a.pid), cpu_ticks(sites.b.pid))
        time.sleep(IDLE_SECONDS)
        after = (cpu_ticks(sites.a.pid), cpu_ticks(sites.b.pid))
        for side, b, a in zip("ab", before, after):
            with self.subTest(endpoint=side):
                self.assertLessEqual(a - b, IDLE_TICKS_MAX)

    def test_order_across_the_hand_overs_both_ways(self):
        """One numbered flow each way at once: slowly (quiet), then in bursts
        of UDP segmentation-offload sends (super-frames, both sockets busy:
        the split pipeline), then slowly again until the raw threads have
        lent their sockets once more. No datagram passes another, in either
        direction, and the raw threads both took over and gave up."""
        self.check_order_across_hand_overs(self.sites, 6700)

    def check_order_across_hand_overs(self, sites, port):
        self.wait_until_lent()
        arrived = {}

        def receive(side, sock):
            numbers = []
            deadline = time.monotonic() + 30
            sock.settimeout(1.0)
            while time.monotonic() < deadline:
                try:
                    numbers.append(struct.unpack_from("!I", sock.recv(2048))[0])
                except socket.timeout:
                    break
            arrived[side] = numbers

        receivers, senders = [], {}
        for side in ("a", "b"):
            with netns.inside(sites.host(side)):
                sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                sock.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 16 << 20)
                sock.bind((sites.address(side), port))
                self.addCleanup(sock.close)
                receivers.append(threading.Thread(target=receive, args=(side, sock), daemon=True))
                out = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                out.bind((sites.address(side), port + 100))
                self.addCleanup(out.close)
                senders[side] = out
        for job in receivers:
            job.start()
        padding = bytes(RECORD - 4)
        number = 0

        def send_each(count, gap):
            """count datagrams each way, one way and then the other gap / 2
            later: a frame and a datagram that cross an endpoint at once
            would be load."""
            nonlocal number
            for _ in range(count):
                for side, other in (("a", "b"), ("b", "a")):
                    senders[side].sendto(struct.pack("!I", number) + padding, (sites.address(other), port))
                    time.sleep(gap / 2)
                number += 1

        send_each(50, 0.002)
        ran = net.thread_run_ns(sites.a.pid, "raw"), net.thread_run_ns(sites.b.pid, "raw")
        for _ in range(100):
            for side, other in (("a", "b"), ("b", "a")):
                burst = b"".join(struct.pack("!I", n) + padding for n in range(number, number + BURST))
                senders[side].sendmsg([burst], [(socket.SOL_UDP, UDP_SEGMENT, struct.pack("=H", RECORD))],
                                      0, (sites.address(other), port))
            number += BURST
        # Slowly for longer than the raw threads wait before they lend; what
        # they ran by then (a slow build may still take in the burst) counts.
        send_each(60, 0.01)
        carried = [net.busy_threads(r, net.thread_run_ns(e.pid, "raw"), least_ns=200_000)
                   for r, e in zip(ran, (sites.a, sites.b))]
        before = (sleeps(sites.a.pid), sleeps(sites.b.pid))
        send_each(QUIET_AGAIN, 0.01)
        after = (sleeps(sites.a.pid), sleeps(sites.b.pid))
        for job in receivers:
            job.join(40)

        for side in ("a", "b"):
            got = arrived.get(side, [])
            passed = sum(1 for x, y in zip(got, got[1:]) if y <= x)
            self.assertEqual(passed, 0, f"datagrams passed others towards {side}")
            self.assertGreater(len(got), number // 2, f"most datagrams towards {side} lost")
            self.assertGreaterEqual(got[-1], number - 50, f"the last quiet datagrams towards {side} lost")
        self.assertTrue(all(carried), f"the burst did not reach the raw threads: {carried}")
        for b, a in zip(before, after):
            # Each frame would wake a raw thread that kept its socket; a
            # frame and a datagram that a loaded machine bunches are load,
            # and keep it for a while.
            self.assertLessEqual(woken(b, a, "raw"), QUIET_AGAIN * 2 // 5,
                                 "the raw threads did not lend their sockets again")


class OneWorker(QuietPath, netns.SharedTopology):
    pass


class FourWorkers(QuietPath, netns.SharedTopology):
    """With several workers the tunnel reader borrows every worker's socket."""
    WORKERS = 4
    BORROWER = "reader"


if __name__ == "__main__":
    net.run_tests()
