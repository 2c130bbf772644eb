#!/usr/bin/python3
"""Many UDP flows between two hosts, from the tunnel to the interface: host B
sends small datagrams of --flows flows at once, all to one port of host A
that nobody reads, and endpoint A puts them onto its LAN: by default from
trafgen on --senders cores, each flow's datagrams in turn, as many hosts'
requests arrive; with --burst N from a sender process per flow, each send
a train of N datagrams (UDP segmentation offload), as bulk UDP sends them.
The flows come from one source port each of one address (--from ports) or
from one address each (--from addresses, host B sending as 198.19.1.20 and
up). A flow table that tells UDP flows apart by their addresses alone
makes the first all one flow of one worker; the second shows the same
binary with the flows spread.

Per run, over --seconds after half a second of warm-up: the datagrams per
second that host B sent and that host A received, endpoint A's CPU per
datagram that host A received and its cores, and how many of A's udp
threads carried them (those with at least a tenth of all the udp threads'
CPU time); over the whole load, the share of the datagrams sent that never
reached host A, and the share that endpoint A dropped because their
worker held its whole share (worker_busy in its status file, where the
binary counts it).

Each repeat runs every binary (--orvelin, and --compare) with every kind of
flows (--from ports,addresses runs both) on a fresh path one after
another, the order turned round each repeat, so that they share the
machine's load; compare them within one run only. The binary runs both
endpoints, or endpoint A alone with --peer, which then runs endpoint B in
every run: a binary that puts the flows on one worker on the way into
the tunnel too may starve endpoint A, and the figures would then be B's.

Usage: bench/udp_flows.py --orvelin BINARY [--compare OTHER ...] [--flows 8]
       [--from ports,addresses] [--size 64] [--senders 2] [--rate PPS]
       [--burst N] [--peer BINARY] [--seconds 3] [--repeats 5]
       [--orvelin-env ORVELIN_WORKERS=8]
(run by hand as root; bench/run.sh builds build/bench/orvelin.)
"""
import argparse
import os
import signal
import socket
import sys
import time

import loads
import report
import tunnels
from tunnels import HOST_A_IP, HOST_B_IP, netns

DPORT = 9000
SPORT = 20000  # the first flow's source port; flow i sends from SPORT + i
FIRST_SOURCE = 20  # --from addresses: flow i sends from 198.19.1.(FIRST_SOURCE + i)


def trafgen_config(path, flows, size, source):
    """UDP datagrams of size payload bytes from host B to host A, the source
    port (source "ports") or the source address's last byte ("addresses")
    counting through flows values, so that the flows take turns; no UDP
    checksum (IPv4 lets it be 0), since trafgen would not redo it for each
    datagram."""
    if source == "ports":
        ipv4 = f"ipv4(sa={HOST_B_IP}, da={HOST_A_IP}, ttl=64)"
        udp = f"udp(sp=dinc({SPORT}, {SPORT + flows - 1}, 1), dp={DPORT}, csum=0)"
    else:
        first = HOST_B_IP.rsplit(".", 1)[0] + f".{FIRST_SOURCE}"
        ipv4 = (f"ipv4(sa={first}, sa[3]=dinc({FIRST_SOURCE}, {FIRST_SOURCE + flows - 1}, 1), da={HOST_A_IP}, "
                f"ttl=64)")
        udp = f"udp(sp={SPORT}, dp={DPORT}, csum=0)"
    return f"{{ eth(da={path.mac_a}, sa={path.mac_b}), {ipv4}, {udp}, fill(0x55, {size}) }}\n"


def start_senders(path, opts, source):
    cfg = os.path.join(path.folder, "udp-flows.cfg")
    with open(cfg, "w") as f:
        f.write(trafgen_config(path, opts.flows, opts.size, source))
    rate = ["--rate", f"{opts.rate}pps"] if opts.rate else []
    return path.start(path.hb, "trafgen", "--dev", "eth0", "--conf", cfg, "--cpus", opts.senders, "--no-sock-mem",
                      "--notouch-irq", "--no-cpu-stats", *rate, log_name="trafgen.log", group=True)


