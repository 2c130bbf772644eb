#!/usr/bin/python3
"""Layer-2 tunnel benchmark: Orvelin beside kernel VXLAN, socat with a TAP
device, tinc 1.0 in switch mode and OpenVPN in tap mode.

Topology, one fresh set of network namespaces per tunnel and repeat:

    host A (eth0) -- (lan0) endpoint A (wan0) -- WAN -- (wan0) endpoint B (lan0) -- (eth0) host B

Hosts 198.19.1.1 and 198.19.1.2 share one layer-2 segment through the
tunnel; the endpoints' WAN addresses are 198.18.0.1 and 198.18.0.2, and the
tunnel's datagrams travel on the WAN link only. IPv6 is off in every
namespace; WAN MTU 1600 (and 1500 as a second, smaller case).

Every tunnel runs in each of three offload configurations of the hosts' and
the endpoints' LAN interfaces:
  stock  the veths as the kernel creates them (TSO, GSO, tx checksum on, GRO off);
  gro    stock, plus GRO on at the endpoints' LAN interfaces (TCP only);
  off    TSO, GSO, GRO and tx checksum offload off on all four.

Run through bench/run.sh, which builds the Release binary first.
"""
import argparse
import csv
import datetime
import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import secrets
import tempfile
import time

CLK_TCK = os.sysconf("SC_CLK_TCK")
TUNNELS = ["orvelin", "vxlan", "socat", "tinc", "openvpn"]
PEERS = ["socat", "tinc", "openvpn"]  # the user-space tunnels a user would pick instead
USERSPACE = ["orvelin"] + PEERS
HOST_A_IP, HOST_B_IP = "198.19.1.1", "198.19.1.2"
WAN_A_IP, WAN_B_IP = "198.18.0.1", "198.18.0.2"
PROBE_FRAME = 242  # a ping of 200 payload bytes: 14 + 20 + 8 + 200
EXPERIMENTAL_ETHERTYPE = 0x88B5  # a host drops these silently, so no replies flow back
STALL_GBPS = 0.01  # a TCP run below 10 Mbit/s carried (almost) nothing
RUN_TAG = secrets.token_hex(2)  # namespaces are ob<pid>-<tag>...: unique per run

# Offload configurations of the hosts' and endpoints' LAN interfaces, in table order.
CONFIGS = {
    "stock": "stock offloads",
    "gro": "stock offloads + GRO on at the endpoints' LAN",
    "off": "offloads off",
}
FEATURES = {  # ethtool -k name: short name
    "tcp-segmentation-offload": "tso",
    "generic-segmentation-offload": "gso",
    "tx-checksumming": "tx-csum",
    "generic-receive-offload": "gro",
}


def log(text):
    print(text, file=sys.stderr, flush=True)


# ---------------------------------------------------------------- resources

class Resources:
    """Everything the run starts or makes, ended and removed by cleanup()."""

    def __init__(self):
        self.procs = []
        self.namespaces = []
        self.tmp = tempfile.mkdtemp(prefix="orvelin-bench-")

    def start(self, ns, cmd, stdin=subprocess.DEVNULL, log_name=None, group=False):
        """Starts cmd in namespace ns; with group, in a process group of its own
        whose members stop() ends as well (trafgen leaves a forked sender behind)."""
        out = open(os.path.join(self.tmp, log_name), "ab") if log_name else subprocess.DEVNULL
        proc = subprocess.Popen(["ip", "netns", "exec", ns, *map(str, cmd)], stdin=stdin,
                                stdout=out, stderr=subprocess.STDOUT if log_name else subprocess.DEVNULL,
                                start_new_session=group)
        proc.group = group
        if log_name:
            out.close()
        self.procs.append(proc)
        return proc

    def stop(self, proc, sig=signal.SIGTERM, grace=5.0):
        """Ends one process that this run started, by its pid."""
        if proc.poll() is None:
            try:
                if proc.group:
                    os.killpg(proc.pid, sig)
                else:
                    proc.send_signal(sig)
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc.group:
            deadline = time.monotonic() + grace
            while time.monotonic() < deadline:
                try:
                    os.killpg(proc.pid, sig if time.monotonic() < deadline - 1 else signal.SIGKILL)
                except ProcessLookupError:
                    break
                time.sleep(0.05)
            else:
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
        if proc in self.procs:
            self.procs.remove(proc)

    def stop_all(self):
        for proc in list(self.procs):
            self.stop(proc, grace=3.0)

    def remove_namespaces(self):
        for ns in list(self.namespaces):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
            self.namespaces.remove(ns)

    def cleanup(self):
        self.stop_all()
        self.remove_namespaces()
        shutil.rmtree(self.tmp, ignore_errors=True)


R = None


def log_tails(since, lines=6):
    """The last lines of every log that the run's processes wrote to since a
    time: the logs go with the run's temporary folder, so a failure shows them."""
    for folder, _, files in os.walk(R.tmp):
        for name in sorted(files):
            path = os.path.join(folder, name)
            if (name.endswith(".log") or name == "log") and os.path.getmtime(path) >= since:
                with open(path, errors="replace") as f:
                    tail = f.read().splitlines()[-lines:]
                if tail:
                    log(f"  --- {os.path.relpath(path, R.tmp)}:\n    " + "\n    ".join(tail))


def run(cmd, check=True, timeout=60, **kw):
    result = subprocess.run(list(map(str, cmd)), capture_output=True, text=True, timeout=timeout, **kw)
    if check and result.returncode != 0:
        raise RuntimeError(f"{' '.join(map(str, cmd))}: {result.stderr.strip() or result.stdout.strip()}")
    return result


def nsrun(ns, *cmd, check=True, timeout=60):
    return run(["ip", "netns", "exec", ns, *cmd], check=check, timeout=timeout)


# ---------------------------------------------------------------- topology

