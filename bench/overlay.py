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

With --host-own-cpu, host A and host B are modelled as machines of their
own: each host's eth0 gets GRO, rx-udp-gro-forwarding (without which a veth
still receives inline from a sender with TSO) and threaded NAPI
(loads.give_hosts_own_cpus), so that a host's receive runs in a kernel
thread of its own rather than inline in the endpoint's send onto its lan0.
--host-own-cpu takes the models to measure, comma-separated, every binary
in each, in the same repeats: shared (the hosts' receive inline, as without
the option), own (the NAPI threads where the scheduler puts them, the
default) and pinned (each host's NAPI thread on a CPU of its own,
--napi-cpus).

Usage: bench/overlay.py --orvelin BINARY [--compare OTHER ...] [--seconds 4]
       [--repeats 3] [--six] [--host-own-cpu [shared,own,pinned]] [--napi-cpus A,B]
       [--orvelin-env ORVELIN_WORKERS=2]
(run by hand as root; bench/run.sh builds build/bench/orvelin.)
"""
import argparse
import os
import time

import loads
import report
import tunnels


HOST_MODELS = ("shared", "own", "pinned")


def host_models(text):
    """--host-own-cpu: models, comma-separated, in the order given, each once."""
    models = list(dict.fromkeys(m.strip() for m in text.split(",") if m.strip()))
    if not models or any(m not in HOST_MODELS for m in models):
        raise argparse.ArgumentTypeError(f"not a list of {', '.join(HOST_MODELS)}: {text}")
    return models


def cpu_pair(text):
    """--napi-cpus: two CPU numbers, host A's and host B's."""
    try:
        cpus = tuple(int(c) for c in text.split(","))
    except ValueError:
        cpus = ()
    if len(cpus) != 2 or not all(0 <= c < os.cpu_count() for c in cpus):
        raise argparse.ArgumentTypeError(f"not two CPUs of 0 to {os.cpu_count() - 1}: {text}")
    return cpus


def column(binary, model, cpus):
    """A column's name: the binary, and how the hosts receive unless inline."""
    return binary + {"shared": "", "own": " (hosts' own NAPI threads)",
                     "pinned": f" (hosts' own NAPI threads on CPUs {cpus[0]} and {cpus[1]})"}[model]


def measure(binary, model, opts, folder):
    """One run of binary on a fresh path, the hosts' receive as model has it:
    {figure: value}."""
    run_opts = argparse.Namespace(**{**vars(opts), "orvelin": binary})
    kind = tunnels.Orvelin6Tunnel if opts.six else tunnels.OrvelinTunnel
    with tunnels.on_path(kind, run_opts, f"ov{os.getpid() % 100000}-", folder) as (path, tunnel):
        napi = set()
        if model != "shared":
            napi = loads.give_hosts_own_cpus(path, opts.napi_cpus if model == "pinned" else None)["B"]
        tunnel.start()
        tunnels.wait_reachable(path, tunnel)
        napi0, t0 = loads.cpu_seconds(napi), time.monotonic()
        overlay = loads.measure_overlay(path, tunnel, opts.seconds)
        napi_cores = (loads.cpu_seconds(napi) - napi0) / (time.monotonic() - t0)
        udp = loads.measure_udp_bulk(path, tunnel, opts.seconds)
        if not tunnel.alive():
            raise RuntimeError(f"{binary} ended during the run")
    # Host B's NAPI thread's share of a core over both TCP runs: 0 where the
    # receive runs inline (and would show the model not in effect).
    return {"plain TCP Gbit/s": overlay["plain"], "overlay TCP Gbit/s": overlay["overlay"],
            "overlay / plain": overlay["ratio"] or 0.0, "bulk UDP Gbit/s": udp / 1e9,
            "B VXLAN rx kB/packet": (overlay["decapsulated"] or 0.0) / 1e3, "B NAPI thread cores": napi_cores}


def parse(argv=None):
    ap = tunnels.arguments(__doc__)
    ap.add_argument("--compare", action="append", default=[], metavar="BINARY",
                    help="another binary to measure in the same repeats (may be given more than once)")
    ap.add_argument("--seconds", type=float, default=4.0)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--six", action="store_true", help="the tunnel over IPv6")
    ap.add_argument("--host-own-cpu", nargs="?", type=host_models, const=["own"], default=["shared"],
                    metavar="MODEL[,MODEL...]",
                    help="model the hosts as machines of their own: GRO, rx-udp-gro-forwarding and threaded NAPI "
                         "on each host's eth0, so that its receive (IP, VXLAN, GRO, TCP) runs in a kernel "
                         "thread of its own, as a separate machine's NIC's NAPI would, not inline in the "
                         "endpoint's send onto lan0; the endpoints stay at stock settings. It does not model a "
                         "machine's own cores and caches (the thread shares this one's with the endpoints), RSS "
                         "over several queues or interrupt moderation. The models to measure, each binary in "
                         "each: shared (inline, as without the option), own (the default: the threads where the "
                         "scheduler puts them), pinned (each on its CPU of --napi-cpus)")
    ap.add_argument("--napi-cpus", type=cpu_pair, default=(os.cpu_count() - 2, os.cpu_count() - 1), metavar="A,B",
                    help="with --host-own-cpu pinned: host A's and host B's NAPI thread's CPU (the last two)")
    return ap.parse_args(argv)


def main():
    opts = parse()
    runs = [(b, model) for b in [opts.orvelin, *opts.compare] for model in opts.host_own_cpu]
    columns = [column(b, model, opts.napi_cpus) for b, model in runs]
    results = {c: [] for c in columns}
    with tunnels.run_folder() as folder:
        for rep in range(opts.repeats):
            for (binary, model), name in (zip(runs, columns) if rep % 2 == 0 else zip(runs[::-1], columns[::-1])):
                figures = measure(binary, model, opts, folder)
                results[name].append(figures)
                tunnels.log(f"repeat {rep + 1} {name}: " + ", ".join(f"{k} {v:.3g}" for k, v in figures.items()))
    env = " ".join(f"{k}={v}" for k, v in opts.orvelin_env.items()) or "no variables"
    print(f"a host's VXLAN overlay and bulk UDP, tunnel over IPv{6 if opts.six else 4}; {env}; "
          f"{opts.repeats} repeats x {opts.seconds:g} s, {os.cpu_count()} cores, "
          f"load {os.getloadavg()[0]:.1f}; medians (min-max)")
    for index, name in enumerate(columns):
        print(f"  [{index}] {name}")
    report.print_side_by_side(results, columns, 24)


if __name__ == "__main__":
    main()