# One flow's sender under --burst: trains of datagrams from one socket, so
# many a second (0: as fast as it can), until its time is up (argv: source
# address, source port, destination address, destination port, payload
# bytes, datagrams per train, trains per second, seconds).
TRAIN_SENDER = """
import socket, sys, time
source, sport, target, dport, size, burst, pace, seconds = sys.argv[1:]
sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
sock.bind((source, int(sport)))
sock.setsockopt(socket.SOL_UDP, 103, int(size))  # UDP_SEGMENT
train = bytes(int(size) * int(burst))
gap = 1 / float(pace) if float(pace) > 0 else 0
due = time.monotonic()
end = due + float(seconds)
while due < end:
    try:
        sock.sendto(train, (target, int(dport)))
    except OSError:  # ENOBUFS: the queue is full for a moment
        pass
    due = max(due + gap, time.monotonic() - 0.01) if gap else time.monotonic()
    wait = due - time.monotonic()
    if wait > 0:
        time.sleep(wait)
"""


def source_of(flow, source):
    """(address, port) that a flow sends from."""
    if source == "ports":
        return HOST_B_IP, SPORT + flow
    return HOST_B_IP.rsplit(".", 1)[0] + f".{FIRST_SOURCE + flow}", SPORT


def start_train_senders(path, opts, source, seconds):
    """A sender process per flow on host B, each for seconds at most, at its
    share of --rate."""
    if source == "addresses":
        for flow in range(opts.flows):
            path.run(path.hb, "ip", "addr", "add", f"{source_of(flow, source)[0]}/24", "dev", "eth0")
    return [path.start(path.hb, sys.executable, "-c", TRAIN_SENDER, *source_of(flow, source), HOST_A_IP, DPORT,
                       opts.size, opts.burst, opts.rate / opts.flows / opts.burst, seconds,
                       log_name=f"sender-{flow}.log")
            for flow in range(opts.flows)]


class ReportingOrvelin(tunnels.OrvelinTunnel):
    """Orvelin whose endpoint A writes its status file into the run's
    folder, and whose endpoint B runs --peer where it is given."""

    def status_file(self):
        return os.path.join(self.path.folder, "status-a.prom")

    def endpoint(self, side, wrap=()):
        own = self.opts
        if side == "a":
            env = {**own.orvelin_env, "ORVELIN_STATUS_FILE": self.status_file()}
            self.opts = argparse.Namespace(**{**vars(own), "orvelin_env": env})
        elif own.peer:
            self.opts = argparse.Namespace(**{**vars(own), "orvelin": own.peer})
        try:
            return super().endpoint(side, wrap)
        finally:
            self.opts = own


def worker_busy(tunnel):
    """Endpoint A's worker_busy drops so far, as its status file last told
    (0 where the binary counts none)."""
    with open(tunnel.status_file()) as f:
        for line in f:
            if line.startswith("orvelin_dropped_total{") and 'reason="worker_busy"' in line:
                return int(line.split()[-1])
    return 0


def datagrams_sent(path, opts):
    """Datagrams that host B has sent so far: frames out of its eth0 from
    trafgen; its UDP sends times the train's length under --burst (an
    interface counts a train as one packet)."""
    if opts.burst:
        return path.topo.snmp(path.hb, "Udp")["OutDatagrams"] * opts.burst
    return path.counters(path.hb, "eth0")[1]


def udp_thread_seconds(pid):
    """CPU seconds so far of each of pid's udp threads, by name."""
    times = {}
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/comm") as f:
                name = f.read().strip()
            if name.startswith("udp"):
                times[name] = sum(loads.cpu_times(f"/proc/{pid}/task/{task}/stat"))
        except FileNotFoundError:
            continue
    return times


def readings(path, tunnel, opts):
    return {
        "sent": datagrams_sent(path, opts),
        "delivered": path.counters(path.ha, "eth0")[0],
        "busy": worker_busy(tunnel),
        "cpu": loads.cpu_seconds([tunnel.a.pid]),
        "threads": udp_thread_seconds(tunnel.a.pid),
        "time": time.monotonic(),
    }


