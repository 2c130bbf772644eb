"""Orvelin to Orvelin: two sites whose hosts share one Ethernet segment
through two endpoints. Pings cross both ways, and a TCP stream of more than
10 MB arrives byte for byte (same sha256 at both ends), in each direction.

Every link keeps the kernel's offload settings (a veth's: tx checksum, TSO
and GSO on), as a user's host would: the hosts' TCP reaches the endpoints as
super-frames of up to 64 KiB whose checksums are left to offload, which
each endpoint completes and cuts into wire-sized datagrams before they enter
the tunnel. test_checksum.py and test_stock_offloads.py look at those paths
closely; this test checks that both directions carry the traffic whole.
"""
import hashlib
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
TRANSFER_BYTES = 12 << 20


def rtts(ping_output):
    return [float(t) for t in re.findall(r"time=([\d.]+) ms", ping_output)]


class TwoSites(unittest.TestCase):
    def setUp(self):
        self.topo = netns.Topology()
        self.addCleanup(self.topo.close)
        self.sites = net.TwoSites(self.topo, BINARY)

    def tearDown(self):
        for endpoint in (self.sites.a, self.sites.b):
            report = endpoint.sanitizer_report() if endpoint else ""
            self.assertEqual(report, "", f"sanitizer report:\n{report}")

    def test_ping_both_ways_then_both_quit(self):
        for side in ("a", "b"):
            with self.subTest(side=side):
                done = self.sites.ping(side, count=5)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
                self.assertIn("5 packets transmitted, 5 received", done.stdout)
                print(f"ping from {side}: rtt ms {rtts(done.stdout)}")
        # Large pings: 1472-byte echo payloads fill the LAN's 1500-byte MTU, so
        # the tunnel's datagrams exceed the WAN's and are fragmented on the way.
        done = self.sites.ping("a", count=3, size=1472)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        a_rx, _, a_tx, _ = self.sites.a.counters()
        b_rx, _, b_tx, _ = self.sites.b.counters()
        # 13 echo requests and 13 replies at least, each through both endpoints.
        for count in (a_rx, a_tx, b_rx, b_tx):
            self.assertGreaterEqual(count, 13)
        self.assertEqual(self.sites.stop(), (1, 1))
        self.assertTrue(self.sites.a.output.rstrip().endswith("exiting"), self.sites.a.output)
        self.assertTrue(self.sites.b.output.rstrip().endswith("exiting"), self.sites.b.output)

    def test_tcp_transfer_arrives_intact(self):
        data = os.urandom(TRANSFER_BYTES)
        for side in ("a", "b"):
            with self.subTest(side=side):
                digest, count, seconds = self.sites.transfer(data, side=side, port=5001,
                                                             timeout=90)
                self.assertEqual(count, len(data))
                self.assertEqual(digest, hashlib.sha256(data).hexdigest())
                print(f"tcp {side} to other side: {count} bytes in {seconds:.2f} s,"
                      f" {count * 8 / seconds / 1e6:.0f} Mbit/s")
        # The stream from a took at least its data segments (1448 bytes at
        # most each) into a's received and b's sent counters.
        segments = len(data) // 1448
        a_rx, a_bytes, _, _ = self.sites.a.counters()
        _, _, b_tx, b_bytes = self.sites.b.counters()
        self.assertGreaterEqual(a_rx, segments)
        self.assertGreaterEqual(b_tx, segments)
        self.assertGreaterEqual(a_bytes, len(data))
        self.assertGreaterEqual(b_bytes, len(data))
        self.assertEqual(self.sites.stop(), (1, 1))


if __name__ == "__main__":
    net.run_tests()
