"""The path that every benchmark tunnel runs over, and how each tunnel is set
up on it: Orvelin, kernel VXLAN, socat with a TAP device, tinc 1.0 in switch
mode and OpenVPN in tap mode.

    host A (eth0) -- (lan0) endpoint A (wan0) -- WAN -- (wan0) endpoint B (lan0) -- (eth0) host B

Hosts 198.19.1.1 and 198.19.1.2 share one layer-2 segment through the
tunnel; the endpoints' WAN addresses are 198.18.0.1 and 198.18.0.2, and the
tunnel's datagrams travel on the WAN link only. The namespaces, the veths
and the processes come from tests/lib/netns.py's Topology, which turns
IPv6 off in every namespace and removes everything when it closes.
"""
import argparse
import contextlib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
import netns  # noqa: E402

HOST_A_IP, HOST_B_IP = "198.19.1.1", "198.19.1.2"
WAN_A_IP, WAN_B_IP = "198.18.0.1", "198.18.0.2"
WAN_A_IP6, WAN_B_IP6 = "2001:2::1", "2001:2::2"  # the WAN of the tunnels over IPv6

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


def env_pairs(text):
    """--orvelin-env: NAME=VALUE pairs, comma-separated: {NAME: VALUE}."""
    pairs = {}
    for item in (i for i in text.split(",") if i):
        name, eq, value = item.partition("=")
        if not eq or not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", name):
            raise argparse.ArgumentTypeError(f"not NAME=VALUE: {item}")
        pairs[name] = value
    return pairs


