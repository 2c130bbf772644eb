"""Frames cross one endpoint in both directions (quick end-to-end check)."""
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()


class Smoke(unittest.TestCase):
    def test_both_directions(self):
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY)
            sent = net.test_frame(100, 1)
            site.lan.send(sent)
            self.assertEqual(site.frames_at_peer(), [sent])
            site.peer.send(net.test_frame(60, 2))
            self.assertEqual(site.frames_on_lan(), [net.test_frame(60, 2)])
            self.assertEqual(site.endpoint.counters(), (1, 100, 1, 60))
            self.assertEqual(site.endpoint.stop(), 1)


if __name__ == "__main__":
    net.run_tests()
