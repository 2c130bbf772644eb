#!/usr/bin/python3
"""The kernel's floor for CPU per gigabit of TCP: orvelin-floor (bench/floor.cpp,
built beside orvelin) makes the system calls of Orvelin's data path, a
packet socket with virtio-net headers on the LAN and UDP with segmentation
and receive offload on the WAN, and does no work per frame in user space.
What it spends per gigabit is what the kernel charges for that pattern.

Per repeat, on a fresh path at stock offloads (WAN MTU 1600) for each
tunnel in turn (the order turned round every repeat, so that they share the
machine's load): TCP from host A to host B in each count of --streams
(loads.measure_tcp: Gbit/s that host B received, the tunnel processes' CPU
seconds per gigabit on both endpoints from /proc, their cores), through
orvelin-floor (one thread pair per stream, the streams spread by the
kernel's fanout hash), through each Orvelin binary (--orvelin and every
--compare, at its default workers unless NAME=VALUE@ before the binary
or --orvelin-env sets them) and through kernel VXLAN, whose work
runs in softirq and has no process to count.

With --perf, the floor and --orvelin are then profiled at each stream
count as bench/profile.py --only tcp profiles Orvelin: perf record -e
cpu-clock -g on both endpoints, every sample put in a part of the path by
its kernel call chain (profile.area_of) and a kind (copies, wake-ups, the
rest), as shares and as CPU seconds per gigabit carried meanwhile.

Usage: bench/floor.py --floor build/bench/orvelin-floor --orvelin build/bench/orvelin
       [--compare /tmp/old/orvelin] [--compare ORVELIN_WORKERS=1@build/bench/orvelin]
       [--streams 1,8] [--seconds 5] [--repeats 3]
       [--perf] [--save FILE]
(run by hand as root; cmake --build build/bench --target orvelin orvelin-floor.)
"""
import argparse
import collections
import os
import time

import loads
import profile
import report
import tunnels

PREFIX = f"of{os.getpid() % 100000}-"
FLOOR_PORT = 4800  # and up, one port per thread pair


class FloorTunnel(tunnels.Tunnel):
    """orvelin-floor on both endpoints, opts.pairs thread pairs each."""
    name = "floor"

    def endpoint(self, ns, local, remote, side):
        return self.path.start(ns, self.opts.floor, "lan0", local, remote, FLOOR_PORT, self.opts.pairs,
                               log_name=f"floor-{side}.log")

    def start(self):
        p = self.path
        # B first: A's first datagrams must find B's sockets bound.
        self.b = self.endpoint(p.eb, tunnels.WAN_B_IP, tunnels.WAN_A_IP, "b")
        p.wait_for_udp(p.eb, tunnels.WAN_B_IP, FLOOR_PORT + self.opts.pairs - 1, proc=self.b)
        self.a = self.endpoint(p.ea, tunnels.WAN_A_IP, tunnels.WAN_B_IP, "a")
        p.wait_for_udp(p.ea, tunnels.WAN_A_IP, FLOOR_PORT + self.opts.pairs - 1, proc=self.a)
        self.procs = [self.a, self.b]


def tunnel_of(column, opts, streams):
    """(tunnel class, options) of one column: "floor", "vxlan" or an Orvelin
    binary, which NAME=VALUE[,...]@BINARY starts with these variables on top
    of --orvelin-env (ORVELIN_WORKERS=1@build/bench/orvelin)."""
    if column == "floor":
        return FloorTunnel, argparse.Namespace(**{**vars(opts), "pairs": streams})
    if column == "vxlan":
        return tunnels.VxlanTunnel, opts
    env, _, binary = column.rpartition("@")
    return tunnels.OrvelinTunnel, argparse.Namespace(**{**vars(opts), "orvelin": binary,
                                                         "orvelin_env": {**opts.orvelin_env,
                                                                         **tunnels.env_pairs(env)}})


