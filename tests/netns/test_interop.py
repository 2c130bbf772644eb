"""Interop with a far end of another kind: QEMU's UDP datagram netdev joined
by a hub to a TAP device, with no guest at all. It carries the same wire
format (one raw frame per UDP datagram, nothing else), and survives the
one-byte link-status datagrams, which its TAP device refuses.

    [host] lanp ==veth== lan0 [endpoint] wan0 ==veth== wan0 [peer] qemu: dgram <-hub-> tap0
    198.18.5.1/24            orvelin 198.18.0.1:7001   198.18.0.2:7000          198.18.5.2/24
    lanp.100 198.18.6.1/24                                                      tap0.100 198.18.6.2/24

Pings cross both ways, untagged and over VLAN 100, and tagged frames keep
their tag (TPID and TCI) in both directions. The veth links keep the
kernel's offload settings (tx checksum, TSO and GSO on), as in every
namespace test here that does not change them: the host's TCP reaches the
endpoint as super-frames, which it must cut into single frames, each in its
own datagram, for QEMU's TAP, which takes whole frames only.
"""
import hashlib
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
QEMU = shutil.which("qemu-system-x86_64")

HOST_ADDR = "198.18.5.1"
TAP_ADDR = "198.18.5.2"
HOST_VLAN_ADDR = "198.18.6.1"
TAP_VLAN_ADDR = "198.18.6.2"
VLAN_ID = 100
TCP_BYTES = 8 << 20


def qemu_wan_netdev():
    """The UDP netdev towards orvelin: dgram where this QEMU has it (7.2 on),
    else the older socket netdev in its UDP form."""
    listing = subprocess.run([QEMU, "-netdev", "help"], stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT, text=True).stdout
    peer, endpoint = (net.Site.PEER_ADDR, net.Site.RPORT), (net.Site.ENDPOINT_ADDR, net.Site.LPORT)
    if "dgram" in listing.split():
        return ("dgram,id=wan,local.type=inet,local.host=%s,local.port=%d,"
                "remote.type=inet,remote.host=%s,remote.port=%d" % (peer + endpoint))
    return "socket,id=wan,udp=%s:%d,localaddr=%s:%d" % (endpoint + peer)


def tagged_test_frame_with(marker):
    """Whether a frame, tag restored from aux data, is a tagged test frame
    carrying this marker."""
    def keep(seen):
        return (len(seen) >= 22 and struct.unpack("!H", seen[12:14])[0] in (net.ETH_P_8021Q, net.ETH_P_8021AD)
                and seen[16:18] == struct.pack("!H", net.TEST_ETHERTYPE)
                and seen[18:22] == struct.pack("!I", marker))
    return keep


def expect_within(check, timeout, what):
    if not netns.wait_until(check, timeout, step=0.05):
        raise AssertionError(f"{what} not within {timeout}s")


