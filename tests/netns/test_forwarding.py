"""Forwarding in both directions through one endpoint: frames byte for byte,
VLAN tags put back, what must not be forwarded, the counters, and a path
that keeps working after a flood, a stop and continue of the process and
the interface going down and up.

    [host ns]  lanp ==veth== lan0  [endpoint ns]  wan0 ==veth== wan0  [peer ns]
     packet socket             orvelin lan0 7001   198.18.0.1   198.18.0.2:7000 UDP socket
"""
import os
import signal
import socket
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()

FLOOD_DATAGRAMS = 200_000
FLOOD_SECONDS = 60  # bound on the sending loop; it normally takes about a second
SLOW_FLOOD_DATAGRAMS = 50_000


def frame_datagram(data):
    return not net.is_status(data)


def flood_frames(count):
    """count distinct 60-byte frames: each carries its own number, twice."""
    head = net.frame(net.TEST_DST, net.TEST_SRC, net.TEST_ETHERTYPE, b"")
    return [head + struct.pack("!I", n) * 2 + bytes(38) for n in range(count)]


def ring_queues(pid):
    """For each io_uring of the process: completions waiting in its queue
    and completions the kernel had to hold back because the queue was full."""
    rings = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            if "io_uring" not in os.readlink(f"/proc/{pid}/fd/{fd}"):
                continue
            with open(f"/proc/{pid}/fdinfo/{fd}") as f:
                lines = f.read().splitlines()
        except FileNotFoundError:
            continue
        fields = dict(line.split(":", 1) for line in lines if ":" in line and not line[0].isspace())
        waiting = int(fields["CqTail"]) - int(fields["CqHead"])
        held_back = 0
        if "CqOverflowList" in fields:
            at = lines.index(next(l for l in lines if l.startswith("CqOverflowList:")))
            for line in lines[at + 1:]:
                if not line[:1].isspace():
                    break
                held_back += "user_data" in line
        rings.append((waiting, held_back))
    return rings