def measure(column, opts, streams, folder):
    """One TCP run of streams streams through column on a fresh path: {figure: value}."""
    kind, run_opts = tunnel_of(column, opts, streams)
    with tunnels.on_path(kind, run_opts, PREFIX, folder) as (path, tunnel):
        tunnel.start()
        tunnels.wait_reachable(path, tunnel)
        time.sleep(0.5)
        tcp = loads.measure_tcp(path, tunnel, opts.seconds, streams)
        if not tunnel.alive():
            raise RuntimeError(f"{column} ended during the run")
        gigabits = tcp["bytes"] * 8 / 1e9
        counted = bool(tunnel.pids()) and gigabits > 0
    return {"Gbit/s": tcp["gbps"], "CPU s per Gbit": tcp["cpu"] / gigabits if counted else None,
            "cores": tcp["cpu"] / tcp["wall"] if counted else None,
            "retransmits/s": tcp["retransmits"] / tcp["wall"], "note": tcp["note"]}


def table(results, columns, streams_list, say):
    """Medians (min-max) of each figure, one column per tunnel."""
    width = 26
    for streams in streams_list:
        say(f"\nTCP A->B, {streams} stream{'s' if streams > 1 else ''}:")
        say(f"{'':<16}" + "".join(f"{f'[{i}]':>{width}}" for i in range(len(columns))))
        for figure in ("Gbit/s", "CPU s per Gbit", "cores", "retransmits/s"):
            say(f"{figure:<16}" + "".join(f"{report.median_range([r[figure] for r in results[(c, streams)]]):>{width}}"
                                          for c in columns))
        notes = sorted({r["note"] for c in columns for r in results[(c, streams)] if r["note"]})
        for note in notes:
            say(f"  note: {note}")


# ---------------------------------------------------------------- perf

WAKE = ("sock_def_readable", "try_to_wake_up", "__wake_up", "finish_task_switch", "__schedule", "schedule")


def kind_of(stack):
    """copies and checksums by the leaf, as profile.kind_of; wake-ups (waking
    a reader, being put to sleep and woken) by the call chain."""
    kind = profile.kind_of(stack[0] if stack else "?")
    if kind == "the rest" and any(f.startswith(WAKE) for f in stack):
        return "wake-ups (sock_def_readable, try_to_wake_up, schedule)"
    return kind


OTHER = {area for area, _ in profile.AREAS if area.startswith(("other system calls", "io_uring"))}


def system_call(stack):
    """The system call that a sample's kernel call chain is in (futex, io_uring_enter, ...)."""
    for f in stack:
        for head in ("__x64_sys_", "__se_sys_", "__do_sys_"):
            if f.startswith(head):
                return f[len(head):]
    return "?"


