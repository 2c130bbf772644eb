"""The status file that ORVELIN_STATUS_FILE names: the Prometheus text
format, rewritten once a second, with the local link, the peer's link as
its status bytes tell it, when the peer was last heard, the counters and the
drops.

    [host ns] lanp == lan0 [endpoint ns] wan0 == wan0 [peer ns]

The stand-in peer sends its own status bytes, goes quiet (silent after 3 s,
with a line) and comes back (a line); a real peer killed is silent within a
few seconds and heard again once it is started again; a path that cannot be
written costs one line and nothing else.
"""
import os
import signal
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
read_status = net.read_status


def peer_link(samples):
    """The peer's state, one of four, and what its last status byte told."""
    states = [s for s in ("up", "down", "silent", "unknown") if samples["orvelin_peer_link", s] == 1]
    told = [s for s in ("up", "down", "unknown") if samples["orvelin_peer_reported_link", s] == 1]
    if len(states) != 1 or len(told) != 1:
        raise AssertionError(f"not one peer link state: {samples}")
    return states[0] if states[0] == "silent" else told[0]


def reported_link(samples):
    peer_link(samples)
    return next(s for s in ("up", "down", "unknown") if samples["orvelin_peer_reported_link", s] == 1)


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
        return net.wait_status(path, check, timeout)

    def test_peer_comes_goes_and_its_link_goes_down(self):
        path = os.path.join(self.directory.name, "lan0.prom")
        with netns.Topology() as topo:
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
            self.assertEqual({r: v for (name, r), v in up.items() if name == "orvelin_dropped_total" and v != 0}, {})

            # The peer goes quiet: it is not heard again, the time stays;
            # after 3 s it is silent, one line says so, and its last word
            # stays. Read 2 s after it was heard (the file is a second old
            # at most), however long the wait for "up" took on a slow build.
            time.sleep(max(0.0, heard + 2.0 - time.time()))
            quiet = read_status(path)
            self.assertEqual(peer_link(quiet), "up")
            self.assertEqual(quiet["orvelin_peer_last_heard_timestamp_seconds", None],
                             up["orvelin_peer_last_heard_timestamp_seconds", None])
            self.assertNotIn("peer silent", site.endpoint.output)
            silent = self.wait_status(path, lambda s: peer_link(s) == "silent", timeout=3)
            self.assertGreater(time.time() - heard, 3)
            self.assertEqual(reported_link(silent), "up")
            at = site.endpoint.wait_for("peer silent\n", timeout=2)
            # The line broke into the console's prompt: it stands behind it,
            # and the next answer behind a prompt again.
            site.endpoint.send("c\n")
            site.endpoint.wait_for("counters cleared.\n", start=at)
            self.assertIn("\n> peer silent\n> counters cleared.\n", site.endpoint.output)
            # Back, with its link down: heard again, one line; then up
            # again; then the local link goes down.
            site.peer.send(b"\x00")
            down = self.wait_status(path, lambda s: peer_link(s) == "down")
            self.assertGreater(down["orvelin_peer_last_heard_timestamp_seconds", None],
                               quiet["orvelin_peer_last_heard_timestamp_seconds", None])
            site.endpoint.wait_for("peer heard again\n", timeout=2)
            self.assertEqual((site.endpoint.output.count("peer silent"), site.endpoint.output.count("peer heard")),
                             (1, 1), site.endpoint.output)
            site.peer.send(b"\x01")
            self.wait_status(path, lambda s: peer_link(s) == "up")
            topo.run(site.host, "ip", "link", "set", "lanp", "down")
            self.wait_status(path, lambda s: s["orvelin_local_link_up", None] == 0)
            self.assertEqual(os.listdir(self.directory.name), ["lan0.prom"], "a file left beside it")
            self.assertNotIn("status file", site.endpoint.output)
            self.assertEqual(site.endpoint.stop(), 1)
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)

    def test_a_killed_peer_is_silent_and_heard_again_when_back(self):
        """Two real sites: while B runs, its status bytes keep A's peer up;
        B killed, A shows it silent within 3 to 5 s, with one line; B
        started again, A hears it within 2 s, with one line."""
        path = os.path.join(self.directory.name, "a.prom")
        with netns.Topology() as topo:
            sites = net.TwoSites(topo, BINARY, start=False)
            start_b = lambda: net.start_orvelin(topo, BINARY, sites.end_b, "lan0", sites.PORT_B, sites.END_A,
                                                sites.PORT_A)
            b = start_b()
            a = net.start_orvelin(topo, BINARY, sites.end_a, "lan0", sites.PORT_A, sites.END_B, sites.PORT_B,
                                  env={"ORVELIN_STATUS_FILE": path})
            self.wait_status(path, lambda s: peer_link(s) == "up")
            time.sleep(4)
            self.assertEqual(peer_link(read_status(path)), "up")
            self.assertNotIn("peer silent", a.output)

            topo.stop(b.proc, signal.SIGKILL)
            killed = time.monotonic()
            self.wait_status(path, lambda s: peer_link(s) == "silent", timeout=6)
            a.wait_for("peer silent\n", timeout=1)
            self.assertGreater(time.monotonic() - killed, 2)
            print(f"silent after {time.monotonic() - killed:.1f} s", file=sys.stderr)

            b = start_b()
            back = time.monotonic()
            self.wait_status(path, lambda s: peer_link(s) == "up", timeout=3)
            a.wait_for("peer heard again\n", timeout=1)
            self.assertLess(time.monotonic() - back, 3)
            self.assertEqual((a.output.count("peer silent"), a.output.count("peer heard again")), (1, 1), a.output)
            self.assertEqual(a.stop(), 1)
            self.assertEqual(b.stop(), 1)

    def test_a_path_that_cannot_be_written_costs_one_line(self):
        path = os.path.join(self.directory.name, "missing", "lan0.prom")
        with netns.Topology() as topo:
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

    def test_tunnel_ends_path_mtu_and_clamp(self):
        """Table: the underlay's family and MTU and the clamp setting ->
        the two ends (the local one as the kernel bound it, laddr not
        given), the path MTU, the MSS of the clamp."""
        cases = [
            ("IPv4", socket.AF_INET, None, {}, ("198.18.0.1:7001", "198.18.0.2:7000"), 1500, 1418),
            ("IPv6 at MTU 1400", socket.AF_INET6, 1400, {}, ("[2001:2::1]:7001", "[2001:2::2]:7000"), 1400, 1298),
            ("clamp off", socket.AF_INET, 1450, {"ORVELIN_CLAMP_MSS": "off"}, ("198.18.0.1:7001", "198.18.0.2:7000"),
             1450, 0),
        ]
        for what, family, mtu, env, ends, path_mtu, mss in cases:
            with self.subTest(what), netns.Topology() as topo:
                path = os.path.join(self.directory.name, f"{family}-{mtu}.prom")
                site = net.Site(topo, BINARY, mtu=mtu, family=family, env={"ORVELIN_STATUS_FILE": path, **env})
                status = self.wait_status(path, lambda s: True)
                self.assertEqual([k[1] for k in status if k[0] == "orvelin_tunnel_info"], [ends])
                self.assertEqual(status["orvelin_tunnel_info", ends], 1)
                self.assertEqual(status["orvelin_path_mtu_bytes", None], path_mtu)
                self.assertEqual(status["orvelin_tcp_clamp_mss_bytes", None], mss)
                self.assertEqual(site.endpoint.stop(), 1)

    def test_a_planted_link_is_not_followed(self):
        """In a directory that others may write to, a link where the old
        fixed temporary name was, and links named like the new files: the
        file they point to keeps its text, the links stay, and the status is
        written."""
        os.chmod(self.directory.name, 0o1777)
        path = os.path.join(self.directory.name, "lan0.prom")
        victim = os.path.join(self.directory.name, "victim")
        with open(victim, "w") as f:
            f.write("keep\n")
        links = [path + ".tmp", path + ".XXXXXX", path + ".aaaaaa"]
        for link in links:
            os.symlink(victim, link)
        with netns.Topology() as topo:
            site = self.start(topo, path)
            self.wait_status(path, lambda s: True)
            time.sleep(1.5)
            self.assertEqual(site.endpoint.stop(), 1)
        with open(victim) as f:
            self.assertEqual(f.read(), "keep\n")
        self.assertFalse(os.path.islink(path))
        self.assertEqual([os.readlink(link) for link in links], [victim] * len(links))
        self.assertEqual(sorted(os.listdir(self.directory.name)),
                         sorted(["lan0.prom", "victim"] + [os.path.basename(link) for link in links]))

    def test_no_variable_no_file(self):
        with netns.Topology() as topo:
            cwd = os.getcwd()
            os.chdir(self.directory.name)
            self.addCleanup(os.chdir, cwd)
            site = net.Site(topo, BINARY)
            time.sleep(1.5)
            self.assertEqual(os.listdir(self.directory.name), [])
            self.assertEqual(site.endpoint.stop(), 1)


if __name__ == "__main__":
    net.run_tests()
