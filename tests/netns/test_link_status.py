"""The link-status byte that the endpoint sends its peer once a second.

The peer's UDP socket of net.Site sees every report: one datagram of one
byte, 0x01 while lan0 is up and running, 0x00 otherwise. When lan0 goes away
or takes another name, the next query fails and the process ends.
"""
import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()

UP = b"\x01"
DOWN = b"\x00"
STOP_LINE = "stat thread exited\n"


def next_report(site, timeout=3.0):
    """The next datagram at the peer, which must be a status report."""
    site.peer.settimeout(timeout)
    data = site.peer.recv(65536)
    if not net.is_status(data):
        raise AssertionError(f"peer got {len(data)} bytes where a status report was due")
    return data


def out_no_routes(topo, namespace):
    """The IP OutNoRoutes counter of a namespace: sends that found no route."""
    return topo.snmp(namespace, "Ip")["OutNoRoutes"]


class LinkStatus(unittest.TestCase):
    def changed_then_next(self, site, *cmd):
        """Runs cmd right after a report, so that the change lands before the
        next query; returns that next report."""
        next_report(site)
        begun = time.monotonic()
        netns.sh(*cmd)
        took = time.monotonic() - begun
        report = next_report(site)
        # Only when the command itself took most of a second may the next
        # query have run before the change was made.
        if took > 0.6:
            report = next_report(site)
        return report

    def test_reports_follow_the_link(self):
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY, start=False)
            ep = site.endpoint_ns
            endpoint = site.start()
            serving = time.monotonic()
            base = endpoint.wait_for("serving others\n")

            # Nothing at start: the first report leaves after a whole second.
            site.peer.settimeout(max(0.01, 0.8 - (time.monotonic() - serving)))
            with self.assertRaises(TimeoutError):
                data = site.peer.recv(65536)
                self.fail(f"{data!r} within 0.8 s of start")
            self.assertEqual(next_report(site), UP)

            # About one a second, the same byte each time.
            reports = net.recv_all(site.peer, quiet=3.0, total=3.0)
            self.assertTrue(2 <= len(reports) <= 4, f"{len(reports)} reports in 3 s")
            self.assertEqual(set(reports), {UP})

            lan0 = ("ip", "-n", ep, "link", "set", "lan0")
            lanp = ("ip", "-n", site.host, "link", "set", "lanp")
            for what, cmd, expected in (
                ("administratively down", (*lan0, "down"), DOWN),
                ("up again", (*lan0, "up"), UP),
                ("up without carrier", (*lanp, "down"), DOWN),
                ("carrier back", (*lanp, "up"), UP),
            ):
                with self.subTest(what):
                    self.assertEqual(self.changed_then_next(site, *cmd), expected)

            # Frames still cross after the link has been down. (The host's
            # own packet socket holds an ENETDOWN from lanp going down, which
            # its next send would return; read it first.)
            site.lan.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
            sent = net.test_frame(100, 7)
            site.lan.send(sent)
            self.assertEqual(site.frames_at_peer(), [sent])

            # With no route to the peer every report fails to leave (no
            # packet, so no ICMP either); reports go on, without a word.
            next_report(site)
            before = out_no_routes(topo, ep)
            netns.sh("ip", "-n", ep, "route", "del", "198.18.0.0/24", "dev", "wan0")
            lost = net.recv_all(site.peer, quiet=3.2, total=3.2)
            failed = out_no_routes(topo, ep) - before
            netns.sh("ip", "-n", ep, "route", "add", "198.18.0.0/24", "dev", "wan0",
                     "src", site.ENDPOINT_ADDR)
            self.assertEqual(lost, [])
            self.assertTrue(2 <= failed <= 5, f"{failed} failed reports in 3.2 s")
            self.assertEqual(next_report(site), UP)
            self.assertTrue(endpoint.alive())

            # Nothing but the (unflushed) prompt after start-up, then the quit.
            self.assertEqual(endpoint.stop(), 1)
            self.assertEqual(endpoint.output[base:], "> exiting\n")

    def test_interface_gone_ends_the_process(self):
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY, start=False)
            ep = site.endpoint_ns
            for what, cmds in (
                ("removed", [("link", "del", "lan0")]),
                ("renamed", [("link", "set", "lan0", "down"),
                             ("link", "set", "lan0", "name", "lanx")]),
            ):
                with self.subTest(what):
                    if what == "renamed":
                        # The removal took the veth pair with it.
                        topo.veth(site.host, "lanp", ep, "lan0")
                    endpoint = site.start()
                    base = endpoint.wait_for("serving others\n")
                    self.assertEqual(next_report(site), UP)
                    for cmd in cmds:
                        netns.sh("ip", "-n", ep, *cmd)
                    # The next query fails, about a second later at most.
                    endpoint.wait_for(STOP_LINE, timeout=2.5, start=base)
                    self.assertEqual(endpoint.wait_exit(timeout=5), 1)
                    self.assertEqual(endpoint.output[base:], "> " + STOP_LINE)
                    self.assertEqual(endpoint.sanitizer_report(), "")


if __name__ == "__main__":
    net.run_tests()
