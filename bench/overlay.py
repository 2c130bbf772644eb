#!/usr/bin/python3
"""A host's own overlay and bulk UDP through Orvelin, binaries side by side:
per run, on a fresh path at stock offloads (WAN MTU 1600, one worker per
two cores, the default, unless --orvelin-env says otherwise), plain TCP from host A to host B and TCP over
a VXLAN overlay of the two hosts' own, in turn (loads.measure_overlay), and
bulk UDP of 1400-byte datagrams at the highest rate that loses nothing
(loads.measure_udp_bulk); with --six, Orvelin's tunnel runs over IPv6.

Each repeat runs every binary (--orvelin, and --compare) one after another,
the order turned round each repeat, so that they share the machine's load;
compare them within one run only.

Usage: bench/overlay.py --orvelin BINARY [--compare OTHER ...] [--seconds 4]
       [--repeats 3] [--six] [--orvelin-env ORVELIN_WORKERS=2]
(run by hand as root; bench/run.sh builds build/bench/orvelin.)
"""
import argparse
import os

import loads
import report
import tunnels


def measure(binary, opts, folder):
    """One run of binary on a fresh path: {figure: value}."""
    run_opts = argparse.Namespace(**{**vars(opts), "orvelin": binary})
    kind = tunnels.Orvelin6Tunnel if opts.six else tunnels.OrvelinTunnel
    with tunnels.on_path(kind, run_opts, f"ov{os.getpid() % 100000}-", folder) as (path, tunnel):
        tunnel.start()
        tunnels.wait_reachable(path, tunnel)
        overlay = loads.measure_overlay(path, tunnel, opts.seconds)
        udp = loads.measure_udp_bulk(path, tunnel, opts.seconds)
        if not tunnel.alive():
            raise RuntimeError(f"{binary} ended during the run")
    return {"plain TCP Gbit/s": overlay["plain"], "overlay TCP Gbit/s": overlay["overlay"],
            "overlay / plain": overlay["ratio"] or 0.0, "bulk UDP Gbit/s": udp / 1e9}


def main():
    ap = tunnels.arguments(__doc__)
    ap.add_argument("--compare", action="append", default=[], metavar="BINARY",
                    help="another binary to measure in the same repeats (may be given more than once)")
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--six", action="store_true", help="the tunnel over IPv6")
    opts = ap.parse_args()
    binaries = [opts.orvelin, *opts.compare]
    results = {b: [] for b in binaries}
    with tunnels.run_folder() as folder:
        for rep in range(opts.repeats):
            for binary in binaries if rep % 2 == 0 else binaries[::-1]:
                figures = measure(binary, opts, folder)
                results[binary].append(figures)
                tunnels.log(f"repeat {rep + 1} {binary}: " + ", ".join(f"{k} {v:.3g}" for k, v in figures.items()))
    env = " ".join(f"{k}={v}" for k, v in opts.orvelin_env.items()) or "no variables"
    print(f"a host's VXLAN overlay and bulk UDP, tunnel over IPv{6 if opts.six else 4}; {env}; "
          f"{opts.repeats} repeats x {opts.seconds:g} s, {os.cpu_count()} cores, "
          f"load {os.getloadavg()[0]:.1f}; medians (min-max)")
    for index, binary in enumerate(binaries):
        print(f"  [{index}] {binary}")
    report.print_side_by_side(results, binaries, 24)


if __name__ == "__main__":
    main()