class MergeEnv(argparse.Action):
    """--orvelin-env given more than once: the pairs of all, a later value
    of a name over an earlier one."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, {**getattr(namespace, self.dest), **values})


def arguments(doc):
    """The command line parser of a benchmark script, with its --orvelin
    and --orvelin-env."""
    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orvelin", required=True, help="the Release binary")
    ap.add_argument("--orvelin-base", help="an older binary, run as the tunnel orvelin-base beside it")
    ap.add_argument("--orvelin-env", type=env_pairs, action=MergeEnv, default={}, metavar="NAME=VALUE[,...]",
                    help="environment variables for both Orvelin endpoints, on top of this process's own "
                         "(may be given more than once)")
    return ap


@contextlib.contextmanager
def run_folder():
    """A temporary folder for the run's logs, configuration files and keys,
    removed at the end."""
    folder = tempfile.mkdtemp(prefix="orvelin-bench-")
    try:
        yield folder
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def log_tails(folder, since, lines=6):
    """The last lines of every log in the run's folder written to since a
    time: the folder goes at the end of the run, so a failure shows them."""
    for where, _, files in os.walk(folder):
        for name in sorted(files):
            path = os.path.join(where, name)
            if (name.endswith(".log") or name == "log") and os.path.getmtime(path) >= since:
                with open(path, errors="replace") as f:
                    tail = f.read().splitlines()[-lines:]
                if tail:
                    log(f"  --- {os.path.relpath(path, folder)}:\n    " + "\n    ".join(tail))


# ---------------------------------------------------------------- the path

class Path:
    """The four namespaces of one measurement, in topo (a netns
    Topology). The LAN interfaces (the hosts' eth0, the endpoints' lan0) get
    the offloads of config before any tunnel starts; the WAN veths stay as
    created. Logs and files go to folder."""

    def __init__(self, topo, folder, wan_mtu=1600, config="stock"):
        if config not in CONFIGS:
            raise ValueError(f"unknown offload configuration {config}")
        self.topo = topo
        self.folder = folder
        self.wan_mtu = wan_mtu
        self.config = config
        self.ha, self.ea, self.eb, self.hb = (topo.netns(n) for n in ("ha", "ea", "eb", "hb"))
        topo.veth(self.ha, "eth0", self.ea, "lan0", addr1=f"{HOST_A_IP}/24")
        topo.veth(self.ea, "wan0", self.eb, "wan0", addr1=f"{WAN_A_IP}/24", addr2=f"{WAN_B_IP}/24", mtu=wan_mtu)
        for ns, address in ((self.ea, WAN_A_IP6), (self.eb, WAN_B_IP6)):
            topo.enable_ipv6(ns, "wan0")
            netns.sh("ip", "-n", ns, "addr", "add", f"{address}/64", "dev", "wan0", "nodad")
        topo.veth(self.hb, "eth0", self.eb, "lan0", addr1=f"{HOST_B_IP}/24")
        # stock leaves the veths as created.
        if config == "off":
            for ns, dev in self.lan_interfaces():
                self.run(ns, "ethtool", "-K", dev, "tx", "off", "gro", "off", "gso", "off", "tso", "off")
        elif config == "gro":
            for ns in (self.ea, self.eb):
                self.run(ns, "ethtool", "-K", "lan0", "gro", "on")
        self.mac_a = self.mac(self.ha, "eth0")
        self.mac_b = self.mac(self.hb, "eth0")

    def lan_interfaces(self):
        return ((self.ha, "eth0"), (self.ea, "lan0"), (self.eb, "lan0"), (self.hb, "eth0"))

    def run(self, ns, *cmd, check=True, timeout=60):
        return self.topo.run(ns, *cmd, check=check, timeout=timeout)

    def start(self, ns, *cmd, stdin=subprocess.DEVNULL, log_name=None, group=False, env=None):
        """Starts cmd in namespace ns, its output appended to log_name in the
        folder (or dropped); with group, in a process group of its own, which
        stop() ends as a whole (trafgen leaves a forked sender behind); with
        env, with these variables added to this process's environment."""
        out = open(os.path.join(self.folder, log_name), "ab") if log_name else subprocess.DEVNULL
        try:
            return self.topo.start(ns, *cmd, stdin=stdin, stdout=out,
                                   stderr=subprocess.STDOUT if log_name else subprocess.DEVNULL,
                                   start_new_session=group, env={**os.environ, **env} if env else None)
        finally:
            if log_name:
                out.close()

    def stop(self, proc, sig=signal.SIGTERM, grace=5.0):
        """Ends one process that this path started, by its id."""
        self.topo.stop(proc, sig, grace)

    def features(self):
        """The offload features that matter here, as ethtool reads them, on each
        LAN interface: {"host A eth0": "tso on, ...", ...}."""
        out = {}
        for (ns, dev), where in zip(self.lan_interfaces(), ("host A eth0", "endpoint A lan0",
                                                             "endpoint B lan0", "host B eth0")):
            state = {}
            for line in self.run(ns, "ethtool", "-k", dev).stdout.splitlines():
                name, _, value = line.partition(":")
                if name.strip() in FEATURES:
                    state[FEATURES[name.strip()]] = value.split()[0] if value.split() else "?"
            out[where] = ", ".join(f"{k} {state.get(k, '?')}" for k in FEATURES.values())
        return out

    @staticmethod
    def mac(ns, dev):
        return json.loads(netns.sh("ip", "-n", ns, "-j", "link", "show", dev).stdout)[0]["address"]

    @staticmethod
    def counters(ns, dev, what="packets"):
        info = json.loads(netns.sh("ip", "-n", ns, "-s", "-j", "link", "show", dev).stdout)[0]["stats64"]
        return info["rx"][what], info["tx"][what]

    @staticmethod
    def bridge(ns, *ports):
        netns.sh("ip", "-n", ns, "link", "add", "br0", "type", "bridge")
        for port in ports:
            netns.sh("ip", "-n", ns, "link", "set", port, "master", "br0")
        netns.sh("ip", "-n", ns, "link", "set", "br0", "up")

    def wait_for_udp(self, ns, address, port, timeout=10.0, proc=None):
        """Waits until a socket is bound to address and port in ns; fails at
        once when proc, which is to bind it, has ended."""
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            if self.run(ns, "ss", "-Hnua", f"src {address}:{port}").stdout.strip():
                return
            if proc is not None and proc.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"nothing bound {address}:{port} in {ns}")


# ---------------------------------------------------------------- tunnels