class Forwarding(unittest.TestCase):
    def setUp(self):
        self.topo = netns.Topology()
        self.addCleanup(self.topo.close)

    def site(self, **kw):
        site = net.Site(self.topo, BINARY, **kw)
        site.lan.setsockopt(net.SOL_PACKET, net.PACKET_AUXDATA, 1)
        self.addCleanup(site.lan.close)
        self.addCleanup(site.peer.close)
        return site

    def stop_endpoint(self, site):
        self.assertEqual(site.endpoint.stop(), 1, site.endpoint.output)

    def to_peer(self, site, data):
        """Injects a frame at the host's end; the next frame datagram at the peer."""
        site.lan.send(data)
        return net.recv_until(site.peer, frame_datagram, timeout=5)

    def to_lan(self, site, data, keep=net.is_test_frame):
        """Sends a datagram from the peer; the next kept frame on the LAN."""
        site.peer.send(data)
        return net.recv_wire_frame(site.lan, keep)

    def assert_both_ways(self, site, marker):
        sent = net.test_frame(100, marker)
        self.assertEqual(self.to_peer(site, sent), sent, "interface to tunnel")
        back = net.test_frame(90, marker + 1)
        self.assertEqual(self.to_lan(site, back, keep=lambda d: d == back), back, "tunnel to interface")

    def test_interface_to_tunnel(self):
        """Frames whole; tags that the receiving kernel took off and reported
        in the aux data put back at bytes 12 to 15; counted after restoration."""
        site = self.site(mtu=9000)
        cases = [("14 bytes", net.test_frame(14), None),
                 ("60 bytes", net.test_frame(60, 1), None),
                 ("1514 bytes", net.test_frame(1514, 2), None),
                 ("9014 bytes", net.test_frame(9014, 3), None),
                 ("802.1Q", net.tagged_frame(0x8100, 0x0064, 60, 4), b"\x81\x00\x00\x64"),
                 ("802.1Q priority 7 DEI", net.tagged_frame(0x8100, 0xF00A, 1514, 5), b"\x81\x00\xf0\x0a"),
                 ("802.1ad", net.tagged_frame(0x88A8, 0x2064, 60, 6), b"\x88\xa8\x20\x64"),
                 ("TCI 0", net.tagged_frame(0x8100, 0x0000, 60, 7), b"\x81\x00\x00\x00"),
                 ("802.1Q at MTU", net.tagged_frame(0x8100, 0x0FFE, 9014, 8), b"\x81\x00\x0f\xfe")]
        for name, sent, tag in cases:
            with self.subTest(name):
                got = self.to_peer(site, sent)
                self.assertIsNotNone(got, "nothing reached the peer")
                self.assertEqual(len(got), len(sent))
                self.assertEqual(got, sent)
                if tag:
                    self.assertEqual(got[12:16], tag)
        self.assertEqual(site.frames_at_peer(quiet=0.3), [], "more datagrams than frames")
        self.assertEqual(site.endpoint.counters(),
                         (len(cases), sum(len(f) for _, f, _ in cases), 0, 0))
        self.stop_endpoint(site)

    def test_tunnel_to_interface(self):
        """Datagrams whole onto the interface, nothing sent back, all counted;
        datagrams too short for an Ethernet header are counted, and the packet
        socket refuses them (they never reach the wire)."""
        site = self.site(mtu=9000)
        frames = [net.test_frame(14), net.test_frame(60, 1), net.test_frame(1514, 2),
                  net.test_frame(9014, 3), net.tagged_frame(0x8100, 0x0064, 60, 4)]
        for sent in frames:
            with self.subTest(len(sent)):
                keep = lambda d, s=sent: d == s  # noqa: E731
                self.assertEqual(self.to_lan(site, sent, keep), sent)
        short = [b"\x01", b""]
        for data in short:
            site.peer.send(data)
        self.assertEqual(net.recv_all(site.lan, 1.0, keep=lambda d: len(d) < 14), [],
                         "a datagram shorter than an Ethernet header left on the interface")
        # The path goes on after the refused sends.
        after = net.test_frame(60, 9)
        self.assertEqual(self.to_lan(site, after, lambda d: d == after), after)
        frames.append(after)
        self.assertEqual(site.frames_on_lan(quiet=0.3), [], "frame put on the interface twice")
        self.assertEqual(site.frames_at_peer(quiet=0.5), [], "a frame from the tunnel went back")
        everything = frames + short
        self.assertEqual(site.endpoint.counters(),
                         (0, 0, len(everything), sum(len(d) for d in everything)))
        self.stop_endpoint(site)

    def test_only_the_peer_reaches_the_interface(self):
        """Datagrams from another port or another address are never forwarded."""
        site = self.site()
        netns.sh("ip", "-n", site.peer_ns, "addr", "add", "198.18.0.3/24", "dev", "wan0")
        target = (site.ENDPOINT_ADDR, site.LPORT)
        strangers = [net.udp_socket(site.peer_ns, (site.PEER_ADDR, site.RPORT + 2)),
                     net.udp_socket(site.peer_ns, ("198.18.0.3", site.RPORT))]
        for marker, stranger in enumerate(strangers, 10):
            for _ in range(3):
                stranger.sendto(net.test_frame(60, marker), target)
            stranger.close()
        sent = net.test_frame(60, 1)
        site.peer.send(sent)
        self.assertEqual(site.frames_on_lan(quiet=1.0), [sent])
        self.assertEqual(site.endpoint.counters(), (0, 0, 1, 60))
        self.stop_endpoint(site)

    def flood(self, site, frames, first, count, lan=None):
        """Sends frames[first:first + count] from the peer as fast as this
        loop goes, bounded in time; returns the datagrams/s and the frames
        that reached the LAN (as lan, by default the host's end, sees them),
        each checked to be one of those sent and none seen twice."""
        send = site.peer.send
        sent = 0
        started = time.monotonic()
        deadline = started + FLOOD_SECONDS
        try:
            for data in frames[first:first + count]:
                send(data)
                sent += 1
                if sent % 4096 == 0 and time.monotonic() > deadline:
                    break
        except ConnectionRefusedError:
            self.fail(f"endpoint gone after {sent} datagrams:\n{site.endpoint.output}")
        rate = sent / (time.monotonic() - started)
        self.assertEqual(sent, count, "flood loop ran out of time")
        on_lan = net.recv_all(lan or site.lan, 1.0, keep=net.is_test_frame, total=30.0)
        numbers = [struct.unpack("!I", f[14:18])[0] for f in on_lan]
        self.assertEqual([f for f, n in zip(on_lan, numbers)
                          if not first <= n < first + count or f != frames[n]], [],
                         "frames on the LAN that were never sent")
        self.assertEqual(len(set(numbers)), len(numbers), "a datagram reached the LAN twice")
        # A layer-2 link keeps the order of its frames, also when sends have
        # to wait for room on the interface.
        out_of_order = sum(1 for a, b in zip(numbers, numbers[1:]) if b < a)
        self.assertEqual(out_of_order, 0, "frames reached the LAN out of order")
        return rate, on_lan

    def test_flood_from_peer(self):
        """The tunnel-to-interface path outlives any number of datagrams: the
        send ring's completions are taken as they come, and no send slot is
        written again while the kernel still has to read it."""
        site = self.site()
        site.lan.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 64 << 20)
        frames = flood_frames(FLOOD_DATAGRAMS + SLOW_FLOOD_DATAGRAMS)

        rate, on_lan = self.flood(site, frames, 0, FLOOD_DATAGRAMS)
        self.assertTrue(site.endpoint.alive(), site.endpoint.output)
        _, _, taken, taken_bytes = site.endpoint.counters()
        # Far more than the 64 send slots and the 128 completion entries of
        # the ring; what the endpoint's socket could not hold was dropped by
        # the kernel in front of it, which is fine.
        self.assertGreater(taken, 2000)
        self.assertEqual(taken_bytes, 60 * taken)
        self.assertGreater(len(on_lan), 2000)
        self.assertLessEqual(len(on_lan), taken)
        queues = ring_queues(site.endpoint.pid)
        # Two per worker, and the tunnel reader's own beside more than one.
        workers = site.endpoint.workers()
        self.assertEqual(len(queues), 2 * workers + (workers > 1))
        for waiting, held_back in queues:
            self.assertLessEqual(waiting, 64, "completions pile up")
            self.assertEqual(held_back, 0, "completion queue overflowed")
        print(f"flood: {FLOOD_DATAGRAMS} datagrams at {rate:.0f}/s, {taken} taken by the endpoint, "
              f"{len(on_lan)} seen on the LAN", file=sys.stderr)

        # A slow interface: sends wait for room in the packet socket's send
        # buffer and read their slot only when it comes, so a slot written
        # again too early would put a later datagram on the wire twice.
        self.topo.run(site.endpoint_ns, "tc", "qdisc", "replace", "dev", "lan0", "root",
                      "tbf", "rate", "10mbit", "burst", "10k", "latency", "200ms")
        # The frames are watched as lan0 transmits them: behind a qdisc, the
        # veth hands them to the host's end from whichever CPU dequeues them,
        # and frames queued to two CPUs' backlogs may pass each other there.
        transmitted = net.packet_socket(site.endpoint_ns, "lan0")
        self.addCleanup(transmitted.close)
        transmitted.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 64 << 20)
        rate, on_lan = self.flood(site, frames, FLOOD_DATAGRAMS, SLOW_FLOOD_DATAGRAMS, lan=transmitted)
        self.assertGreater(len(on_lan), 500)
        print(f"slow interface: {SLOW_FLOOD_DATAGRAMS} datagrams at {rate:.0f}/s, "
              f"{len(on_lan)} seen on the LAN", file=sys.stderr)
        self.topo.run(site.endpoint_ns, "tc", "qdisc", "del", "dev", "lan0", "root")

        self.assert_both_ways(site, 1 << 30)
        self.stop_endpoint(site)

    def test_stop_and_continue(self):
        """SIGSTOP and SIGCONT interrupt the waits; both paths go on, and what
        arrived while the process was stopped is forwarded after it."""
        site = self.site()
        pid = site.endpoint.pid
        for cycle in range(3):
            with self.subTest(cycle=cycle):
                os.kill(pid, signal.SIGSTOP)
                self.assertTrue(netns.wait_until(lambda: net.scheduler_state(pid) == "T"), "never stopped")
                held_out = net.test_frame(80, 100 + cycle)
                held_in = net.test_frame(70, 200 + cycle)
                site.lan.send(held_out)
                site.peer.send(held_in)
                self.assertEqual(net.recv_until(site.peer, frame_datagram, timeout=0.5), None,
                                 "forwarded while stopped")
                os.kill(pid, signal.SIGCONT)
                self.assertEqual(net.recv_until(site.peer, frame_datagram), held_out)
                self.assertEqual(net.recv_wire_frame(site.lan, lambda d: d == held_in), held_in)
                self.assert_both_ways(site, 300 + 10 * cycle)
        self.assertTrue(site.endpoint.alive(), site.endpoint.output)
        self.stop_endpoint(site)

    def test_interface_down_and_up(self):
        """The interface set down and up again: the peer is told, and both
        paths work again afterwards."""
        site = self.site()
        self.assert_both_ways(site, 1)
        for cycle in range(2):
            with self.subTest(cycle=cycle):
                netns.sh("ip", "-n", site.endpoint_ns, "link", "set", "lan0", "down")
                self.assertIsNotNone(net.recv_until(site.peer, lambda d: d == b"\x00", timeout=5),
                                     "no down status")
                # A datagram for a down interface is counted and lost.
                site.peer.send(net.test_frame(60, 50 + cycle))
                netns.sh("ip", "-n", site.endpoint_ns, "link", "set", "lan0", "up")
                self.assertIsNotNone(net.recv_until(site.peer, lambda d: d == b"\x01", timeout=5),
                                     "no up status")
                self.assert_both_ways(site, 60 + 10 * cycle)
        self.assertTrue(site.endpoint.alive(), site.endpoint.output)
        self.assertNotIn("exited", site.endpoint.output)
        self.stop_endpoint(site)


if __name__ == "__main__":
    net.run_tests()
