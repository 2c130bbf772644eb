"""Orvelin over WireGuard, set up by scripts/wireguard-underlay.sh on two
sites in network namespaces:

    [host A] eth0 ==veth== lan0 [end A] wan0 ==veth== wan0 [end B] lan0 ==veth== eth0 [host B]
    198.18.10.1/24         WireGuard 198.18.100.1 --- 198.18.100.2
                           wan0 198.18.0.1/24          198.18.0.2/24    198.18.10.2/24

The script writes each site's WireGuard configuration, instance file,
unit drop-in and sysctl file into a scratch root; the test applies them in
the endpoint's namespace as the system would: sysctl -p, wg-quick up (which
falls back to the user-space wireguard-go, as this kernel has no WireGuard
module), and the unit's command line expanded from the instance file. The
hosts' MTU is the one that the script prints for the 1500-byte WAN.

TCP crosses; a capture on the WAN holds only WireGuard datagrams, with none
of the frames' bytes in clear; a datagram forged on the WAN with the peer's
WireGuard address as its source is dropped by strict reverse path filtering
(which the script sets) and never reaches the LAN, where with the filter off
it would. ORVELIN_WG_IPERF_SECONDS=N also measures TCP with iperf3 through
the WireGuard tunnel and through a clear-text one (bench/README.md).
"""
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402
import orvelin_service as service  # noqa: E402

BINARY = net.binary_from_argv()
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RECIPE = os.path.join(SOURCE_DIR, "scripts", "wireguard-underlay.sh")
WG_PORT = 51820
TUNNEL_PORT = 7001
WG_ADDR = {"a": "198.18.100.1", "b": "198.18.100.2"}
WAN_ADDR = {"a": "198.18.0.1", "b": "198.18.0.2"}
ETH_P_IP = 0x0800
ETH_P_ARP = 0x0806
WAN_MTU = 1500

# wg-quick runs this in place of wireguard-go: wireguard-go in the
# foreground, started in the background, its process id noted so that the
# test ends it by id; it returns once the interface's control socket is there.
USERSPACE_WRAPPER = """#!/bin/sh
wireguard-go -f "$1" >/dev/null 2>&1 &
echo $! >>"$ORVELIN_WG_PIDS"
i=0
while [ ! -S "/var/run/wireguard/$1.sock" ] && [ $i -lt 200 ]; do sleep 0.05; i=$((i + 1)); done
[ -S "/var/run/wireguard/$1.sock" ]
"""


def recipe(root, **settings):
    done = subprocess.run([RECIPE, "--root", root, *(f"{k}={v}" for k, v in settings.items())],
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if done.returncode != 0:
        raise AssertionError(f"wireguard-underlay.sh failed: {done.stderr}")
    return done.stdout


def ipv4_checksum(header):
    total = sum(struct.unpack(f"!{len(header) // 2}H", header))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


def udp_frame(dst_mac, src_mac, src, dst, sport, dport, payload):
    """An Ethernet frame of an IPv4 UDP datagram (no UDP checksum)."""
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0x1234, 0x4000, 64, socket.IPPROTO_UDP, 0,
                         socket.inet_aton(src), socket.inet_aton(dst))
    header = header[:10] + struct.pack("!H", ipv4_checksum(header)) + header[12:]
    return net.frame(dst_mac, src_mac, ETH_P_IP, header + udp)


def wan_packet(data):
    """(source, destination, more fragments or offset, total length,
    source port, destination port, UDP payload) of an IPv4 UDP frame, or
    the EtherType of anything else."""
    ethertype = struct.unpack("!H", data[12:14])[0]
    if ethertype != ETH_P_IP or data[23] != socket.IPPROTO_UDP:
        return ethertype if ethertype != ETH_P_IP else ("not UDP", data[23])
    ihl = (data[14] & 0x0F) * 4
    total, flags_offset = struct.unpack("!H2xH", data[16:22])
    sport, dport = struct.unpack("!HH", data[14 + ihl:18 + ihl])
    return (socket.inet_ntoa(data[26:30]), socket.inet_ntoa(data[30:34]), bool(flags_offset & 0x3FFF), total,
            sport, dport, data[22 + ihl:14 + total])


def mac_of(topo, namespace, ifname):
    link = json.loads(topo.run(namespace, "ip", "-j", "link", "show", ifname).stdout)
    return net.mac(link[0]["address"])


def capture_socket(namespace, ifname):
    """A packet socket with a large receive buffer, for a capture read afterwards."""
    sock = net.packet_socket(namespace, ifname, timeout=0.5)
    sock.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 64 << 20)
    return sock


def running(pid):
    """Whether a process runs (an ended one that nobody reaped does not)."""
    try:
        return net.scheduler_state(pid) != "Z"
    except FileNotFoundError:
        return False