class Tunnel:
    """One tunnel between the endpoints; pids are the processes whose CPU time counts."""
    name = ""

    def __init__(self, path, opts):
        self.path = path
        self.opts = opts
        self.procs = []

    def start(self):
        raise NotImplementedError

    def stop(self):
        for proc in self.procs:
            self.path.stop(proc)
        self.procs = []

    def pids(self):
        return [p.pid for p in self.procs]

    def alive(self):
        return all(p.poll() is None for p in self.procs)


class OrvelinTunnel(Tunnel):
    name = "orvelin"

    def binary(self):
        return self.opts.orvelin

    def endpoint(self, side, wrap=()):
        """Starts endpoint "a" or "b" (under the command wrap, if any), with a
        console on its standard input and the variables of --orvelin-env in
        its environment."""
        p = self.path
        ns, local, remote = (p.ea, WAN_A_IP, WAN_B_IP) if side == "a" else (p.eb, WAN_B_IP, WAN_A_IP)
        return p.start(ns, *wrap, self.binary(), "lan0", 4790, remote, 4790, local, stdin=subprocess.PIPE,
                       log_name=f"{self.name}-{side}.log", env=getattr(self.opts, "orvelin_env", None))

    def start(self):
        # B first: A's first link-status datagram must find B's socket bound.
        self.b = self.endpoint("b")
        time.sleep(0.2)
        self.a = self.endpoint("a")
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


class OrvelinBaseTunnel(OrvelinTunnel):
    """An older Orvelin binary (--orvelin-base), to compare within one run."""
    name = "orvelin-base"

    def binary(self):
        if not self.opts.orvelin_base:
            raise RuntimeError("orvelin-base needs --orvelin-base")
        return self.opts.orvelin_base


class Orvelin6Tunnel(OrvelinTunnel):
    """Orvelin over IPv6 on the same WAN."""
    name = "orvelin6"

    def endpoint(self, side, wrap=()):
        p = self.path
        ns, local, remote = (p.ea, WAN_A_IP6, WAN_B_IP6) if side == "a" else (p.eb, WAN_B_IP6, WAN_A_IP6)
        return p.start(ns, *wrap, self.opts.orvelin, "lan0", 4790, remote, 4790, local, stdin=subprocess.PIPE,
                       log_name=f"orvelin6-{side}.log", env=getattr(self.opts, "orvelin_env", None))


class VxlanTunnel(Tunnel):
    name = "vxlan"
    ends = ((WAN_A_IP, WAN_B_IP), (WAN_B_IP, WAN_A_IP))

    def start(self):
        p = self.path
        for ns, (local, remote) in zip((p.ea, p.eb), self.ends):
            netns.sh("ip", "-n", ns, "link", "add", "vx0", "type", "vxlan", "id", 42, "local", local,
                     "remote", remote, "dstport", 4789, "dev", "wan0")
            p.bridge(ns, "lan0", "vx0")
            netns.sh("ip", "-n", ns, "link", "set", "vx0", "up")


class Vxlan6Tunnel(VxlanTunnel):
    """Kernel VXLAN over IPv6 on the same WAN."""
    name = "vxlan6"
    ends = ((WAN_A_IP6, WAN_B_IP6), (WAN_B_IP6, WAN_A_IP6))


class SocatTunnel(Tunnel):
    name = "socat"

    def start(self):
        # socat's UDP socket is connected: a datagram that reaches the far
        # endpoint before its socat has bound the port comes back as an ICMP
        # error, and the read that reports it ends socat. So no frame enters a
        # TAP device until both ends have bound.
        p = self.path
        ends = ((p.eb, WAN_B_IP, WAN_A_IP), (p.ea, WAN_A_IP, WAN_B_IP))
        for ns, local, remote in ends:
            proc = p.start(ns, "socat", "-b", 65536, "TUN,tun-type=tap,tun-name=tap0,iff-no-pi,iff-up",
                           f"UDP:{remote}:5000,bind={local}:5000", log_name=f"socat-{ns}.log")
            self.procs.append(proc)
        for ns, local, _ in ends:
            p.topo.wait_for_link(ns, "tap0")
            p.wait_for_udp(ns, local, 5000)
        for ns, _, _ in ends:
            p.bridge(ns, "lan0", "tap0")


