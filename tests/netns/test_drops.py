"""Every place where the tunnel's traffic can be lost is counted in the
status file, under orvelin_dropped_total's reason:

    [host ns] lanp == lan0 [endpoint ns] wan0 == wan0 [peer ns]

- interface_receive_full: the endpoint stopped (SIGSTOP) while a burst of
  frames comes from the LAN, more than the workers' packet sockets hold;
- tunnel_receive_full: the same with a burst of datagrams from the peer,
  more than the tunnel socket holds;
- interface_send_failed: a tbf qdisc on lan0 far slower than a burst from
  the peer, which drops what it cannot queue;
- tunnel_send_failed: an unreachable route to the peer, which fails every
  send into the tunnel.

Each burst is accounted for whole: what went on plus what is counted under
the reason is what was sent, and the loss is counted under no other reason.
"""
import os
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
# Far more than a socket's receive buffer holds when each costs some
# hundreds of bytes of it: 8 MiB for each packet socket, 32 MiB for the
# tunnel socket.
LAN_BURST = 40000
PEER_BURST = 100000
SMALL = 64
REASONS = ("oversize", "unsegmentable", "unsupported_offload", "interface_receive_full", "tunnel_receive_full",
           "tunnel_send_failed", "interface_send_failed", "worker_busy")


def drops(status):
    return {reason: status["orvelin_dropped_total", reason] for reason in REASONS}


class Drops(unittest.TestCase):
    def setUp(self):
        directory = tempfile.TemporaryDirectory()
        self.addCleanup(directory.cleanup)
        self.path = os.path.join(directory.name, "lan0.prom")
        self.topo = netns.Topology()
        self.addCleanup(self.topo.close)
        self.site = net.Site(self.topo, BINARY, env={"ORVELIN_STATUS_FILE": self.path})
        net.wait_status(self.path, lambda s: True)

    def settled(self, check, timeout=10.0):
        """The status once check accepts it and it has not changed for two
        rewrites: the counters have caught up with the burst."""
        first = net.wait_status(self.path, check, timeout)
        time.sleep(2.2)
        last = net.read_status(self.path)
        while last != first and timeout > 0:
            first = last
            time.sleep(1.1)
            timeout -= 1.1
            last = net.read_status(self.path)
        return last

    def assert_only(self, status, reason, also=()):
        """The loss counted under reason, and under no other but also's
        (all of it in the sum)."""
        counted = drops(status)
        self.assertGreater(counted[reason], 0, counted)
        self.assertEqual({r: v for r, v in counted.items() if r != reason and r not in also and v != 0}, {}, counted)
        return counted[reason] + sum(counted[r] for r in also)

    def stopped_while(self, send):
        """Calls send with the endpoint stopped, then lets it go on."""
        os.kill(self.site.endpoint.pid, signal.SIGSTOP)
        try:
            send()
        finally:
            os.kill(self.site.endpoint.pid, signal.SIGCONT)

    def test_packet_sockets_full(self):
        def burst():
            for n in range(LAN_BURST):
                self.site.lan.send(net.test_frame(SMALL, n % 250))

        self.stopped_while(burst)
        status = self.settled(lambda s: s["orvelin_received_packets_total", None] > 0)
        lost = self.assert_only(status, "interface_receive_full")
        self.assertEqual(status["orvelin_received_packets_total", None] + lost, LAN_BURST)
        print(f"packet sockets: {lost:.0f} of {LAN_BURST} frames dropped", file=sys.stderr)
        self.assertEqual(self.site.endpoint.stop(), 1)

    def test_tunnel_socket_full(self):
        def burst():
            for n in range(PEER_BURST):
                self.site.peer.send(net.test_frame(SMALL, n % 250))

        self.stopped_while(burst)
        status = self.settled(lambda s: s["orvelin_sent_packets_total", None] > 0)
        # What the socket holds is one flow's: once its worker is behind,
        # the tunnel reader drops the rest of it for that worker.
        lost = self.assert_only(status, "tunnel_receive_full", also=("worker_busy",))
        self.assertEqual(status["orvelin_sent_packets_total", None] + lost, PEER_BURST)
        print(f"tunnel socket: {lost:.0f} of {PEER_BURST} datagrams dropped", file=sys.stderr)
        self.assertEqual(self.site.endpoint.stop(), 1)

    def test_interface_sends_fail(self):
        # Some 12 frames a second, a queue of four: nearly all of a burst
        # is refused at the qdisc, and the endpoint's send fails.
        self.topo.run(self.site.endpoint_ns, "tc", "qdisc", "add", "dev", "lan0", "root", "tbf", "rate", "100kbit",
                      "burst", "1600", "limit", "400")
        count = 2000
        for n in range(count):
            self.site.peer.send(net.test_frame(SMALL, n % 250))
        on_lan = len(self.site.frames_on_lan(quiet=1.0, total=30.0))
        # The flow's worker may also be behind its sends (worker_busy).
        status = self.settled(lambda s: s["orvelin_sent_packets_total", None]
                              + s["orvelin_dropped_total", "worker_busy"] >= count)
        lost = self.assert_only(status, "interface_send_failed", also=("worker_busy",))
        self.assertEqual(on_lan + lost, count)
        print(f"interface sends: {lost:.0f} of {count} frames refused", file=sys.stderr)
        self.assertEqual(self.site.endpoint.stop(), 1)

    def test_tunnel_sends_fail(self):
        self.topo.run(self.site.endpoint_ns, "ip", "route", "add", "unreachable", f"{self.site.PEER_ADDR}/32")
        count = 500
        for n in range(count):
            self.site.lan.send(net.test_frame(SMALL, n % 250))
        status = self.settled(lambda s: s["orvelin_received_packets_total", None] >= count)
        self.assertEqual(self.assert_only(status, "tunnel_send_failed"), count)
        self.assertEqual(status["orvelin_received_packets_total", None], count)
        self.assertTrue(self.site.endpoint.alive())
        self.assertEqual(self.site.endpoint.stop(), 1)


if __name__ == "__main__":
    net.run_tests()