class Topology:
    def __init__(self, prefix, wan_mtu, config="stock"):
        self.ha, self.ea, self.eb, self.hb = (f"{prefix}{n}" for n in ("ha", "ea", "eb", "hb"))
        self.wan_mtu = wan_mtu
        self.config = config
        for ns in (self.ha, self.ea, self.eb, self.hb):
            run(["ip", "netns", "add", ns])
            R.namespaces.append(ns)
            nsrun(ns, "sysctl", "-q", "-w", "net.ipv6.conf.all.disable_ipv6=1",
                  "net.ipv6.conf.default.disable_ipv6=1")
            run(["ip", "-n", ns, "link", "set", "lo", "up"])
        run(["ip", "-n", self.ha, "link", "add", "eth0", "type", "veth", "peer", "name", "lan0", "netns", self.ea])
        run(["ip", "-n", self.ea, "link", "add", "wan0", "type", "veth", "peer", "name", "wan0", "netns", self.eb])
        run(["ip", "-n", self.hb, "link", "add", "eth0", "type", "veth", "peer", "name", "lan0", "netns", self.eb])
        for ns in (self.ea, self.eb):
            run(["ip", "-n", ns, "link", "set", "wan0", "mtu", wan_mtu])
        run(["ip", "-n", self.ha, "addr", "add", f"{HOST_A_IP}/24", "dev", "eth0"])
        run(["ip", "-n", self.hb, "addr", "add", f"{HOST_B_IP}/24", "dev", "eth0"])
        run(["ip", "-n", self.ea, "addr", "add", f"{WAN_A_IP}/24", "dev", "wan0"])
        run(["ip", "-n", self.eb, "addr", "add", f"{WAN_B_IP}/24", "dev", "wan0"])
        # stock leaves the veths as created; the other configurations change them
        # before any tunnel starts.
        if config == "off":
            for ns, dev in self.lan_interfaces():
                self.offloads(ns, dev, on=False)
        elif config == "gro":
            for ns in (self.ea, self.eb):
                nsrun(ns, "ethtool", "-K", "lan0", "gro", "on")
        elif config != "stock":
            raise ValueError(f"unknown offload configuration {config}")
        for ns, dev in ((self.ha, "eth0"), (self.ea, "lan0"), (self.ea, "wan0"), (self.eb, "wan0"),
                        (self.eb, "lan0"), (self.hb, "eth0")):
            run(["ip", "-n", ns, "link", "set", dev, "up"])
        self.mac_a = self.mac(self.ha, "eth0")
        self.mac_b = self.mac(self.hb, "eth0")

    def lan_interfaces(self):
        return ((self.ha, "eth0"), (self.ea, "lan0"), (self.eb, "lan0"), (self.hb, "eth0"))

    @staticmethod
    def offloads(ns, dev, on):
        state = "on" if on else "off"
        nsrun(ns, "ethtool", "-K", dev, "tx", state, "gro", state, "gso", state, "tso", state)

    def features(self):
        """The offload features that matter here, as ethtool reads them, on each
        LAN interface: {"host A eth0": "tso on, ...", ...}."""
        out = {}
        for (ns, dev), where in zip(self.lan_interfaces(), ("host A eth0", "endpoint A lan0",
                                                             "endpoint B lan0", "host B eth0")):
            state = {}
            for line in nsrun(ns, "ethtool", "-k", dev).stdout.splitlines():
                name, _, value = line.partition(":")
                if name.strip() in FEATURES:
                    state[FEATURES[name.strip()]] = value.split()[0] if value.split() else "?"
            out[where] = ", ".join(f"{k} {state.get(k, '?')}" for k in FEATURES.values())
        return out

    @staticmethod
    def mac(ns, dev):
        return json.loads(run(["ip", "-n", ns, "-j", "link", "show", dev]).stdout)[0]["address"]

    @staticmethod
    def counters(ns, dev, what="packets"):
        info = json.loads(run(["ip", "-n", ns, "-s", "-j", "link", "show", dev]).stdout)[0]["stats64"]
        return info["rx"][what], info["tx"][what]

    def bridge(self, ns, *ports):
        run(["ip", "-n", ns, "link", "add", "br0", "type", "bridge"])
        for port in ports:
            run(["ip", "-n", ns, "link", "set", port, "master", "br0"])
        run(["ip", "-n", ns, "link", "set", "br0", "up"])

    def remove(self):
        for ns in (self.ha, self.ea, self.eb, self.hb):
            if ns in R.namespaces:
                subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
                R.namespaces.remove(ns)