def reverse_path_drops(topo, namespace):
    lines = topo.run(namespace, "cat", "/proc/net/netstat").stdout.splitlines()
    names, values = [line.split()[1:] for line in lines if line.startswith("TcpExt:")]
    return int(dict(zip(names, values))["IPReversePathFilter"])


class WireGuardSites(net.TwoSites):
    """net.TwoSites with the endpoints' tunnel over WireGuard: each endpoint
    runs the unit's command line of its instance file, whose laddr and raddr
    are the WireGuard addresses."""

    def __init__(self, topo, binary, lan_mtu, argv):
        self.argv = argv  # side: the program's arguments
        super().__init__(topo, binary, lan_mtu=lan_mtu, start=False)

    def start(self):
        quiet = ((self.end_a, WG_ADDR["b"]), (self.end_b, WG_ADDR["a"]))
        for namespace, other in quiet:
            self.topo.run(namespace, "ip", "rule", "add", "ipproto", "icmp", "to", other, "blackhole")
        self.b = net.start_orvelin(self.topo, self.binary_b, self.end_b, *self.argv["b"])
        self.a = net.start_orvelin(self.topo, self.binary_a, self.end_a, *self.argv["a"])
        for namespace, other in quiet:
            self.topo.run(namespace, "ip", "rule", "del", "ipproto", "icmp", "to", other, "blackhole")
        return self.a, self.b


