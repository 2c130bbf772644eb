"""The status file that ORVELIN_STATUS_FILE names: the Prometheus text
format, rewritten once a second, with the local link, the peer's link as
its status bytes tell it, when the peer was last heard, the counters and the
drops.

    [host ns] lanp == lan0 [endpoint ns] wan0 == wan0 [peer ns]

The stand-in peer sends its own status bytes, goes quiet and comes back; a
path that cannot be written costs one line and nothing else.
"""
import os
import re
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
SAMPLE = re.compile(r'^([a-z_]+)\{interface="lan0"(?:,(state|reason)="([a-z_]+)")?\} (\S+)$')


def read_status(path):
    """{(metric, state or reason or None): value} of a status file; every
    sample line must have its HELP and TYPE lines before it."""
    with open(path) as f:
        lines = f.read().splitlines()
    samples, described = {}, set()
    for line in lines:
        if line.startswith("# HELP ") or line.startswith("# TYPE "):
            described.add(line.split()[2])
            continue
        match = SAMPLE.match(line)
        if not match:
            raise AssertionError(f"not a sample line: {line!r}")
        name, _, which, value = match.groups()
        if name not in described:
            raise AssertionError(f"{name} has no HELP or TYPE line before it")
        samples[name, which] = float(value)
    return samples


def peer_link(samples):
    states = [s for s in ("up", "down", "unknown") if samples["orvelin_peer_link", s] == 1]
    if len(states) != 1:
        raise AssertionError(f"not one peer link state: {samples}")
    return states[0]


class StatusFile(unittest.TestCase):
    def setUp(self):
        self.directory = tempfile.TemporaryDirectory()
        self.addCleanup(self.directory.cleanup)

    def start(self, topo, path):
        os.environ["ORVELIN_STATUS_FILE"] = path
        try:
            return net.Site(topo, BINARY)
        finally:
            del os.environ["ORVELIN_STATUS_FILE"]

    def wait_status(self, path, check, timeout=4.0):
        """The first status that check accepts, within timeout seconds."""
        deadline = time.monotonic() + timeout
        last = None
        while time.monotonic() < deadline:
            if os.path.exists(path):
                last = read_status(path)
                if check(last):
                    return last
            time.sleep(0.1)
        raise AssertionError(f"no such status within {timeout} s; last: {last}")

    def test_peer_comes_goes_and_its_link_goes_down(self):
        path = os.path.join(self.directory.name, "lan0.prom")
        with net.Topology() as topo:
            started = time.time()
            site = self.start(topo, path)
            first = self.wait_status(path, lambda s: True)
            self.assertEqual(peer_link(first), "unknown")
            self.assertEqual(first["orvelin_peer_last_heard_timestamp_seconds", None], 0)
            self.assertEqual(first["orvelin_local_link_up", None], 1)
            self.assertEqual(first["orvelin_workers", None], site.endpoint.workers())
            self.assertAlmostEqual(first["orvelin_start_time_seconds", None], started, delta=5)

            # A frame from the LAN, one from the peer, then the peer's status.
            site.lan.send(net.test_frame(100, 1))
            site.peer.send(net.test_frame(200, 2))
            site.peer.send(b"\x01")
            heard = time.time()
            up = self.wait_status(path, lambda s: peer_link(s) == "up")
            self.assertAlmostEqual(up["orvelin_peer_last_heard_timestamp_seconds", None], heard, delta=1.5)
            self.assertEqual(up["orvelin_received_packets_total", None], 1)
            self.assertEqual(up["orvelin_received_bytes_total", None], 100)
            self.assertEqual(up["orvelin_sent_packets_total", None], 2)
            self.assertEqual(up["orvelin_sent_bytes_total", None], 201)
            for reason in ("oversize", "unsegmentable", "unsupported_offload"):
                self.assertEqual(up["orvelin_dropped_total", reason], 0)

            # The peer goes quiet: it is not heard again, the time stays.
            time.sleep(2.5)
            quiet = read_status(path)
            self.assertEqual(quiet["orvelin_peer_last_heard_timestamp_seconds", None],
                             up["orvelin_peer_last_heard_timestamp_seconds", None])
            # Back, with its link down; then up again; then the local link
            # goes down.
            site.peer.send(b"\x00")
            down = self.wait_status(path, lambda s: peer_link(s) == "down")
            self.assertGreater(down["orvelin_peer_last_heard_timestamp_seconds", None],
                               quiet["orvelin_peer_last_heard_timestamp_seconds", None])
            site.peer.send(b"\x01")
            self.wait_status(path, lambda s: peer_link(s) == "up")
            topo.run(site.host, "ip", "link", "set", "lanp", "down")
            self.wait_status(path, lambda s: s["orvelin_local_link_up", None] == 0)
            self.assertEqual(os.listdir(self.directory.name), ["lan0.prom"], "a file left beside it")
            self.assertNotIn("status file", site.endpoint.output)
            self.assertEqual(site.endpoint.stop(), 1)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)

    def test_a_path_that_cannot_be_written_costs_one_line(self):
        path = os.path.join(self.directory.name, "missing", "lan0.prom")
        with net.Topology() as topo:
            site = self.start(topo, path)
            site.endpoint.wait_for("unable to write status file\n", timeout=4)
            time.sleep(2.5)
            self.assertEqual(site.endpoint.output.count("unable to write status file"), 1, site.endpoint.output)
            site.lan.send(net.test_frame(100, 3))
            self.assertEqual(len(site.frames_at_peer()), 1)
            # The directory made later: from then on the file is written.
            os.mkdir(os.path.dirname(path))
            self.wait_status(path, lambda s: s["orvelin_received_packets_total", None] == 1)
            self.assertEqual(site.endpoint.output.count("unable to write status file"), 1)
            self.assertEqual(site.endpoint.stop(), 1)

    def test_no_variable_no_file(self):
        with net.Topology() as topo:
            cwd = os.getcwd()
            os.chdir(self.directory.name)
            self.addCleanup(os.chdir, cwd)
            site = net.Site(topo, BINARY)
            time.sleep(1.5)
            self.assertEqual(os.listdir(self.directory.name), [])
            self.assertEqual(site.endpoint.stop(), 1)


if __name__ == "__main__":
    net.run_tests()
