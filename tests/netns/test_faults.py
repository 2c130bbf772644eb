"""Fault injection against one endpoint: what the world throws at it, and the
one way each case must end.

- The peer's port closes: the ICMP port unreachable that answers the next
  datagram does not end the process; it forwards again once the port is
  open again.
- The interface flaps (down, up, down, up) while frames flow both ways: the
  status bytes follow it in order, the process lives on and forwards again.
- 100,000 datagrams of random bytes and random lengths (0 to 65507) from the
  peer: each counted as the kernel delivered it, nothing crashes, the path
  still forwards both ways afterwards.
- 100,000 console words of every kind but quit, while frames flow: every
  word answered as the command table says, the counters exact afterwards.

None of them may draw a sanitizer report.
"""
import os
import random
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()

RANDOM_DATAGRAMS = 100_000
RANDOM_SECONDS = 60  # the sender gives up after this, whatever it has sent
CONSOLE_WORDS = 100_000


def udp_delivered(topo, namespace):
    """UDP datagrams that sockets of the namespace took in (the endpoint's
    tunnel socket is the only one there)."""
    return topo.snmp(namespace, "Udp")["InDatagrams"]


class Faults(unittest.TestCase):
    def setUp(self):
        self.topo = netns.Topology()
        self.addCleanup(self.topo.close)
        self.site = net.Site(self.topo, BINARY)
        self.addCleanup(self.site.peer.close)
        self.addCleanup(self.site.lan.close)

    def assert_forwards(self, marker):
        """A fresh frame crosses each way (the sockets may hold older ones)."""
        site = self.site
        out = net.test_frame(90, marker)
        site.lan.send(out)
        self.assertEqual(net.recv_until(site.peer, lambda d: d == out, timeout=5), out,
                         "interface to tunnel no longer forwards")
        back = net.test_frame(70, marker + 1)
        site.peer.send(back)
        self.assertEqual(net.recv_until(site.lan, lambda d: d == back, timeout=5), back,
                         "tunnel to interface no longer forwards")

    def assert_clean_stop(self):
        self.assertTrue(self.site.endpoint.alive(), self.site.endpoint.output)
        self.assertNotIn("exited", self.site.endpoint.output)
        self.assertEqual(self.site.endpoint.stop(), 1)

    def test_peer_port_closed(self):
        site = self.site
        self.assert_forwards(1)
        site.peer.close()
        before = self.topo.snmp(site.peer_ns, "Icmp")["OutDestUnreachs"]
        # The next datagrams, these frames and the status bytes, draw the ICMP.
        for n in range(8):
            site.lan.send(net.test_frame(60, 3 + n))
            time.sleep(0.25)
        self.assertGreater(self.topo.snmp(site.peer_ns, "Icmp")["OutDestUnreachs"], before)
        self.assertTrue(site.endpoint.alive(), site.endpoint.output)
        site.peer = net.udp_socket(site.peer_ns, (site.PEER_ADDR, site.RPORT),
                                   connect_to=(site.ENDPOINT_ADDR, site.LPORT))
        self.addCleanup(site.peer.close)
        self.assert_forwards(20)
        self.assert_clean_stop()

    def test_interface_flaps_under_traffic(self):
        site = self.site
        stop = threading.Event()
        statuses = []
        frames_at_peer = [0]

        def read_peer():
            while not stop.is_set():
                for d in net.recv_all(site.peer, quiet=0.2, total=0.2):
                    if net.is_status(d):
                        statuses.append(d[0])
                    else:
                        frames_at_peer[0] += 1

        def send_both_ways():
            n = 0
            while not stop.is_set():
                n += 1
                for sock, data in ((site.lan, net.test_frame(100, n)), (site.peer, net.test_frame(80, n))):
                    try:
                        sock.send(data)
                    except OSError:
                        pass  # ENETDOWN while the link is down: lost, as on a wire
                time.sleep(0.002)

        threads = [threading.Thread(target=read_peer), threading.Thread(target=send_both_ways)]
        for t in threads:
            t.start()
        try:
            def wait_status(value):
                if not netns.wait_until(lambda: statuses and statuses[-1] == value, 6, step=0.05):
                    self.fail(f"no status {value} within 6 s: {statuses}")

            wait_status(1)
            for state, value in (("down", 0), ("up", 1), ("down", 0), ("up", 1)):
                netns.sh("ip", "-n", site.endpoint_ns, "link", "set", "lan0", state)
                wait_status(value)
                time.sleep(1.2)  # traffic goes on against this state for a while
        finally:
            stop.set()
            for t in threads:
                t.join(10)
        # Every report tells the state of its second: one change at a time.
        collapsed = [s for i, s in enumerate(statuses) if i == 0 or statuses[i - 1] != s]
        self.assertEqual(collapsed, [1, 0, 1, 0, 1], statuses)
        self.assertGreater(frames_at_peer[0], 0)
        # The host's socket holds the ENETDOWN of its carrier loss; take it.
        site.lan.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        self.assert_forwards(100)
        print(f"flaps: status bytes {statuses}, {frames_at_peer[0]} frames reached the peer",
              file=sys.stderr)
        self.assert_clean_stop()

    def test_random_datagrams_from_peer(self):
        site = self.site
        self.assert_forwards(1)
        site.peer.setsockopt(socket.SOL_SOCKET, net.SO_SNDBUFFORCE, 8 << 20)
        before_counters = site.endpoint.counters()
        before_delivered = udp_delivered(self.topo, site.endpoint_ns)

        rng = random.Random(20261224)
        pool = memoryview(rng.randbytes(1 << 20))
        edges = [0, 1, 13, 14, 1514, 1515, 16383, 16384, 16385, 65507]
        lengths = edges + [rng.randint(0, 65507) for _ in range(RANDOM_DATAGRAMS - len(edges))]
        sent = errors = 0
        began = time.monotonic()
        for length in lengths:
            if sent % 1024 == 0 and time.monotonic() - began > RANDOM_SECONDS:
                break
            offset = rng.randrange(len(pool) - length + 1)
            try:
                site.peer.send(pool[offset:offset + length])
                sent += 1
            except OSError:
                errors += 1
        took = time.monotonic() - began
        time.sleep(1.0)  # let the endpoint take what its socket holds

        self.assertTrue(site.endpoint.alive(), site.endpoint.output)
        counters = site.endpoint.counters()
        taken = counters[2] - before_counters[2]
        taken_bytes = counters[3] - before_counters[3]
        delivered = udp_delivered(self.topo, site.endpoint_ns) - before_delivered
        print(f"random datagrams: {sent} sent in {took:.1f} s ({errors} send errors), "
              f"{delivered} delivered by the kernel, {taken} taken by the endpoint "
              f"({taken_bytes} bytes)", file=sys.stderr)
        self.assertGreaterEqual(sent, RANDOM_DATAGRAMS // 10, "the sender hardly got going")
        # Every datagram that the kernel delivered is counted once, with all
        # its bytes: at most the largest datagram's.
        self.assertEqual(taken, delivered)
        self.assertLessEqual(taken_bytes, taken * 65507)
        self.assertGreater(taken, 0)
        net.recv_all(site.peer, quiet=0.2, total=2)
        self.assert_forwards(200)
        self.assert_clean_stop()

    def test_console_flood(self):
        site = self.site
        endpoint = site.endpoint
        rng = random.Random(7)
        kinds = {"help": ["h", "H", "?", "hello", "?x"], "clear": ["c", "C", "clear"],
                 "display": ["d", "D", "display", "d1"],
                 "unknown": ["x", "exit", "v", "%s%n%p", "\x7f", "\xff\xfe", "-1", "Zz"]}
        counts = dict.fromkeys(kinds, 0)
        words = []
        for _ in range(CONSOLE_WORDS):
            kind = rng.choice(("help", "clear", "display", "unknown", "unknown"))
            word = rng.choice(kinds[kind])
            if rng.random() < 0.01:
                word += "y" * rng.randint(1, 1023 - len(word))  # still one word: at most 1023 bytes
            counts[kind] += 1
            words.append(word)
        # A word longer than 1023 bytes is two words: x... then the rest.
        words.append("x" * 1023 + "d")
        counts["unknown"] += 1
        counts["display"] += 1
        text = " \n\t".join(words).encode("latin-1") + b"\n"

        stop = threading.Event()

        def traffic():
            n = 0
            while not stop.is_set():
                n += 1
                site.lan.send(net.test_frame(64, n))
                site.peer.send(net.test_frame(64, n))
                time.sleep(0.001)

        def feed():
            for i in range(0, len(text), 1 << 16):
                endpoint.send(text[i:i + (1 << 16)])

        start = len(endpoint.output)
        last_answer = "unknown command '" + "x" * 1023 + "', try ?\n"
        threads = [threading.Thread(target=traffic), threading.Thread(target=feed)]
        began = time.monotonic()
        for t in threads:
            t.start()
        try:
            # Reading the output while feeding keeps the endpoint from
            # blocking on a full pipe; the last two words are the long x
            # word and the d that was cut from it.
            end = endpoint.wait_for(last_answer, timeout=120, start=start)
            endpoint.wait_for("\nsent ", timeout=10, start=end)
            endpoint.wait_for("\n\n", timeout=10, start=end)
        finally:
            stop.set()
            for t in threads:
                t.join(30)
        took = time.monotonic() - began
        answers = endpoint.output[start:]
        self.assertEqual(answers.count("iface counters:"), counts["display"])
        self.assertEqual(answers.count("counters cleared."), counts["clear"])
        self.assertEqual(answers.count("commands:\n"), counts["help"])
        self.assertEqual(len(re.findall(r"unknown command '", answers)), counts["unknown"])
        self.assertTrue(endpoint.alive(), answers[-2000:])

        # Counters after the flood: cleared, then exactly the frames sent.
        net.recv_all(site.peer, quiet=0.3, total=2)
        net.recv_all(site.lan, quiet=0.3, total=2)
        mark = len(endpoint.output)
        endpoint.send("c\n")
        endpoint.wait_for("counters cleared.", start=mark)
        time.sleep(0.2)
        for n in range(10):
            site.lan.send(net.test_frame(100, n))
            site.peer.send(net.test_frame(200, n))
        self.assertEqual(len(site.frames_at_peer()), 10)
        self.assertEqual(len(site.frames_on_lan()), 10)
        self.assertEqual(endpoint.counters(), (10, 1000, 10, 2000))
        print(f"console flood: {len(words)} words ({len(text)} bytes) answered in {took:.1f} s "
              f"with traffic flowing: {counts}", file=sys.stderr)
        self.assert_clean_stop()


if __name__ == "__main__":
    net.run_tests()
