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

Run through bench/run.sh, which builds the Release binary first. The path
and the tunnels are set up by tunnels.py, the loads put on them and measured
by loads.py, the table, CSV and chart written by report.py; this runs them.
"""
import argparse
import datetime
import os
import signal
import subprocess
import sys
import time
import unittest

import loads
import report
import tunnels
from tunnels import CONFIGS, DEFAULT_TUNNELS, TUNNEL_CLASSES, log, netns


def plan(config, wan_mtu, name, opts):
    """What one tunnel measures in one configuration and WAN case; None: nothing.
    Flood frames carry no offload state (no partial checksum, no GSO), so the
    1514-byte floods run at stock only; offloads off keeps the 60-byte floods,
    the figures compared with the runs before offloads were handled. TCP runs
    with each of opts.streams' stream counts at WAN MTU 1600 at stock and gro
    (stock only with --short), with one stream elsewhere. The isolation of a
    probe from a flood runs at stock, WAN MTU 1600, and so do bulk UDP, for
    Orvelin TCP over the hosts' own overlay beside plain TCP, the pings at
    three spacings with their wake-ups and CPU, and the idle CPU (not with
    --short)."""
    if wan_mtu == 1500:
        return dict(frames=[(1514, "ab")], tcp=[1], ping=True) if config == "stock" else None
    if config == "stock":
        return dict(frames=[(60, "ab"), (60, "ba"), (1514, "ab"), (1514, "ba")], tcp=opts.streams, ping=True,
                    spacings=True, idle=not opts.short, isolation=True, overhead=True,
                    overlay=name.startswith("orvelin"), udp_bulk=True)
    if opts.short and config != "stock":  # one TCP run, Orvelin's
        return dict(tcp=[1]) if name in ("orvelin", "orvelin-base") else None
    if config == "gro":
        return dict(tcp=opts.streams)
    return dict(frames=[(60, "ab"), (60, "ba")], tcp=[1], ping=True)


def stream_counts(text):
    """--streams: a comma-separated list of stream counts, each 1 to 64."""
    try:
        counts = sorted({int(n) for n in text.split(",") if n.strip()})
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a list of numbers: {text}")
    if not counts or not all(1 <= n <= 64 for n in counts):
        raise argparse.ArgumentTypeError(f"stream counts are 1 to 64: {text}")
    return counts


def measure_tunnel(name, config, wan_mtu, todo, opts, rep, folder, results, features):
    """One tunnel in one configuration and WAN case, on a path of its own:
    its figures go to results, the configuration's offloads to features."""
    # bench/run.sh looks for namespaces named ob<this pid>-... when this
    # process has died without removing them.
    prefix = f"ob{os.getpid() % 100000}-"
    case = f"wan{wan_mtu}"

    def put(metric, value):
        results.setdefault((config, case, metric, name), []).append(value)

    with tunnels.on_path(TUNNEL_CLASSES[name], opts, prefix, folder, wan_mtu, config) as (path, tunnel):
        if config not in features:
            features[config] = path.features()
            log(f"  {CONFIGS[config]}: " + "; ".join(f"{k}: {v}" for k, v in features[config].items()))
        tunnel.start()
        tunnels.wait_reachable(path, tunnel)
        time.sleep(0.5)
        loads.run_loads(path, tunnel, todo, opts.seconds, opts.pings, rep == 0, put)
        if not tunnel.alive():
            raise RuntimeError(f"{name} ended during the run")


def main():
    ap = tunnels.arguments(__doc__)
    ap.add_argument("--short", action="store_true",
                    help="CI: one repeat of 2 s per load, stock offloads at WAN MTU 1600, and Orvelin's TCP "
                         "in the other configurations")
    ap.add_argument("--repeats", type=int)
    ap.add_argument("--seconds", type=float)
    ap.add_argument("--tunnels", default=",".join(DEFAULT_TUNNELS),
                    help="of " + ",".join(TUNNEL_CLASSES) + " (orvelin6, vxlan6: over IPv6 on the same WAN)")
    ap.add_argument("--configs", help=f"offload configurations, of {','.join(CONFIGS)} "
                                      "(default: all)")
    ap.add_argument("--no-wan1500", action="store_true")
    ap.add_argument("--streams", type=stream_counts,
                    help="TCP stream counts at stock and gro, comma-separated (default 1,4,8; 1,8 with --short); "
                         "one iperf3 client and server per stream")
    ap.add_argument("--out", required=True)
    opts = ap.parse_args()
    opts.repeats = opts.repeats or (1 if opts.short else 3)
    opts.seconds = opts.seconds or (2.0 if opts.short else 5.0)
    opts.pings = 100 if opts.short else 500
    opts.streams = opts.streams or ([1, 8] if opts.short else [1, 4, 8])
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
    try:
        netns.require_netns()
    except unittest.SkipTest as e:
        sys.exit(f"bench.py: cannot run: {e}")

    # Each path's topology ends what it started and removes its namespaces on
    # a signal, and then exits likewise; before the first, this does.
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
    with tunnels.run_folder() as folder:
        for i, (rep, config, wan, name, todo) in enumerate(jobs):
            log(f"[{time.monotonic() - t_start:5.0f} s] {i + 1}/{len(jobs)}: repeat {rep + 1}/{opts.repeats}, "
                f"{CONFIGS[config]}, WAN MTU {wan}, {name}")
            job_start = time.time()
            try:
                measure_tunnel(name, config, wan, todo, opts, rep, folder, results, features)
            except (RuntimeError, OSError, subprocess.SubprocessError, ValueError) as e:
                # One tunnel's failure leaves the others' figures standing; the run fails at the end.
                failures.append(f"{name}, {CONFIGS[config]}, WAN MTU {wan}, repeat {rep + 1}: {e}")
                log(f"  FAILED: {e}")
                tunnels.log_tails(folder, job_start - 1)
    load1 = os.getloadavg()
    elapsed = time.monotonic() - t_start
    stamp = (f"{started:%Y-%m-%d %H:%M} UTC, {os.cpu_count()} cores, {opts.repeats} x {opts.seconds:g} s, "
             f"load {load0[0]:.1f}->{load1[0]:.1f}, {elapsed / 60:.1f} min"
             + "".join(f", Orvelin with {k}={v}" for k, v in opts.orvelin_env.items()))
    rows = report.summarise(results, loads.RSS)
    report.print_table(rows, opts.out, features, stamp)
    text = report.targets(rows)
    with open(os.path.join(opts.out, "benchmark.txt"), "a") as f:
        f.write(f"{text}\n")
    report.write_csv(rows, opts.out)
    try:
        report.chart(rows, opts.out, stamp)
    except ImportError as e:
        log(f"no chart: {e}")
    print(f"\nwritten: {opts.out}/benchmark.csv, benchmark.txt, benchmark.png")
    if failures:
        print("\nFAILED measurements:\n  " + "\n  ".join(failures))
        sys.exit(1)


if __name__ == "__main__":
    main()