def perf_profile(column, opts, streams, folder, say):
    """perf record on both endpoints of column while streams TCP streams run."""
    kind, run_opts = tunnel_of(column, opts, streams)
    with tunnels.on_path(kind, run_opts, PREFIX, folder) as (path, tunnel):
        tunnel.start()
        tunnels.wait_reachable(path, tunnel)
        time.sleep(0.5)
        labels = profile.thread_labels(tunnel)
        data = os.path.join(folder, f"perf-{streams}.data")
        seen = {}

        def perf(seconds):
            seen["frames0"], seen["t0"] = profile.frame_counters(path), time.monotonic()
            seen["cpu0"] = loads.cpu_seconds(tunnel.pids())
            profile.perf_record(["-p", f"{tunnel.a.pid},{tunnel.b.pid}"], data, opts.perf_freq, seconds)
            seen["frames1"], seen["t1"] = profile.frame_counters(path), time.monotonic()
            seen["cpu1"] = loads.cpu_seconds(tunnel.pids())

        tcp = profile.under_load(path, tunnel, streams, opts.seconds, perf)
        if not tunnel.alive():
            raise RuntimeError(f"{column} ended during the profile")
    gigabits = (seen["frames1"][2][1] - seen["frames0"][2][1]) * 8 / 1e9
    samples = profile.perf_samples(data)
    os.remove(data)
    wall = seen["t1"] - seen["t0"]
    per_gbit = (seen["cpu1"] - seen["cpu0"]) / max(gigabits, 1e-9)
    # perf's cpu-clock samples see less than /proc counts (a sample cannot
    # fire while interrupts are off, and lands where they come back on), so
    # each part's CPU per gigabit is its share of the samples times what
    # /proc counted over the same window.
    per_sample = per_gbit / max(len(samples), 1)
    say(f"\n=== {column}, {streams} stream{'s' if streams > 1 else ''}: {tcp['gbps']:.2f} Gbit/s over the run, "
        f"{gigabits / wall:.2f} under perf; /proc: {per_gbit:.3f} CPU s per Gbit, "
        f"{(seen['cpu1'] - seen['cpu0']) / wall:.2f} cores; {len(samples)} samples at {opts.perf_freq} Hz "
        f"({len(samples) / opts.perf_freq / wall:.2f} cores' worth); CPU s per Gbit below = share x /proc's")
    groups = collections.defaultdict(list)
    for tid, stack, dso in samples:
        groups["both endpoints, all threads"].append((stack, dso))
        groups[labels.get(tid, f"tid {tid}")].append((stack, dso))
    for label, got in sorted(groups.items(), key=lambda kv: -len(kv[1])):
        if len(got) < 0.05 * len(samples):
            continue
        say(f"\n  {label}: {len(got)} samples, {100 * len(got) / len(samples):.1f} %, "
            f"{len(got) * per_sample:.3f} CPU s per Gbit")
        say("    by part of the path (share, CPU s per Gbit):")
        for area, n in collections.Counter(profile.area_of(st, dso) for st, dso in got).most_common():
            if n >= 0.005 * len(got):
                say(f"      {100 * n / len(got):5.1f} %  {n * per_sample:.4f}  {area}")
        calls = collections.Counter(system_call(st) for st, dso in got if profile.area_of(st, dso) in OTHER)
        if calls:
            say("    of which in other system calls and io_uring's rest, by call: " + ", ".join(
                f"{c} {n * per_sample:.4f}" for c, n in calls.most_common(4)))
        kinds = collections.Counter(kind_of(st) for st, _ in got)
        say("    by kind: " + ", ".join(f"{k} {100 * n / len(got):.1f} % ({n * per_sample:.4f})"
                                       for k, n in kinds.most_common()))
        say("    top symbols (self):")
        for sym, n in profile.top_leaves(got, opts.top):
            say(f"      {100 * n / len(got):5.1f} %  {sym}")


def main():
    ap = tunnels.arguments(__doc__)
    ap.add_argument("--floor", required=True, help="the orvelin-floor binary")
    ap.add_argument("--compare", action="append", default=[], metavar="BINARY",
                    help="another Orvelin binary to measure in the same repeats (may be given more than once)")
    ap.add_argument("--streams", default="1,8", help="the stream counts, comma-separated")
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--perf", action="store_true", help="then profile the floor and --orvelin under perf")
    ap.add_argument("--perf-freq", type=int, default=999)
    ap.add_argument("--top", type=int, default=10, help="with --perf: symbols shown per thread")
    ap.add_argument("--save", help="the output written to this file as well")
    opts = ap.parse_args()
    streams_list = [int(n) for n in opts.streams.split(",") if n]
    columns = ["floor", *opts.compare, opts.orvelin, "vxlan"]
    out = []

    def say(text=""):
        print(text, flush=True)
        out.append(text)

    results = collections.defaultdict(list)
    with tunnels.run_folder() as folder:
        for rep in range(opts.repeats):
            for column in columns if rep % 2 == 0 else columns[::-1]:
                for streams in streams_list:
                    figures = measure(column, opts, streams, folder)
                    results[(column, streams)].append(figures)
                    tunnels.log(f"repeat {rep + 1} {column} x{streams}: " + ", ".join(
                        f"{k} {v:.3g}" for k, v in figures.items() if isinstance(v, float)))
        say(f"bench/floor.py, {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, "
            f"load {os.getloadavg()[0]:.1f}; stock offloads, WAN MTU 1600; {opts.repeats} repeats x "
            f"{opts.seconds:g} s, interleaved; medians (min-max); CPU = both endpoints' processes from /proc")
        for index, column in enumerate(columns):
            say(f"  [{index}] {column}")
        table(results, columns, streams_list, say)
        if opts.perf:
            for column in ("floor", opts.orvelin):
                for streams in streams_list:
                    perf_profile(column, opts, streams, folder, say)
    if opts.save:
        with open(opts.save, "w") as f:
            f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
