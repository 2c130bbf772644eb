#!/usr/bin/python3
"""Where a lone frame's round trip goes: pings at 20 ms intervals from host A
to host B through each tunnel, captured (kernel timestamps) on all six
interfaces of the path, and the median time of every hop.

Usage: bench/latency.py --orvelin build/bench/orvelin [--pings N] [--tunnels a,b]
(bench/run.sh builds the binary; this script is run by hand.)
"""
import os
import statistics
import sys
import time

import tunnels

POINTS = [("ha", "eth0"), ("ea", "lan0"), ("ea", "wan0"), ("eb", "wan0"), ("eb", "lan0"), ("hb", "eth0")]
# Hops of the request (left to right) and of the reply (right to left).
REQUEST = ["host A -> endpoint A", "endpoint A: LAN in -> WAN out", "WAN A -> B",
           "endpoint B: WAN in -> LAN out", "endpoint B -> host B"]
REPLY = ["host B -> endpoint B", "endpoint B: LAN in -> WAN out", "WAN B -> A",
         "endpoint A: WAN in -> LAN out", "endpoint A -> host A"]


def capture_start(path, ns_key, dev):
    log = os.path.join(path.folder, f"tcpdump-{ns_key}-{dev}.log")
    if os.path.exists(log):
        os.remove(log)
    return path.start(getattr(path, ns_key), "tcpdump", "-i", dev, "-nn", "-tt", "--immediate-mode", "-l", "-p",
                      "greater", 200, log_name=f"tcpdump-{ns_key}-{dev}.log")


def timestamps(path, ns_key, dev):
    with open(os.path.join(path.folder, f"tcpdump-{ns_key}-{dev}.log")) as f:
        return [float(line.split()[0]) for line in f if " IP " in line]


def measure(name, opts, folder):
    with tunnels.on_path(tunnels.TUNNEL_CLASSES[name], opts, f"ol{os.getpid() % 100000}-", folder) as (path, tunnel):
        tunnel.start()
        tunnels.wait_reachable(path, tunnel)
        time.sleep(1.0)
        captures = [capture_start(path, ns, dev) for ns, dev in POINTS]
        time.sleep(1.0)
        out = path.run(path.ha, "ping", "-c", opts.pings, "-i", "0.02", "-s", 200, tunnels.HOST_B_IP,
                       check=False, timeout=opts.pings * 0.1 + 30).stdout
        time.sleep(0.5)
        for c in captures:
            path.stop(c)
        rtts = [float(x.split("time=")[1].split()[0]) for x in out.splitlines() if "time=" in x]
        ts = [timestamps(path, ns, dev) for ns, dev in POINTS]
        rounds = min(len(t) for t in ts) // 2
        if any(len(t) != 2 * rounds for t in ts) or rounds == 0:
            return None, f"uneven captures {[len(t) for t in ts]}"
        hops = {h: [] for h in REQUEST + REPLY + ["host B turnaround", "host A: ping to wire and back"]}
        for r in range(rounds):
            req = [t[2 * r] for t in ts]
            rep = [t[2 * r + 1] for t in ts]
            for i, h in enumerate(REQUEST):
                hops[h].append(req[i + 1] - req[i])
            for i, h in enumerate(REPLY):
                hops[h].append(rep[4 - i] - rep[5 - i])
            hops["host B turnaround"].append(rep[5] - req[5])
            if r < len(rtts):
                hops["host A: ping to wire and back"].append(rtts[r] / 1e3 - (rep[0] - req[0]))
        med = {h: statistics.median(v) * 1e6 for h, v in hops.items() if v}
        med["RTT (ping)"] = statistics.median(rtts) * 1e3
        return med, None


def main():
    ap = tunnels.arguments(__doc__)
    ap.add_argument("--pings", type=int, default=200)
    ap.add_argument("--tunnels", default=",".join(tunnels.TUNNELS))
    opts = ap.parse_args()
    names = opts.tunnels.split(",")
    table = {}
    with tunnels.run_folder() as folder:
        for name in names:
            med, problem = measure(name, opts, folder)
            if problem:
                print(f"{name}: {problem}", file=sys.stderr)
            else:
                table[name] = med
    rows = REQUEST + ["host B turnaround"] + REPLY + ["host A: ping to wire and back", "RTT (ping)"]
    print(f"median µs per hop, {opts.pings} pings at 20 ms intervals, {os.cpu_count()} cores")
    print(f"{'hop':<34}" + "".join(f"{n:>9}" for n in table))
    for row in rows:
        print(f"{row:<34}" + "".join(f"{table[n].get(row, float('nan')):9.1f}" for n in table))


if __name__ == "__main__":
    main()