class QemuPeer(netns.SharedTopology):
    """One topology, one QEMU and one endpoint for every case: each case
    leaves both running, and the class tear-down quits the endpoint and
    checks how it ended."""

    @classmethod
    def setUpClass(cls):
        netns.require_netns()
        if QEMU is None:
            raise unittest.SkipTest("qemu-system-x86_64 is not installed (scripts/deps.sh test installs it)")
        if not os.path.exists("/dev/net/tun"):
            raise unittest.SkipTest("no /dev/net/tun for the peer's TAP device")
        super().setUpClass()

    @classmethod
    def build(cls):
        topo = cls.topo
        cls.site = site = net.Site(topo, BINARY, start=False)
        # QEMU takes the peer's port; the stand-in socket gives it up.
        site.peer.close()
        cls.qemu = topo.start(site.peer_ns, QEMU, "-M", "none", "-nodefaults", "-display", "none",
                              "-netdev", qemu_wan_netdev(),
                              "-netdev", "tap,id=lan,ifname=tap0,script=no,downscript=no",
                              "-netdev", "hubport,id=p0,hubid=0,netdev=wan",
                              "-netdev", "hubport,id=p1,hubid=0,netdev=lan",
                              stdin=subprocess.DEVNULL)
        # The peer's port is bound before orvelin sends anything, so that
        # nothing the tests send is refused and lost.
        expect_within(lambda: cls.qemu.poll() is not None or topo.run(
            site.peer_ns, "ss", "-Hnlu", f"sport = :{site.RPORT}").stdout.strip(),
            10, "QEMU's UDP port")
        expect_within(lambda: cls.qemu.poll() is not None or topo.run(
            site.peer_ns, "ip", "link", "show", "tap0", check=False).returncode == 0,
            10, "QEMU's TAP device")
        if cls.qemu.poll() is not None:
            raise AssertionError(f"QEMU ended: {cls.qemu.stderr.read().decode(errors='replace')}")
        cls.vlan_ok = True
        for ns, ifname, addr, vlan_addr in ((site.host, "lanp", HOST_ADDR, HOST_VLAN_ADDR),
                                            (site.peer_ns, "tap0", TAP_ADDR, TAP_VLAN_ADDR)):
            sub = f"{ifname}.{VLAN_ID}"
            netns.sh("ip", "-n", ns, "addr", "add", f"{addr}/24", "dev", ifname)
            netns.sh("ip", "-n", ns, "link", "set", ifname, "up")
            # VLAN subinterfaces need the kernel's 802.1Q support, which not
            # every kernel has; the raw tagged frames below do without it.
            cls.vlan_ok = cls.vlan_ok and netns.sh(
                "ip", "-n", ns, "link", "add", "link", ifname, "name", sub,
                "type", "vlan", "id", str(VLAN_ID), check=False).returncode == 0
            if cls.vlan_ok:
                netns.sh("ip", "-n", ns, "addr", "add", f"{vlan_addr}/24", "dev", sub)
                netns.sh("ip", "-n", ns, "link", "set", sub, "up")
        cls.tap = net.packet_socket(site.peer_ns, "tap0", auxdata=True)
        cls.lan = net.packet_socket(site.host, "lanp", auxdata=True)
        cls.started = time.monotonic()
        cls.endpoint = site.start()

    @classmethod
    def finish(cls):
        code = cls.endpoint.stop()
        if code != 1:
            raise AssertionError(f"endpoint ended with {code}:\n{cls.endpoint.output}")

    def tearDown(self):
        self.assertIsNone(self.qemu.poll(), "QEMU ended")
        self.assertTrue(self.endpoint.alive(), self.endpoint.output)

    def ping(self, ns, target):
        done = self.topo.run(ns, "ping", "-c", "3", "-i", "0.2", "-W", "2", target, check=False)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        self.assertIn("3 packets transmitted, 3 received", done.stdout)
        print(f"ping {target}: {done.stdout.strip().splitlines()[-1]}")

    def test_ping_both_ways(self):
        for ns, target in ((self.site.host, TAP_ADDR), (self.site.peer_ns, HOST_ADDR)):
            with self.subTest(target=target):
                self.ping(ns, target)

    def test_ping_both_ways_over_vlan(self):
        if not self.vlan_ok:
            self.skipTest("this kernel has no VLAN subinterfaces (802.1Q support)")
        for ns, target in ((self.site.host, TAP_VLAN_ADDR), (self.site.peer_ns, HOST_VLAN_ADDR)):
            with self.subTest(target=target):
                self.ping(ns, target)

    def test_tagged_frames_keep_their_tag(self):
        # (TPID, TCI): priority 5 with VLAN 100; the 802.1ad TPID with
        # priority 1 and VLAN 100. The kernel on each side takes the tag off
        # into aux data; orvelin must put it back on the way to the peer, and
        # the peer's tagged frames must reach the LAN tagged.
        cases = [(0x8100, 0xA064), (0x88A8, 0x2064)]
        marker = 100
        for tpid, tci in cases:
            for name, send_on, capture_on in (("to peer", self.site.lan, self.tap),
                                              ("from peer", self.tap, self.lan)):
                with self.subTest(tpid=hex(tpid), tci=hex(tci), direction=name):
                    marker += 1
                    sent = net.tagged_frame(tpid, tci, 200, marker)
                    send_on.send(sent)
                    got = net.recv_wire_frame(capture_on, tagged_test_frame_with(marker), timeout=3.0)
                    self.assertEqual(got, sent)

    def test_tcp_from_a_segmenting_host(self):
        # The host sends 64 KiB super-frames (TSO on its veth); orvelin cuts
        # them into segments and sends them in trains, which the kernel
        # splits again: QEMU's socket, which does not take UDP GRO trains,
        # gets one frame per datagram, and its TAP only takes whole frames.
        data = os.urandom(TCP_BYTES)
        with netns.inside(self.site.peer_ns):
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind((TAP_ADDR, 5201))
            listener.listen(1)
        with netns.inside(self.site.host):
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        received = hashlib.sha256()
        count = 0
        with listener, client:
            listener.settimeout(30)
            client.settimeout(30)
            client.connect((TAP_ADDR, 5201))
            conn, _ = listener.accept()
            with conn:
                conn.settimeout(30)
                sender = threading.Thread(target=lambda: (client.sendall(data), client.shutdown(socket.SHUT_WR)))
                sender.start()
                while chunk := conn.recv(1 << 16):
                    received.update(chunk)
                    count += len(chunk)
                sender.join(30)
        self.assertEqual(count, len(data))
        self.assertEqual(received.hexdigest(), hashlib.sha256(data).hexdigest())

    def test_peer_survives_status_datagrams(self):
        # Orvelin sends its one-byte link status each second; QEMU's TAP
        # refuses such frames, and QEMU carries on.
        time.sleep(max(0.0, self.started + 2.5 - time.monotonic()))
        self.assertIsNone(self.qemu.poll(), "QEMU ended")
        self.assertTrue(self.endpoint.alive(), self.endpoint.output)
        self.ping(self.site.host, TAP_ADDR)
        rx, _, tx, _ = self.endpoint.counters()
        self.assertGreater(rx, 0)
        self.assertGreater(tx, 0)


if __name__ == "__main__":
    net.run_tests()