def wait_for_link(ns, dev, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if run(["ip", "-n", ns, "link", "show", dev], check=False).returncode == 0:
            return
        time.sleep(0.05)
    raise RuntimeError(f"{dev} did not appear in {ns}")


def wait_for_udp(ns, address, port, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if nsrun(ns, "ss", "-Hnua", f"src {address}:{port}").stdout.strip():
            return
        time.sleep(0.05)
    raise RuntimeError(f"nothing bound {address}:{port} in {ns}")


# ---------------------------------------------------------------- tunnels

class Tunnel:
    """One tunnel between the endpoints; pids are the processes whose CPU time counts."""
    name = ""

    def __init__(self, topo, opts):
        self.topo = topo
        self.opts = opts
        self.procs = []

    def start(self):
        raise NotImplementedError

    def stop(self):
        for proc in self.procs:
            R.stop(proc)
        self.procs = []

    def pids(self):
        return [p.pid for p in self.procs]

    def alive(self):
        return all(p.poll() is None for p in self.procs)


class OrvelinTunnel(Tunnel):
    name = "orvelin"

    def start(self, wrap_a=()):
        t = self.topo
        binary = self.opts.orvelin
        # B first: A's first link-status datagram must find B's socket bound.
        self.b = R.start(t.eb, [binary, "lan0", 4790, WAN_A_IP, 4790, WAN_B_IP], stdin=subprocess.PIPE,
                         log_name="orvelin-b.log")
        time.sleep(0.2)
        self.a = R.start(t.ea, [*wrap_a, binary, "lan0", 4790, WAN_B_IP, 4790, WAN_A_IP], stdin=subprocess.PIPE,
                         log_name="orvelin-a.log")
        self.procs = [self.a, self.b]

    def stop(self):
        for proc in self.procs:
            if proc.poll() is None:
                try:
                    proc.stdin.write(b"q\n")
                    proc.stdin.flush()
                    proc.wait(timeout=30)
                except (BrokenPipeError, subprocess.TimeoutExpired):
                    pass
        super().stop()


class VxlanTunnel(Tunnel):
    name = "vxlan"

    def start(self):
        t = self.topo
        for ns, local, remote in ((t.ea, WAN_A_IP, WAN_B_IP), (t.eb, WAN_B_IP, WAN_A_IP)):
            run(["ip", "-n", ns, "link", "add", "vx0", "type", "vxlan", "id", 42, "local", local,
                 "remote", remote, "dstport", 4789, "dev", "wan0"])
            t.bridge(ns, "lan0", "vx0")
            run(["ip", "-n", ns, "link", "set", "vx0", "up"])


class SocatTunnel(Tunnel):
    name = "socat"

    def start(self):
        # socat's UDP socket is connected: a datagram that reaches the far
        # endpoint before its socat has bound the port comes back as an ICMP
        # error, and the read that reports it ends socat. So no frame enters a
        # TAP device until both ends have bound.
        t = self.topo
        ends = ((t.eb, WAN_B_IP, WAN_A_IP), (t.ea, WAN_A_IP, WAN_B_IP))
        for ns, local, remote in ends:
            proc = R.start(ns, ["socat", "-b", 65536, "TUN,tun-type=tap,tun-name=tap0,iff-no-pi,iff-up",
                                f"UDP:{remote}:5000,bind={local}:5000"], log_name=f"socat-{ns}.log")
            self.procs.append(proc)
        for ns, local, _ in ends:
            wait_for_link(ns, "tap0")
            wait_for_udp(ns, local, 5000)
        for ns, _, _ in ends:
            t.bridge(ns, "lan0", "tap0")


class TincTunnel(Tunnel):
    name = "tinc"
    keys = None  # generated once per run: {node: (private key path, host file text)}

    @classmethod
    def make_keys(cls):
        cls.keys = {}
        for node, address in (("a", WAN_A_IP), ("b", WAN_B_IP)):
            d = os.path.join(R.tmp, f"tinc-keys-{node}")
            os.makedirs(os.path.join(d, "hosts"))
            with open(os.path.join(d, "tinc.conf"), "w") as f:
                f.write(f"Name = {node}\n")
            host = f"Address = {address}\nPort = 655\nCipher = none\nDigest = none\nPMTUDiscovery = no\n"
            with open(os.path.join(d, "hosts", node), "w") as f:
                f.write(host)
            run(["tincd", "-c", d, "-K2048"], stdin=subprocess.DEVNULL)
            with open(os.path.join(d, "hosts", node)) as f:
                cls.keys[node] = (os.path.join(d, "rsa_key.priv"), f.read())

    def start(self):
        if TincTunnel.keys is None:
            TincTunnel.make_keys()
        t = self.topo
        for ns, node, other, address in ((t.eb, "b", "a", WAN_B_IP), (t.ea, "a", "b", WAN_A_IP)):
            t.bridge(ns, "lan0")
            d = os.path.join(R.tmp, f"tinc-{ns}")
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(os.path.join(d, "hosts"))
            conf = (f"Name = {node}\nMode = switch\nDeviceType = tap\nDevice = /dev/net/tun\n"
                    f"Interface = tap0\nAddressFamily = ipv4\nBindToAddress = {address}\n")
            if node == "a":
                conf += f"ConnectTo = {other}\n"
            with open(os.path.join(d, "tinc.conf"), "w") as f:
                f.write(conf)
            for n in ("a", "b"):
                with open(os.path.join(d, "hosts", n), "w") as f:
                    f.write(TincTunnel.keys[n][1])
            shutil.copy(TincTunnel.keys[node][0], os.path.join(d, "rsa_key.priv"))
            os.chmod(os.path.join(d, "rsa_key.priv"), 0o600)
            up = os.path.join(d, "tinc-up")
            with open(up, "w") as f:
                f.write("#!/bin/sh\nip link set \"$INTERFACE\" up\nip link set \"$INTERFACE\" master br0\n")
            os.chmod(up, 0o755)
            proc = R.start(ns, ["tincd", "-c", d, "-D", f"--pidfile={d}/pid", f"--logfile={d}/log"],
                           log_name=f"tinc-{ns}.log")
            self.procs.append(proc)
            wait_for_link(ns, "tap0")


class OpenvpnTunnel(Tunnel):
    name = "openvpn"

    def start(self):
        t = self.topo
        for ns, local, remote in ((t.eb, WAN_B_IP, WAN_A_IP), (t.ea, WAN_A_IP, WAN_B_IP)):
            proc = R.start(ns, ["openvpn", "--dev", "tap0", "--dev-type", "tap", "--proto", "udp4",
                                "--local", local, "--lport", 1194, "--remote", remote, "--rport", 1194,
                                "--cipher", "none", "--auth", "none", "--verb", 1],
                           log_name=f"openvpn-{ns}.log")
            self.procs.append(proc)
            wait_for_link(ns, "tap0")
            run(["ip", "-n", ns, "link", "set", "tap0", "up"])
            t.bridge(ns, "lan0", "tap0")


TUNNEL_CLASSES = {c.name: c for c in (OrvelinTunnel, VxlanTunnel, SocatTunnel, TincTunnel, OpenvpnTunnel)}


def wait_reachable(topo, tunnel, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not tunnel.alive():
            raise RuntimeError(f"{tunnel.name} ended early")
        if nsrun(topo.ha, "ping", "-c", 1, "-W", 1, HOST_B_IP, check=False).returncode == 0:
            return
    raise RuntimeError(f"{tunnel.name}: host B not reachable from host A")


# ---------------------------------------------------------------- measures

def cpu_seconds(pids):
    total = 0
    for pid in pids:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLK_TCK


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class RssLog:
    """VmRSS samples of the Orvelin endpoints over the whole run."""
    WARM_UP = 1.0  # seconds at the start of a load in which pools are first touched

    def __init__(self):
        self.samples = []  # (load window, seconds into it, endpoint, kib)
        self.window = 0
        self.window_start = time.monotonic()
        self.unsteady = set()  # loads that trickled (a stalled TCP run): no measure of growth

    def next_window(self):
        self.window += 1
        self.window_start = time.monotonic()

    def sample(self, tunnel):
        if tunnel.name != "orvelin":
            return
        for label, proc in (("A", tunnel.a), ("B", tunnel.b)):
            if proc.poll() is None:
                self.samples.append((self.window, time.monotonic() - self.window_start, label, rss_kib(proc.pid)))

    def growth(self, label):
        """The most that one endpoint's RSS grew within one load after its first
        second (KiB). The first load after a start, and the first TCP load with
        its large frames, touch buffer pages for the first time: that is no
        growth under a steady load; nor is a trickle that takes longer to do so."""
        windows = {}
        for window, t, l, kib in self.samples:
            if l == label and t >= self.WARM_UP and window not in self.unsteady:
                windows.setdefault(window, []).append(kib)
        return max((max(k) - k[0] for k in windows.values()), default=0)

    def kib(self, label):
        return [k for _, _, l, k in self.samples if l == label]


RSS = RssLog()


def trafgen_config(size, dst, src):
    mac = lambda m: ", ".join(f"0x{b}" for b in m.split(":"))
    return f"{{ {mac(dst)}, {mac(src)}, c16(0x{EXPERIMENTAL_ETHERTYPE:04x}), fill(0x55, {size - 14}) }}\n"


def sleep_sampling(seconds, tunnel):
    end = time.monotonic() + seconds
    while True:
        RSS.sample(tunnel)
        left = end - time.monotonic()
        if left <= 0:
            return
        time.sleep(min(0.5, left))


def measure_frames(topo, tunnel, size, direction, seconds):
    """Frames/s delivered to the far host while the near one sends as fast as it can,
    and the tunnel processes' CPU time per delivered frame (µs)."""
    if direction == "ab":
        src_ns, src_mac, dst_ns, dst_mac = topo.ha, topo.mac_a, topo.hb, topo.mac_b
    else:
        src_ns, src_mac, dst_ns, dst_mac = topo.hb, topo.mac_b, topo.ha, topo.mac_a
    cfg = os.path.join(R.tmp, f"frame{size}.cfg")
    with open(cfg, "w") as f:
        f.write(trafgen_config(size, dst_mac, src_mac))
    sender = R.start(src_ns, ["trafgen", "--dev", "eth0", "--conf", cfg, "--cpus", 1, "--no-sock-mem",
                              "--notouch-irq", "--no-cpu-stats"], log_name="trafgen.log", group=True)
    try:
        time.sleep(0.5)
        if sender.poll() is not None:
            raise RuntimeError(f"trafgen ended early (log in {R.tmp}/trafgen.log)")
        rx0, _ = topo.counters(dst_ns, "eth0")
        _, tx0 = topo.counters(src_ns, "eth0")
        c0, t0 = cpu_seconds(tunnel.pids()), time.monotonic()
        RSS.next_window()
        sleep_sampling(seconds, tunnel)
        rx1, _ = topo.counters(dst_ns, "eth0")
        c1, t1 = cpu_seconds(tunnel.pids()), time.monotonic()
        _, tx1 = topo.counters(src_ns, "eth0")
    finally:
        R.stop(sender, sig=signal.SIGINT)
    delivered = rx1 - rx0
    fps = delivered / (t1 - t0)
    offered = (tx1 - tx0) / (t1 - t0)
    cpu_us = (c1 - c0) * 1e6 / delivered if tunnel.pids() and delivered > 0 else None
    return fps, offered, cpu_us


def measure_tcp(topo, tunnel, seconds):
    """One iperf3 stream from host A to host B through the tunnel. Returns
    {gbps, bytes, cpu (the tunnel processes' CPU seconds over the run), note}.
    A run that carries next to nothing, or whose iperf3 fails, is a result
    (gbps near 0 and a note), not an error; a transfer whose bytes did not
    cross the WAN link is one, since the figure would not be the tunnel's."""
    server = R.start(topo.hb, ["iperf3", "-s", "-1", "-B", HOST_B_IP, "-p", 5201], log_name="iperf3-server.log")
    out_path = os.path.join(R.tmp, "iperf3-client.json")
    note = ""
    try:
        time.sleep(0.3)
        wan0, _ = topo.counters(topo.eb, "wan0", "bytes")
        c0 = cpu_seconds(tunnel.pids()) if tunnel.pids() else 0
        RSS.next_window()
        with open(out_path, "w") as out:
            client = subprocess.Popen(["ip", "netns", "exec", topo.ha, "iperf3", "-c", HOST_B_IP, "-p", "5201",
                                       "-t", str(max(1, round(seconds))), "-J", "--connect-timeout", "3000"],
                                      stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.DEVNULL)
        client.group = False
        R.procs.append(client)
        deadline = time.monotonic() + seconds + 30
        while client.poll() is None and time.monotonic() < deadline:
            RSS.sample(tunnel)
            time.sleep(0.5)
        if client.poll() is None:
            note = "iperf3 did not finish"
        R.stop(client, sig=signal.SIGINT)
        c1 = cpu_seconds(tunnel.pids()) if tunnel.pids() else 0
        wan1, _ = topo.counters(topo.eb, "wan0", "bytes")
    finally:
        R.stop(server)
    received, bps = 0, 0.0
    try:
        with open(out_path) as f:
            report = json.load(f)
        if report.get("error"):
            note = note or f"iperf3: {report['error']}"
        connected = report.get("start", {}).get("connected") or [{}]
        if connected[0] and (connected[0].get("local_host"), connected[0].get("remote_host")) != (HOST_A_IP,
                                                                                                    HOST_B_IP):
            raise RuntimeError(f"iperf3 ran between {connected[0].get('local_host')} and "
                               f"{connected[0].get('remote_host')}, not host A and host B")
        total = report.get("end", {}).get("sum_received", {})
        received, bps = total.get("bytes", 0), total.get("bits_per_second", 0.0)
    except ValueError:
        note = note or "iperf3 wrote no report"
    if received and wan1 - wan0 < received:
        raise RuntimeError(f"iperf3 received {received} bytes but only {wan1 - wan0} crossed the WAN link")
    if bps / 1e9 < STALL_GBPS:
        RSS.unsteady.add(RSS.window)
        note = note or f"stalled: {received} bytes in {seconds:g} s"
    return dict(gbps=bps / 1e9, bytes=received, cpu=c1 - c0, note=note)


def measure_ping(topo, count):
    result = nsrun(topo.ha, "ping", "-c", count, "-i", "0.01", "-W", 1, HOST_B_IP, check=False,
                   timeout=count * 0.05 + 30)
    rtts = sorted(float(m) for m in re.findall(r"time=([\d.]+) ms", result.stdout))
    if not rtts:
        return None, None
    p99 = rtts[min(len(rtts) - 1, int(round(0.99 * (len(rtts) - 1))))]
    return statistics.median(rtts), p99


CAPTURE_SNIPPET = r"""
import socket, struct, sys, time
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(3))
s.bind((sys.argv[1], 0))
s.settimeout(0.2)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    try:
        data, addr = s.recvfrom(65535)
    except socket.timeout:
        continue
    if addr[2] != socket.PACKET_OUTGOING or len(data) < 42 or data[12:14] != b'\x08\x00' or data[23] != 17:
        continue
    ihl = (data[14] & 15) * 4
    frag = struct.unpack("!H", data[20:22])[0]
    if frag & 0x1fff:
        continue
    print(struct.unpack("!H", data[14 + ihl + 4:14 + ihl + 6])[0] - 8, flush=True)
"""


def measure_overhead(topo):
    """Bytes that the tunnel adds to a frame inside its UDP payload (the outer
    IPv4 and UDP headers, 28 bytes, come on top for every tunnel)."""
    capture = subprocess.Popen(["ip", "netns", "exec", topo.ea, "/usr/bin/python3", "-c", CAPTURE_SNIPPET,
                                "wan0", "2.5"], stdout=subprocess.PIPE, text=True)
    capture.group = False
    R.procs.append(capture)
    time.sleep(0.4)
    nsrun(topo.ha, "ping", "-c", 10, "-i", "0.1", "-s", PROBE_FRAME - 42, HOST_B_IP, check=False)
    out, _ = capture.communicate(timeout=30)
    R.procs.remove(capture)
    sizes = [int(x) for x in out.split() if PROBE_FRAME <= int(x) <= PROBE_FRAME + 200]
    if not sizes:
        return None
    return statistics.mode(sizes) - PROBE_FRAME


# ---------------------------------------------------------------- the run

def plan(config, wan_mtu, name, opts):
    """What one tunnel measures in one configuration and WAN case; None: nothing.
    Flood frames carry no offload state (no partial checksum, no GSO), so the
    1514-byte floods run at stock only; offloads off keeps the 60-byte floods,
    the figures compared with the runs before offloads were handled."""
    if wan_mtu == 1500:
        return dict(frames=[(1514, "ab")], tcp=True) if config == "stock" else None
    if config == "stock":
        return dict(frames=[(60, "ab"), (60, "ba"), (1514, "ab"), (1514, "ba")], tcp=True, ping=True, overhead=True)
    if opts.short and config != "stock":  # one TCP run, Orvelin's
        return dict(tcp=True) if name == "orvelin" else None
    if config == "gro":
        return dict(tcp=True)
    return dict(frames=[(60, "ab"), (60, "ba")], tcp=True, ping=True)


def measure_tunnel(name, config, wan_mtu, todo, opts, rep, results, features):
    prefix = f"ob{os.getpid() % 100000}-{RUN_TAG}{name[:2]}"
    topo = Topology(prefix, wan_mtu, config)
    tunnel = TUNNEL_CLASSES[name](topo, opts)
    case = f"wan{wan_mtu}"
    if config not in features:
        features[config] = topo.features()
        log(f"  {CONFIGS[config]}: " + "; ".join(f"{k}: {v}" for k, v in features[config].items()))

    def put(metric, value):
        results.setdefault((config, case, metric, name), []).append(value)

    try:
        tunnel.start()
        wait_reachable(topo, tunnel)
        time.sleep(0.5)
        S = opts.seconds
        for size, direction in todo.get("frames", []):
            fps, offered, cpu = measure_frames(topo, tunnel, size, direction, S)
            put(f"fps{size}_{direction}", fps)
            put(f"offered{size}_{direction}", offered)
            if cpu is not None:
                put(f"cpu{size}_{direction}", cpu)
            log(f"  {name} {size}B {direction}: {fps / 1e3:.1f} kframes/s delivered of "
                f"{offered / 1e3:.1f} k offered" + (f", {cpu:.2f} µs CPU/frame" if cpu else ""))
        if todo.get("tcp"):
            tcp = measure_tcp(topo, tunnel, S)
            put("tcp", tcp["gbps"])
            gigabits = tcp["bytes"] * 8 / 1e9
            text = f"  {name} TCP: {tcp['gbps']:.4g} Gbit/s"
            if tunnel.pids() and tcp["gbps"] >= STALL_GBPS:
                put("tcp_cpu", tcp["cpu"] / gigabits)
                text += f", {tcp['cpu'] / gigabits:.3g} CPU s per Gbit"
            log(text + (f" ({tcp['note']})" if tcp["note"] else ""))
        if todo.get("ping"):
            med, p99 = measure_ping(topo, opts.pings)
            if med is not None:
                put("rtt_median", med)
                put("rtt_p99", p99)
                log(f"  {name} RTT: median {med:.3f} ms, p99 {p99:.3f} ms")
        if todo.get("overhead") and rep == 0:
            overhead = measure_overhead(topo)
            if overhead is not None:
                put("overhead", overhead)
                log(f"  {name} bytes added per frame: {overhead}")
        if not tunnel.alive():
            raise RuntimeError(f"{name} ended during the run")
    finally:
        tunnel.stop()
        topo.remove()


METRICS = [  # key, label, short label, unit, higher is better
    ("fps60_ab", "60-byte frames/s A->B", "60 B frames/s A->B", "kframes/s", True),
    ("fps60_ba", "60-byte frames/s B->A", "60 B frames/s B->A", "kframes/s", True),
    ("fps1514_ab", "1514-byte frames/s A->B", "1514 B frames/s A->B", "kframes/s", True),
    ("fps1514_ba", "1514-byte frames/s B->A", "1514 B frames/s B->A", "kframes/s", True),
    ("cpu60_ab", "CPU per 60-byte frame A->B", "CPU/frame 60 B A->B", "µs", False),
    ("cpu60_ba", "CPU per 60-byte frame B->A", "CPU/frame 60 B B->A", "µs", False),
    ("cpu1514_ab", "CPU per 1514-byte frame A->B", "CPU/frame 1514 B A->B", "µs", False),
    ("cpu1514_ba", "CPU per 1514-byte frame B->A", "CPU/frame 1514 B B->A", "µs", False),
    ("tcp", "TCP A->B", "TCP A->B", "Gbit/s", True),
    ("tcp_cpu", "CPU per gigabit of TCP (both endpoints' processes)", "CPU per Gbit of TCP", "s", False),
    ("rtt_median", "ping RTT median", "RTT median", "ms", False),
    ("rtt_p99", "ping RTT p99", "RTT p99", "ms", False),
    ("overhead", "bytes added per frame", "bytes added per frame", "B", False),
]
SCALE = {"kframes/s": 1e-3}
CASES = ("wan1600", "wan1500")


def summarise(results, rss):
    """Rows: config, case, metric, tunnel, median, min, max, n, ratios to VXLAN,
    to tinc and to the best user-space peer, and a note (TCP runs that stalled)."""
    rows = []
    for config in CONFIGS:
        for case in CASES:
            for key, label, _, unit, higher in METRICS:
                med = {}
                for name in TUNNELS:
                    values = results.get((config, case, key, name))
                    if values:
                        med[name] = (statistics.median(values), min(values), max(values), len(values))
                if not med:
                    continue
                peers = {n: med[n][0] for n in PEERS if n in med}
                best = (max if higher else min)(peers, key=peers.get) if peers else None
                # A ratio to a reference that carried (next to) nothing, such as a
                # stalled TCP run, or to a byte count, would say nothing.
                floor = max(1e-3 * max(v[0] for v in med.values()), STALL_GBPS if key == "tcp" else 0)
                meaningful = lambda ref: ref is not None and ref > floor and key != "overhead"
                ref = lambda n: med[n][0] if n in med else None
                for name, (m, lo, hi, n) in med.items():
                    note = ""
                    if key == "tcp":
                        stalled = sum(v < STALL_GBPS for v in results[(config, case, key, name)])
                        if stalled:
                            note = "stalled" if stalled == n else f"stalled in {stalled} of {n}"
                    rows.append(dict(
                        config=config, case=case, metric=key, label=label, unit=unit, tunnel=name,
                        median=m, min=lo, max=hi, n=n,
                        ratio_vxlan=m / ref("vxlan") if meaningful(ref("vxlan")) else None,
                        ratio_tinc=m / ref("tinc") if meaningful(ref("tinc")) else None,
                        ratio_best_peer=m / peers[best] if best and meaningful(peers[best]) else None,
                        best_peer=best, note=note))
    for label in ("A", "B"):
        kib = rss.kib(label)
        if kib:
            common = dict(config="all", case="wan1600", tunnel="orvelin", ratio_vxlan=None, ratio_tinc=None,
                          ratio_best_peer=None, best_peer=None, note="")
            rows.append(dict(common, metric=f"rss_{label}", label=f"Orvelin endpoint {label} VmRSS", unit="KiB",
                             median=statistics.median(kib), min=min(kib), max=max(kib), n=len(kib)))
            g = RSS.growth(label)
            rows.append(dict(common, metric=f"rss_growth_{label}", unit="KiB", median=g, min=g, max=g, n=1,
                             label=f"Orvelin endpoint {label} VmRSS growth within one load after its first second"))
    return rows


def fmt(value, unit):
    if value is None:
        return "-"
    value *= SCALE.get(unit, 1)
    return f"{value:.0f}" if abs(value) >= 100 or unit in ("B", "KiB") else f"{value:#.3g}"


def ratio_text(value):
    return f"{value:.2f}x" if value is not None else "-"


def overview(rows, features):
    """One line per figure, one column per tunnel: the medians at a glance."""
    names = [n for n in TUNNELS if any(r["tunnel"] == n for r in rows)]
    lines = []
    stalled = False
    groups = {}
    for r in rows:
        if r["config"] in CONFIGS:
            groups.setdefault((r["config"], r["case"]), {}).setdefault(r["metric"], {})[r["tunnel"]] = r
    head = f"  {'':<32}" + "".join(f"{n:>10}" for n in names) + f"{'orv/tinc':>10}{'orv/vxlan':>10}"
    for (config, case), metrics in groups.items():
        lines.append(f"\n{CONFIGS[config]}, WAN MTU {case[3:]}")
        if config in features:
            lines.append("  (" + "; ".join(f"{k}: {v}" for k, v in features[config].items()) + ")")
        lines.append(head)
        for key, _, label, unit, _ in METRICS:
            if key not in metrics:
                continue
            cells = ""
            for n in names:
                r = metrics[key].get(n)
                mark = "*" if r and r["note"] else ""
                stalled |= bool(mark)
                cells += f"{(fmt(r['median'], r['unit']) if r else '') + mark:>10}"
            o = metrics[key].get("orvelin")
            unit_text = SCALE_LABEL.get(unit, unit)
            lines.append(f"  {label + ' [' + unit_text + ']':<32}{cells}"
                         f"{ratio_text(o['ratio_tinc'] if o else None):>10}"
                         f"{ratio_text(o['ratio_vxlan'] if o else None):>10}")
    if stalled:
        lines.append(f"\n  * TCP stalled (below {STALL_GBPS * 1e3:g} Mbit/s) in at least one run; "
                     "no CPU per gigabit from such a run")
    return lines


SCALE_LABEL = {"kframes/s": "k/s"}


def print_table(rows, out, features, stamp):
    lines = [f"Orvelin tunnel benchmark: {stamp}"]
    lines += overview(rows, features)
    lines.append("\n\nEvery figure: median, min and max over the repeats, ratios of medians")
    by = {}
    for r in rows:
        by.setdefault((r["config"], r["case"], r["metric"]), []).append(r)
    for (config, case, metric), group in by.items():
        first = group[0]
        where = "all loads" if config == "all" else f"{CONFIGS[config]}, WAN MTU {case[3:]}"
        lines.append(f"\n{first['label']} [{first['unit']}] ({where})"
                     + (f", best peer: {first['best_peer']}" if first["best_peer"] else ""))
        lines.append(f"  {'tunnel':<9}{'median':>10}{'min':>10}{'max':>10}{'n':>4}{'/vxlan':>9}{'/tinc':>9}"
                     f"{'/best peer':>12}")
        for r in group:
            lines.append(f"  {r['tunnel']:<9}{fmt(r['median'], r['unit']):>10}{fmt(r['min'], r['unit']):>10}"
                         f"{fmt(r['max'], r['unit']):>10}{r['n']:>4}{ratio_text(r['ratio_vxlan']):>9}"
                         f"{ratio_text(r['ratio_tinc']):>9}{ratio_text(r['ratio_best_peer']):>12}"
                         + (f"  {r['note']}" if r["note"] else ""))
    text = "\n".join(lines)
    print(text)
    with open(os.path.join(out, "benchmark.txt"), "w") as f:
        f.write(text + "\n")


def targets(rows):
    """Met or not met for every target; a figure that was not measured says so.
    Nothing here fails the run."""
    get = {(r["config"], r["case"], r["metric"], r["tunnel"]): r for r in rows}
    lines = ["\nTargets (Orvelin against the others in this run, WAN MTU 1600):"]

    def line(what, value, goal, higher, unit="x", extra=""):
        if value is None:
            lines.append(f"  {what:<44} not measured{extra}")
            return
        met = value >= goal if higher else value <= goal
        lines.append(f"  {what:<44} {value:7.3f}{unit}  target {'>=' if higher else '<='} {goal}{unit}: "
                     f"{'met' if met else 'NOT met'}{extra}")

    def ratio(config, metric, ref):
        o = get.get((config, "wan1600", metric, "orvelin"))
        if not o:
            return None, " (no Orvelin figure)"
        r = get.get((config, "wan1600", metric, ref))
        if not r:
            return None, f" (no {ref} figure)"
        value = o[f"ratio_{ref}"]
        if value is None:
            return None, f" ({ref}'s figure is no reference" + (f": {r['note']})" if r["note"] else ")")
        extra = f" (Orvelin {fmt(o['median'], o['unit'])} {o['unit']}" + (f", {o['note']}" if o["note"] else "") + ")"
        return value, extra

    for config in ("stock", "gro"):
        for ref, goal in (("tinc", 1.5), ("vxlan", 0.5)):
            value, extra = ratio(config, "tcp", ref)
            line(f"[{config}] TCP Orvelin / {ref}", value, goal, True, extra=extra)
    value, extra = ratio("stock", "rtt_median", "tinc")
    line("[stock] ping RTT median Orvelin / tinc", value, 1.0, False, extra=extra)
    for config in ("stock", "gro", "off"):
        o = get.get((config, "wan1600", "tcp_cpu", "orvelin"))
        others = {n: get[(config, "wan1600", "tcp_cpu", n)]["median"] for n in PEERS
                  if (config, "wan1600", "tcp_cpu", n) in get}
        if not o or not others:
            if get.get((config, "wan1600", "tcp", "orvelin")) or others:
                why = "Orvelin's TCP stalled or was not run" if not o else "no peer figure"
                lines.append(f"  {'[' + config + '] CPU per Gbit, Orvelin lowest':<44} not measured ({why})")
            continue
        best = min(others, key=others.get)
        lines.append(f"  {'[' + config + '] CPU per Gbit, Orvelin lowest':<44} {o['median']:7.3f}s  "
                     f"vs {best} {others[best]:.3f}s ({o['median'] / others[best]:.2f}x): "
                     f"{'met' if o['median'] < others[best] else 'NOT met'}")
    for metric, goal, higher in (("fps60_ab", 1.2, True), ("fps60_ba", 1.2, True),
                                 ("cpu60_ab", 0.85, False), ("cpu60_ba", 0.85, False)):
        value, extra = ratio("off", metric, "tinc")
        line(f"[off] {metric} Orvelin / tinc", value, goal, higher, extra=extra)
    for label in ("A", "B"):
        r = get.get(("all", "wan1600", f"rss_{label}", "orvelin"))
        grown = get.get(("all", "wan1600", f"rss_growth_{label}", "orvelin"))
        if r and grown:
            flat = grown["max"] <= 64
            lines.append(f"  rss_{label}: max {r['max'] / 1024:.2f} MiB, min {r['min'] / 1024:.2f} MiB "
                         f"over {r['n']} samples, at most {grown['max']:.0f} KiB growth within a load after its first "
                         "second; "
                         f"target <= 8 MiB flat: {'met' if r['max'] <= 8192 and flat else 'NOT met'}")
    r = get.get(("stock", "wan1600", "overhead", "orvelin"))
    if r:
        lines.append(f"  overhead: {r['median']:.0f} bytes per untagged frame; target 0: "
                     f"{'met' if r['median'] == 0 else 'NOT met'}")
    text = "\n".join(lines)
    print(text)
    return text


def write_csv(rows, out):
    with open(os.path.join(out, "benchmark.csv"), "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=["config", "case", "metric", "tunnel", "unit", "median", "min", "max", "n",
                                          "ratio_vxlan", "ratio_tinc", "ratio_best_peer", "best_peer", "note",
                                          "label"])
        w.writeheader()
        for r in rows:
            # The CSV holds frames/s as measured; only the printed table scales them.
            w.writerow(dict(r, unit="frames/s") if r["unit"] == "kframes/s" else r)


def chart(rows, out, stamp):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = [("wan1600", "fps60_ab", "60 B frames/s A→B (k)"), ("wan1600", "fps60_ba", "60 B frames/s B→A (k)"),
              ("wan1600", "fps1514_ab", "1514 B frames/s A→B (k)"), ("wan1600", "fps1514_ba", "1514 B frames/s B→A (k)"),
              ("wan1600", "cpu60_ab", "CPU µs per 60 B frame A→B"), ("wan1600", "cpu60_ba", "CPU µs per 60 B frame B→A"),
              ("wan1600", "tcp", "TCP A→B (Gbit/s)"), ("wan1600", "tcp_cpu", "CPU s per Gbit of TCP"),
              ("wan1600", "rtt_median", "ping RTT median (ms)"), ("wan1600", "rtt_p99", "ping RTT p99 (ms)"),
              ("wan1500", "fps1514_ab", "WAN MTU 1500: 1514 B frames/s A→B (k)"),
              ("wan1500", "tcp", "WAN MTU 1500: TCP A→B (Gbit/s)")]
    colors = {"stock": "#1f77b4", "gro": "#2ca02c", "off": "#9a9a9a"}
    short = {"stock": "stock", "gro": "stock + GRO at endpoints", "off": "offloads off"}
    names = [n for n in TUNNELS if any(r["tunnel"] == n for r in rows)]
    fig, axes = plt.subplots(3, 4, figsize=(17, 11))
    for ax, (case, metric, title) in zip(axes.flat, panels):
        group = [r for r in rows if r["case"] == case and r["metric"] == metric and r["config"] in CONFIGS]
        configs = [c for c in CONFIGS if any(r["config"] == c for r in group)]
        width = 0.8 / max(1, len(configs))
        for j, config in enumerate(configs):
            for i, name in enumerate(names):
                r = next((r for r in group if r["config"] == config and r["tunnel"] == name), None)
                if not r:
                    continue
                scale = SCALE.get(r["unit"], 1)
                x = i - 0.4 + width * (j + 0.5)
                m = r["median"] * scale
                ax.bar(x, m, width, yerr=[[m - r["min"] * scale], [r["max"] * scale - m]], capsize=2,
                       color=colors[config], label=short[config])
                if name == "orvelin" and (r["ratio_tinc"] is not None or r["note"]):
                    text = r["note"] or f"{r['ratio_tinc']:.2f}×tinc"
                    ax.annotate(text, (x, r["max"] * scale), ha="center", va="bottom", fontsize=6, rotation=90,
                                xytext=(0, 3), textcoords="offset points")
        ax.set_xticks(range(len(names)))
        ax.set_xticklabels(names, fontsize=8, rotation=30)
        for tick in ax.get_xticklabels():
            if tick.get_text() == "orvelin":
                tick.set_fontweight("bold")
        ax.set_title(title, fontsize=10)
        ax.margins(y=0.15)
        if not group:
            ax.text(0.5, 0.5, "not measured in this run", ha="center", va="center", transform=ax.transAxes)
            ax.set_yticks([])
        if configs:
            handles, labels = ax.get_legend_handles_labels()
            seen = {}
            for h, l in zip(handles, labels):
                seen.setdefault(l, h)
            ax.legend(seen.values(), seen.keys(), fontsize=7, loc="upper right")
    fig.suptitle(f"Layer-2 tunnels over veth — {stamp}; bars: median, whiskers: min–max")
    fig.tight_layout()
    fig.savefig(os.path.join(out, "benchmark.png"), dpi=90)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orvelin", required=True, help="the Release binary")
    ap.add_argument("--short", action="store_true",
                    help="CI: one repeat of 2 s per load, stock offloads at WAN MTU 1600, and Orvelin's TCP "
                         "in the other configurations")
    ap.add_argument("--repeats", type=int)
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--tunnels", default=",".join(TUNNELS))
    ap.add_argument("--configs", help=f"offload configurations, of {','.join(CONFIGS)} "
                                      "(default: all)")
    ap.add_argument("--no-wan1500", action="store_true")
    ap.add_argument("--out", required=True)
    opts = ap.parse_args()
    opts.repeats = opts.repeats or (1 if opts.short else 3)
    opts.seconds = opts.seconds or (2.0 if opts.short else 5.0)
    opts.pings = 100 if opts.short else 500
    names = [n for n in opts.tunnels.split(",") if n]
    for n in names:
        if n not in TUNNEL_CLASSES:
            ap.error(f"unknown tunnel {n}")
    configs = [c for c in (opts.configs or ",".join(CONFIGS)).split(",") if c]
    for c in configs:
        if c not in CONFIGS:
            ap.error(f"unknown configuration {c} (one of {', '.join(CONFIGS)})")
    configs = [c for c in CONFIGS if c in configs]
    wans = (1600,) if opts.no_wan1500 or opts.short else (1600, 1500)
    os.makedirs(opts.out, exist_ok=True)

    global R
    R = Resources()

    def on_signal(signum, frame):
        raise SystemExit(128 + signum)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)

    jobs = [(rep, config, wan, name, todo) for rep in range(opts.repeats) for config in configs for wan in wans
            for name in names for todo in [plan(config, wan, name, opts)] if todo]
    started = datetime.datetime.now(datetime.timezone.utc)
    t_start = time.monotonic()
    load0 = os.getloadavg()
    results = {}
    features = {}
    failures = []
    try:
        for i, (rep, config, wan, name, todo) in enumerate(jobs):
            log(f"[{time.monotonic() - t_start:5.0f} s] {i + 1}/{len(jobs)}: repeat {rep + 1}/{opts.repeats}, "
                f"{CONFIGS[config]}, WAN MTU {wan}, {name}")
            job_start = time.time()
            try:
                measure_tunnel(name, config, wan, todo, opts, rep, results, features)
            except (RuntimeError, OSError, subprocess.SubprocessError, ValueError) as e:
                # One tunnel's failure leaves the others' figures standing; the run fails at the end.
                failures.append(f"{name}, {CONFIGS[config]}, WAN MTU {wan}, repeat {rep + 1}: {e}")
                log(f"  FAILED: {e}")
                log_tails(job_start - 1)
    finally:
        R.cleanup()
    load1 = os.getloadavg()
    elapsed = time.monotonic() - t_start
    stamp = (f"{started:%Y-%m-%d %H:%M} UTC, {os.cpu_count()} cores, {opts.repeats} x {opts.seconds:g} s, "
             f"load {load0[0]:.1f}->{load1[0]:.1f}, {elapsed / 60:.1f} min")
    rows = summarise(results, RSS)
    print_table(rows, opts.out, features, stamp)
    text = targets(rows)
    with open(os.path.join(opts.out, "benchmark.txt"), "a") as f:
        f.write(f"{text}\n")
    write_csv(rows, opts.out)
    try:
        chart(rows, opts.out, stamp)
    except ImportError as e:
        log(f"no chart: {e}")
    print(f"\nwritten: {opts.out}/benchmark.csv, benchmark.txt, benchmark.png")
    if failures:
        print("\nFAILED measurements:\n  " + "\n  ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
