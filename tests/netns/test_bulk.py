"""Bulk traffic through two sites at stock offloads: trains both ways.

    [host_a] eth0 == lan0 [end_a] wan0 == wan0 [end_b] lan0 == eth0 [host_b]

Datagrams that arrive back to back at an endpoint are taken from the tunnel
as UDP GRO trains and put onto the interface together; these tests check
that nothing in a train is reordered, lost or mixed with its neighbours when
the frames differ in size, and that the once-a-second link-status datagram
keeps its pace while a TCP stream fills the tunnel.
"""
import json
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
WAN_MTU = 1600
FLOOD_FRAMES = 4000
# Runs of full frames (which UDP GRO merges into trains) broken by shorter
# ones (which end a train) and by minimal ones.
SIZES = (60, 1514, 1514, 1514, 1514, 200, 1514, 1514, 1000, 1514, 64, 1514, 1513, 1514)
LOAD_SECONDS = 4
SO_RCVBUFFORCE = 33


def marker_of(frame):
    return struct.unpack("!I", frame[14:18])[0]


class Bulk(netns.SharedTopology):
    @classmethod
    def build(cls):
        cls.sites = net.TwoSites(cls.topo, BINARY, wan_mtu=WAN_MTU)

    @classmethod
    def finish(cls):
        codes = cls.sites.stop()
        assert codes == (1, 1), f"exit statuses {codes}"

    def test_mixed_sizes_arrive_in_order_and_whole(self):
        s = self.sites
        sent = [net.test_frame(SIZES[i % len(SIZES)], i) for i in range(FLOOD_FRAMES)]
        capture = net.packet_socket(s.host_b, "eth0")
        inject = net.packet_socket(s.host_a, "eth0")
        with capture, inject:
            capture.setsockopt(socket.SOL_SOCKET, SO_RCVBUFFORCE, 64 << 20)
            # Bursts of 50 back to back, which the endpoint's socket buffer
            # holds at the kernel's default size.
            for start in range(0, len(sent), 50):
                for frame in sent[start:start + 50]:
                    inject.send(frame)
                time.sleep(0.002)
            got = net.recv_all(capture, quiet=1.0, keep=net.is_test_frame, total=30.0)
        markers = [marker_of(frame) for frame in got]
        self.assertEqual(markers, sorted(set(markers)), "frames reordered or repeated")
        for frame in got:
            self.assertEqual(frame, sent[marker_of(frame)], f"frame {marker_of(frame)} changed")
        self.assertGreater(len(got), 0.9 * FLOOD_FRAMES, "most frames lost")
        print(f"  {len(got)} of {FLOOD_FRAMES} frames arrived", flush=True)

    def test_link_status_keeps_its_pace_under_load(self):
        s = self.sites
        # A's status datagrams as they reach B's WAN interface: UDP from
        # A's port to B's with one byte of payload. tcpdump filters in the
        # kernel, so the stream around them cannot crowd them out.
        watch = self.topo.start(s.end_b, "tcpdump", "-i", "wan0", "-n", "-tt", "-l", "-Q", "in",
                                f"udp and src port {s.PORT_A} and dst port {s.PORT_B} and udp[4:2] = 9")
        server = self.topo.start(s.host_b, "iperf3", "-s", "-1", "-B", s.HOST_B)
        time.sleep(0.5)
        done = self.topo.run(s.host_a, "iperf3", "-c", s.HOST_B, "-t", str(LOAD_SECONDS), "-J", check=False)
        server.wait(10)
        time.sleep(0.2)
        watch.send_signal(signal.SIGINT)
        lines = watch.communicate(timeout=10)[0].decode().splitlines()
        # The filter lets status datagrams through only; each is one line.
        status_times = [float(line.split()[0]) for line in lines if " IP " in line]
        result = json.loads(done.stdout)
        rate = result["end"]["sum_received"]["bits_per_second"]
        gaps = [b - a for a, b in zip(status_times, status_times[1:])]
        print(f"  {rate / 1e9:.2f} Gbit/s, {len(status_times)} status datagrams, gaps {gaps}", flush=True)
        self.assertGreater(rate, 1e8, "no load")
        self.assertGreaterEqual(len(status_times), LOAD_SECONDS - 1)
        self.assertLess(max(gaps), 1.5, f"status gaps {gaps}")
        self.assertTrue(s.a.alive() and s.b.alive())


if __name__ == "__main__":
    net.run_tests()