class OverWireGuard(netns.SharedTopology):
    @classmethod
    def build(cls):
        net.need_tools("wg", "wg-quick", "wireguard-go", "sysctl")
        if not os.path.exists("/dev/net/tun"):
            raise unittest.SkipTest("no /dev/net/tun for wireguard-go")
        cls.scratch = tempfile.mkdtemp(prefix="orvelin-wg-")
        cls.pids_file = os.path.join(cls.scratch, "pids")
        try:
            cls.set_up()
        except BaseException:
            cls.end_wireguard()
            raise

    @classmethod
    def set_up(cls):
        topo = cls.topo
        cls.wg = {side: f"wg{topo.prefix[3:]}{side}" for side in "ab"}
        cls.roots = {side: os.path.join(cls.scratch, side) for side in "ab"}
        keys = {}
        for side in "ab":
            os.makedirs(cls.roots[side])
            out = recipe(cls.roots[side], wg=cls.wg[side], address=WG_ADDR[side])
            keys[side] = re.search(r"public key of this site: (\S+)", out)[1]
        host_mtu = None
        for side, other in (("a", "b"), ("b", "a")):
            out = recipe(cls.roots[side], iface="lan0", wg=cls.wg[side], address=WG_ADDR[side],
                         peer=WG_ADDR[other], endpoint=f"{WAN_ADDR[other]}:{WG_PORT}", peer_key=keys[other],
                         listen=WG_PORT, lport=TUNNEL_PORT, rport=TUNNEL_PORT, path_mtu=WAN_MTU)
            host_mtu = int(re.search(r"bridged hosts' MTU: at most (\d+)", out)[1])
        cls.host_mtu = host_mtu
        unit = service.read_unit("orvelin@.service")
        argv = {}
        for side in "ab":
            with open(os.path.join(cls.roots[side], "etc/orvelin/lan0.conf")) as f:
                argv[side] = service.exec_start(unit, "lan0", f.read())[1:]
        cls.sites = WireGuardSites(topo, BINARY, host_mtu, argv)
        wrapper = os.path.join(cls.scratch, "wireguard-go-foreground")
        with open(wrapper, "w") as f:
            f.write(USERSPACE_WRAPPER)
        os.chmod(wrapper, 0o755)
        for side, namespace in (("a", cls.sites.end_a), ("b", cls.sites.end_b)):
            root = cls.roots[side]
            topo.run(namespace, "sysctl", "-q", "-p", os.path.join(root, "etc/sysctl.d/60-orvelin-wireguard.conf"))
            topo.run(namespace, "env", f"WG_QUICK_USERSPACE_IMPLEMENTATION={wrapper}",
                     f"ORVELIN_WG_PIDS={cls.pids_file}", "wg-quick", "up",
                     os.path.join(root, f"etc/wireguard/{cls.wg[side]}.conf"))
        cls.sites.start()

    @classmethod
    def end_wireguard(cls):
        """Ends the wireguard-go processes by their ids, and removes the scratch root."""
        pids = []
        if os.path.exists(cls.pids_file):
            with open(cls.pids_file) as f:
                pids = [int(line) for line in f if line.strip()]
        for pid in pids:
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        netns.wait_until(lambda: not any(running(pid) for pid in pids), timeout=5)
        shutil.rmtree(cls.scratch, True)

    @classmethod
    def finish(cls):
        try:
            if cls.sites.a:
                assert cls.sites.stop() == (1, 1)
        finally:
            cls.end_wireguard()

    def test_recipe_sets_addresses_mtu_and_reverse_path_filter(self):
        for side, namespace in (("a", self.sites.end_a), ("b", self.sites.end_b)):
            with self.subTest(side=side):
                other = "b" if side == "a" else "a"
                self.assertEqual(self.sites.argv[side],
                                 ["lan0", str(TUNNEL_PORT), WG_ADDR[other], str(TUNNEL_PORT), WG_ADDR[side]])
                link = json.loads(self.topo.run(namespace, "ip", "-j", "link", "show", self.wg[side]).stdout)[0]
                # The WireGuard MTU leaves room for its 60 bytes over IPv4 on
                # the path; a full frame of the hosts fills it exactly.
                self.assertEqual(link["mtu"], WAN_MTU - 60)
                self.assertEqual(self.host_mtu + 14 + 28, WAN_MTU - 60)
                route = self.topo.run(namespace, "ip", "route", "get", WG_ADDR[other]).stdout
                self.assertIn(f"dev {self.wg[side]}", route)
                rp = self.topo.run(namespace, "sysctl", "-n", "net.ipv4.conf.all.rp_filter").stdout
                self.assertEqual(rp.strip(), "1")

    def test_tcp_crosses_and_the_wan_carries_only_wireguard(self):
        # A stream of one 64-byte block over and over: any 127 bytes of it
        # hold the block whole, so every full frame of it shows the block.
        block = bytes(range(0x40, 0x80))
        data = block * (4 << 20 >> 6)
        wan = capture_socket(self.sites.end_b, "wan0")
        lan = capture_socket(self.sites.end_a, "lan0")
        try:
            digest, count, _ = self.sites.transfer(data)
            wire = list(net.arrivals(wan, 1.0))
            clear = list(net.arrivals(lan, 1.0))
        finally:
            wan.close()
            lan.close()
        self.assertEqual((digest, count), (hashlib.sha256(data).hexdigest(), len(data)))
        # The control: on the LAN the stream is there in clear.
        self.assertTrue(any(block in frame for frame in clear), "the stream is not in the LAN capture")
        self.assertGreater(len(wire), 1000)
        hosts = [mac_of(self.topo, self.sites.host(side), "eth0") for side in "ab"]
        endpoints = {WAN_ADDR["a"], WAN_ADDR["b"]}
        kinds = {}
        for frame in wire:
            self.assertNotIn(block, frame, "stream bytes in clear on the WAN")
            for address in hosts:
                self.assertNotIn(address, frame, "a host's MAC address in clear on the WAN")
            packet = wan_packet(frame)
            if packet == ETH_P_ARP:  # the WAN link's own
                continue
            self.assertIsInstance(packet, tuple, f"not UDP on the WAN: {packet} {frame[:64].hex()}")
            src, dst, fragment, total, sport, dport, payload = packet
            self.assertEqual(({src, dst}, sport, dport), (endpoints, WG_PORT, WG_PORT))
            self.assertFalse(fragment, "a fragment on the WAN")
            self.assertLessEqual(total, WAN_MTU)
            # A WireGuard message: its type (1 to 4) and three zero bytes.
            self.assertIn(payload[0], (1, 2, 3, 4))
            self.assertEqual(payload[1:4], b"\0\0\0")
            kinds[payload[0]] = kinds.get(payload[0], 0) + 1
        self.assertGreater(kinds.get(4, 0), 1000, kinds)  # transport data

    def test_forged_datagram_with_the_peers_address_never_reaches_the_lan(self):
        """On end B's WAN link, a datagram from B's WireGuard address and
        tunnel port to A's, outside WireGuard. End A's host would take it on
        any interface, since the destination is one of its addresses; strict
        reverse path filtering drops it, as the way back to its source is
        WireGuard's interface, not the WAN."""
        recipe_sysctl = os.path.join(self.roots["a"], "etc/sysctl.d/60-orvelin-wireguard.conf")
        end_a, end_b = self.sites.end_a, self.sites.end_b
        wire = net.packet_socket(end_b, "wan0")
        lan = net.packet_socket(self.sites.host_a, "eth0")
        try:
            to_a, from_b = mac_of(self.topo, end_a, "wan0"), mac_of(self.topo, end_b, "wan0")
            # (net.ipv4.conf.all.rp_filter, the forged frame reaches host A)
            for rp_filter, reaches in ((None, False), (0, True)):
                with self.subTest(rp_filter=rp_filter or "as the recipe sets it"):
                    if rp_filter is not None:
                        self.topo.run(end_a, "sysctl", "-qw", f"net.ipv4.conf.all.rp_filter={rp_filter}")
                    try:
                        drops = reverse_path_drops(self.topo, end_a)
                        inner = net.test_frame(80, 0x5A5A0000 + (rp_filter or 7))
                        wire.send(udp_frame(to_a, from_b, WG_ADDR["b"], WG_ADDR["a"], TUNNEL_PORT, TUNNEL_PORT,
                                            inner))
                        got = net.recv_all(lan, quiet=1.0, keep=lambda d, inner=inner: d == inner)
                        self.assertEqual(got, [inner] if reaches else [])
                        self.assertEqual(reverse_path_drops(self.topo, end_a) - drops, 0 if reaches else 1)
                    finally:
                        self.topo.run(end_a, "sysctl", "-q", "-p", recipe_sysctl)
        finally:
            wire.close()
            lan.close()
        # The tunnel itself still carries.
        self.assertEqual(self.sites.ping().returncode, 0)

    def test_unit_drop_in_orders_the_tunnel_after_wireguard(self):
        net.need_tools("systemd-analyze")
        host_units = "/lib/systemd/system"
        if not os.path.exists(os.path.join(host_units, "wg-quick@.service")):
            self.skipTest("no wg-quick@.service on this machine")
        root = self.roots["a"]
        drop_in = os.path.join(root, "etc/systemd/system/orvelin@lan0.service.d/wireguard.conf")
        unit = service.read_unit(os.path.basename(drop_in), os.path.dirname(drop_in))
        wg_unit = f"wg-quick@{self.wg['a']}.service"
        self.assertEqual((unit[("Unit", "BindsTo")], unit[("Unit", "After")]), ([wg_unit], [wg_unit]))
        # systemd itself reads the unit with the drop-in, in a root of its own.
        unit_dir = os.path.join(root, "lib/systemd/system")
        os.makedirs(unit_dir, exist_ok=True)
        for name in os.listdir(host_units):
            source = os.path.join(host_units, name)
            if os.path.isfile(source) or os.path.islink(source):
                shutil.copy2(source, unit_dir, follow_symlinks=False)
        for name in ("orvelin@.service", "orvelin@.socket"):
            shutil.copy(os.path.join(SOURCE_DIR, "packaging", name), unit_dir)
        os.makedirs(os.path.join(root, "usr/sbin"), exist_ok=True)
        shutil.copy2(BINARY, os.path.join(root, "usr/sbin/orvelin"))
        done = subprocess.run(["systemd-analyze", "verify", f"--root={root}", "--man=no", "orvelin@lan0.service"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        self.assertEqual((done.returncode, done.stdout), (0, ""))

    def test_throughput_against_clear_text(self):
        seconds = os.environ.get("ORVELIN_WG_IPERF_SECONDS")
        if not seconds:
            self.skipTest("ORVELIN_WG_IPERF_SECONDS is not set")
        net.need_tools("iperf3")
        results = {f"over WireGuard, hosts at MTU {self.host_mtu}": iperf(self.topo, self.sites, seconds),
                   "WireGuard alone, endpoint to endpoint": iperf(self.topo, self.sites, seconds, between=(
                       (self.sites.end_a, WG_ADDR["a"]), (self.sites.end_b, WG_ADDR["b"])))}
        for mtu in (self.host_mtu, 1458):
            with netns.Topology() as topo:
                clear = net.TwoSites(topo, BINARY, lan_mtu=mtu)
                results[f"in clear text, hosts at MTU {mtu}"] = iperf(topo, clear, seconds)
                self.assertEqual(clear.stop(), (1, 1))
        for name, bits in results.items():
            print(f"TCP A->B {name}: {bits / 1e9:.2f} Gbit/s", flush=True)


def iperf(topo, sites, seconds, between=None):
    """Received bits/s of one iperf3 TCP stream from host A to host B, or
    between two other (namespace, address) pairs."""
    (client_ns, _), (server_ns, server_addr) = between or ((sites.host_a, sites.HOST_A), (sites.host_b, sites.HOST_B))
    server = topo.start(server_ns, "iperf3", "-s", "-1", "-B", server_addr, stdin=subprocess.DEVNULL)
    time.sleep(0.5)
    done = topo.run(client_ns, "iperf3", "-c", server_addr, "-t", str(seconds), "-J", check=False)
    server.wait(timeout=10)
    if done.returncode != 0:
        raise AssertionError(f"iperf3 failed: {done.stdout[-2000:]}{done.stderr}")
    return json.loads(done.stdout)["end"]["sum_received"]["bits_per_second"]


if __name__ == "__main__":
    net.run_tests()