class TincTunnel(Tunnel):
    name = "tinc"
    keys = None  # generated once per run: {node: (private key path, host file text)}

    @classmethod
    def make_keys(cls, folder):
        cls.keys = {}
        for node, address in (("a", WAN_A_IP), ("b", WAN_B_IP)):
            d = os.path.join(folder, f"tinc-keys-{node}")
            os.makedirs(os.path.join(d, "hosts"))
            with open(os.path.join(d, "tinc.conf"), "w") as f:
                f.write(f"Name = {node}\n")
            host = f"Address = {address}\nPort = 655\nCipher = none\nDigest = none\nPMTUDiscovery = no\n"
            with open(os.path.join(d, "hosts", node), "w") as f:
                f.write(host)
            netns.sh("tincd", "-c", d, "-K2048", stdin=subprocess.DEVNULL, timeout=60)
            with open(os.path.join(d, "hosts", node)) as f:
                cls.keys[node] = (os.path.join(d, "rsa_key.priv"), f.read())

    def start(self):
        p = self.path
        if TincTunnel.keys is None:
            TincTunnel.make_keys(p.folder)
        for ns, node, other, address in ((p.eb, "b", "a", WAN_B_IP), (p.ea, "a", "b", WAN_A_IP)):
            p.bridge(ns, "lan0")
            d = os.path.join(p.folder, f"tinc-{ns}")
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
            proc = p.start(ns, "tincd", "-c", d, "-D", f"--pidfile={d}/pid", f"--logfile={d}/log",
                           log_name=f"tinc-{ns}.log")
            self.procs.append(proc)
            p.topo.wait_for_link(ns, "tap0")


class OpenvpnTunnel(Tunnel):
    name = "openvpn"

    def start(self):
        p = self.path
        for ns, local, remote in ((p.eb, WAN_B_IP, WAN_A_IP), (p.ea, WAN_A_IP, WAN_B_IP)):
            proc = p.start(ns, "openvpn", "--dev", "tap0", "--dev-type", "tap", "--proto", "udp4",
                           "--local", local, "--lport", 1194, "--remote", remote, "--rport", 1194,
                           "--cipher", "none", "--auth", "none", "--verb", 1, log_name=f"openvpn-{ns}.log")
            self.procs.append(proc)
            p.topo.wait_for_link(ns, "tap0")
            netns.sh("ip", "-n", ns, "link", "set", "tap0", "up")
            p.bridge(ns, "lan0", "tap0")


TUNNEL_CLASSES = {c.name: c for c in (OrvelinTunnel, VxlanTunnel, SocatTunnel, TincTunnel, OpenvpnTunnel,
                                       Orvelin6Tunnel, Vxlan6Tunnel, OrvelinBaseTunnel)}
TUNNELS = list(TUNNEL_CLASSES)
# The tunnels over IPv6 and the older binary run only when asked for (bench.py --tunnels).
DEFAULT_TUNNELS = [n for n in TUNNELS if not n.endswith("6") and n != "orvelin-base"]
PEERS = ["socat", "tinc", "openvpn"]  # the user-space tunnels a user would pick instead


@contextlib.contextmanager
def on_path(tunnel_class, opts, prefix, folder, wan_mtu=1600, config="stock"):
    """A fresh path, its namespaces' names starting with prefix, and a tunnel
    of tunnel_class on it, not yet started: (path, tunnel). At the end the
    tunnel stops and the path goes, processes and namespaces, also on
    failure or a signal."""
    with netns.Topology(prefix) as topo:
        path = Path(topo, folder, wan_mtu, config)
        tunnel = tunnel_class(path, opts)
        try:
            yield path, tunnel
        finally:
            tunnel.stop()


def wait_reachable(path, tunnel, timeout=30.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if not tunnel.alive():
            raise RuntimeError(f"{tunnel.name} ended early")
        if path.run(path.ha, "ping", "-c", 1, "-W", 1, HOST_B_IP, check=False).returncode == 0:
            return
    raise RuntimeError(f"{tunnel.name}: host B not reachable from host A")