def measure(binary, source, opts, folder):
    """One run of binary with flows of that source on a fresh path: {figure: value}."""
    run_opts = argparse.Namespace(**{**vars(opts), "orvelin": binary})
    with tunnels.on_path(ReportingOrvelin, run_opts, f"ou{os.getpid() % 100000}-", folder) as (path, tunnel):
        tunnel.start()
        tunnels.wait_reachable(path, tunnel)
        # A socket on host A's port that nobody reads: the datagrams beyond
        # its buffer are dropped there, and none is answered with an ICMP
        # port unreachable.
        with netns.inside(path.ha):
            sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sink.bind((HOST_A_IP, DPORT))
        # The status file is written once a second.
        time.sleep(1.1)
        first = readings(path, tunnel, opts)
        if opts.burst:
            senders = start_train_senders(path, opts, source, opts.seconds + 2)
        else:
            senders = [start_senders(path, opts, source)]
        try:
            time.sleep(0.5)
            if any(sender.poll() is not None for sender in senders):
                tunnels.log_tails(path.folder, 0)
                raise RuntimeError("a sender ended early")
            before = readings(path, tunnel, opts)
            time.sleep(opts.seconds)
            after = readings(path, tunnel, opts)
        finally:
            for sender in senders:
                path.stop(sender, sig=signal.SIGINT)
        time.sleep(1.1)
        last = readings(path, tunnel, opts)
        sink.close()
        if not tunnel.alive():
            raise RuntimeError("an endpoint ended during the load")
    wall = after["time"] - before["time"]
    delivered = after["delivered"] - before["delivered"]
    cpu = after["cpu"] - before["cpu"]
    ran = {name: after["threads"][name] - before["threads"].get(name, 0) for name in after["threads"]}
    udp_total = sum(ran.values())
    # The losses over the whole load, from before the first datagram to
    # after the last, once the status file has told them.
    sent = last["sent"] - first["sent"]
    return {
        "sent (k/s)": (after["sent"] - before["sent"]) / wall / 1e3,
        "delivered to host A (k/s)": delivered / wall / 1e3,
        "endpoint A µs per delivered": cpu * 1e6 / delivered if delivered else float("nan"),
        "endpoint A cores": cpu / wall,
        "A's udp threads that carried": sum(1 for t in ran.values() if udp_total and t >= udp_total / 10),
        # Host A's receive counter has a few frames of its own (ARP) too.
        "lost on the way (% of sent)": max(0.0, 100 * (1 - (last["delivered"] - first["delivered"]) / sent)),
        "of it worker_busy at A (%)": 100 * (last["busy"] - first["busy"]) / sent,
    }


def main():
    ap = tunnels.arguments(__doc__)
    ap.add_argument("--compare", action="append", default=[], metavar="BINARY",
                    help="another binary to measure in the same repeats (may be given more than once)")
    ap.add_argument("--peer", metavar="BINARY",
                    help="endpoint B's binary in every run (else each run's own), so that only A's differs")
    ap.add_argument("--from", dest="sources", default="ports", metavar="ports,addresses",
                    help="what tells the flows apart: their source ports, their source addresses, or both in turn")
    ap.add_argument("--flows", type=int, default=8)
    ap.add_argument("--size", type=int, default=64, help="UDP payload bytes")
    ap.add_argument("--senders", type=int, default=2, help="trafgen's cores")
    ap.add_argument("--rate", type=int, default=0,
                    help="datagrams/s of all the senders together (0: as fast as they can)")
    ap.add_argument("--burst", type=int, default=0,
                    help="datagrams per send of a sender process per flow (0: trafgen, one datagram per frame)")
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--repeats", type=int, default=5)
    opts = ap.parse_args()
    sources = opts.sources.split(",")
    if not set(sources) <= {"ports", "addresses"}:
        ap.error(f"--from: ports, addresses or both, not {opts.sources}")
    variants = [(binary, source) for binary in [opts.orvelin, *opts.compare] for source in sources]
    results = {v: [] for v in variants}
    with tunnels.run_folder() as folder:
        for rep in range(opts.repeats):
            for variant in variants if rep % 2 == 0 else variants[::-1]:
                figures = measure(*variant, opts, folder)
                results[variant].append(figures)
                tunnels.log(f"repeat {rep + 1} {variant[0]} from {variant[1]}: "
                            + ", ".join(f"{k} {v:.3g}" for k, v in figures.items()))
    env = " ".join(f"{k}={v}" for k, v in opts.orvelin_env.items()) or "no variables"
    rate = f"{opts.rate} datagrams/s in all" if opts.rate else "as fast as they can"
    how = f"a sender per flow, trains of {opts.burst}" if opts.burst else f"trafgen on {opts.senders} cores"
    print(f"{opts.flows} UDP flows of {opts.size}-byte datagrams, host B to host A, {how}, {rate}; "
          f"{env}; {opts.repeats} repeats x {opts.seconds:g} s, "
          f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}; medians (min-max)")
    for index, (binary, source) in enumerate(variants):
        print(f"  [{index}] {binary}, flows from {source}")
    if opts.peer:
        print(f"  endpoint B: {opts.peer} in every run")
    report.print_side_by_side(results, variants, 32)


if __name__ == "__main__":
    main()
