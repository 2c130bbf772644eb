#!/usr/bin/python3
"""Profile of Orvelin's two forwarding paths, run by hand after bench/run.sh
has built the Release binary:

  bench/profile.py --orvelin build/bench/orvelin [--frames N] [--rate PPS] [--size BYTES]

Endpoint A runs under valgrind's callgrind (one output per thread) and then
under strace -c -f, while host A sends N frames to host B (raw_thread's path
at endpoint A) and host B sends N frames to host A (udp_thread's path at
endpoint A), at a modest fixed rate so that nothing is dropped. Printed:
user-space instructions per frame of each path with the functions that take
them, and system calls per frame.
"""
import argparse
import glob
import shutil
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402


class WrappedOrvelin(bench.OrvelinTunnel):
    """Endpoint A under a tool; A starts first and B only once A's socket is
    bound, so that neither link-status datagram meets a closed port."""
    wrap = ()

    def start(self):
        t = self.topo
        binary = self.opts.orvelin
        self.a = bench.R.start(t.ea, [*self.wrap, binary, "lan0", 4790, bench.WAN_B_IP, 4790, bench.WAN_A_IP],
                               stdin=subprocess.PIPE, log_name="orvelin-a.log")
        end = time.monotonic() + 60
        while ":4790" not in bench.nsrun(t.ea, "ss", "-uan").stdout:
            if time.monotonic() > end or self.a.poll() is not None:
                raise RuntimeError("endpoint A did not bind its port")
            time.sleep(0.05)
        self.b = bench.R.start(t.eb, [binary, "lan0", 4790, bench.WAN_A_IP, 4790, bench.WAN_B_IP],
                               stdin=subprocess.PIPE, log_name="orvelin-b.log")
        self.procs = [self.a, self.b]


def start_sender(topo, direction, size, rate, count):
    if direction == "ab":
        ns, src, dst = topo.ha, topo.mac_a, topo.mac_b
    else:
        ns, src, dst = topo.hb, topo.mac_b, topo.mac_a
    cfg = os.path.join(bench.R.tmp, f"profile-{direction}.cfg")
    with open(cfg, "w") as f:
        f.write(bench.trafgen_config(size, dst, src))
    return bench.R.start(ns, ["trafgen", "--dev", "eth0", "--conf", cfg, "--cpus", 1, "--no-sock-mem",
                              "--notouch-irq", "--no-cpu-stats", "--rate", f"{rate}pps", "--num", count],
                         log_name=f"trafgen-{direction}.log", group=True)


def send_frames(topo, direction, opts):
    if direction == "ab":
        ns, src, dst, far = topo.ha, topo.mac_a, topo.mac_b, topo.hb
    else:
        ns, src, dst, far = topo.hb, topo.mac_b, topo.mac_a, topo.ha
    cfg = os.path.join(bench.R.tmp, "profile.cfg")
    with open(cfg, "w") as f:
        f.write(bench.trafgen_config(opts.size, dst, src))
    rx0, _ = topo.counters(far, "eth0")
    sender = bench.R.start(ns, ["trafgen", "--dev", "eth0", "--conf", cfg, "--cpus", 1, "--no-sock-mem",
                                "--notouch-irq", "--no-cpu-stats", "--rate", f"{opts.rate}pps", "--num",
                                opts.frames], log_name="trafgen.log", group=True)
    try:
        sender.wait(timeout=opts.frames / opts.rate * 3 + 30)
    finally:
        bench.R.stop(sender, sig=2)
    time.sleep(1.0)
    rx1, _ = topo.counters(far, "eth0")
    return rx1 - rx0


def run_under(wrap, opts):
    topo = bench.Topology(f"op{os.getpid() % 100000}", 1600)
    tunnel = WrappedOrvelin(topo, opts)
    tunnel.wrap = wrap
    try:
        tunnel.start()
        bench.wait_reachable(topo, tunnel, timeout=60)
        time.sleep(1.0)
        delivered = {d: send_frames(topo, d, opts) for d in ("ab", "ba")}
    finally:
        tunnel.stop()
        topo.remove()
        for name in ("orvelin-a.log", "orvelin-b.log"):
            path = os.path.join(bench.R.tmp, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read()[-1500:]
                os.remove(path)
                if opts.verbose:
                    print(f"--- {name}\n{tail}")
    return delivered


def callgrind_run(opts, out):
    """valgrind 3.19 holds its thread lock through io_uring_enter, so a
    raw_thread asleep in its wait would starve udp_thread: host A floods,
    which keeps a completion always waiting, while host B sends at opts.rate.
    Endpoint A is ended by SIGTERM, on which callgrind writes its output."""
    topo = bench.Topology(f"op{os.getpid() % 100000}", 1600)
    tunnel = WrappedOrvelin(topo, opts)
    tunnel.wrap = ["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out}"]
    try:
        tunnel.start()
        time.sleep(3.0)
        rx_b0, _ = topo.counters(topo.hb, "eth0")
        rx_a0, _ = topo.counters(topo.ha, "eth0")
        seconds = opts.frames / opts.rate
        flood = start_sender(topo, "ab", opts.size, opts.rate * 20, opts.frames * 20)
        slow = start_sender(topo, "ba", opts.size, opts.rate, opts.frames)
        for sender in (flood, slow):
            try:
                sender.wait(timeout=seconds * 3 + 30)
            finally:
                bench.R.stop(sender, sig=2)
        time.sleep(1.0)
        rx_a1, _ = topo.counters(topo.ha, "eth0")
        # A signal reaches the valgrind'ed process only while raw_thread is
        # awake: a trickle of frames keeps it so until A has ended.
        trickle = start_sender(topo, "ab", opts.size, 200, 100000)
        try:
            bench.R.stop(tunnel.a, grace=60)
        finally:
            bench.R.stop(trickle, sig=2)
        time.sleep(0.5)
        rx_b1, _ = topo.counters(topo.hb, "eth0")
    finally:
        tunnel.stop()
        topo.remove()
    return {"ab": rx_b1 - rx_b0, "ba": rx_a1 - rx_a0}


def callgrind(opts):
    out = os.path.join(bench.R.tmp, "callgrind.out")
    delivered = callgrind_run(opts, out)
    files = sorted(glob.glob(out + "*"))
    if opts.verbose:
        print(os.listdir(bench.R.tmp))
        shutil.copy(out, "/tmp/callgrind.keep")
    print(f"\ncallgrind, {opts.size}-byte frames: delivered A->B {delivered['ab']}, B->A {delivered['ba']}")
    for path, label, direction in (("-02", "raw_thread (interface -> tunnel, A->B)", "ab"),
                                   ("-03", "udp_thread (tunnel -> interface, B->A)", "ba")):
        match = [f for f in files if f.endswith(path)]
        if not match:
            print(f"  {label}: no output")
            continue
        annotated = subprocess.run(["callgrind_annotate", "--inclusive=no", match[0]], capture_output=True,
                                   text=True).stdout
        total = re.search(r"([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", annotated) or \
            re.search(r"([\d,]+)\s+PROGRAM TOTALS", annotated)
        instructions = int(total.group(1).replace(",", "")) if total else 0
        frames = max(delivered[direction], 1)
        print(f"  {label}: {instructions / frames:.0f} instructions per frame ({instructions} over {frames})")
        body = annotated.split("file:function", 1)[-1].splitlines()
        shown = 0
        for line in body:
            m = re.match(r"\s*([\d,]+) \(\s*([\d.]+)%\)\s+(\S+)", line)
            if m and shown < 8:
                count = int(m.group(1).replace(",", ""))
                print(f"      {count / frames:8.1f}/frame {m.group(2):>5}%  {m.group(3)[-90:]}")
                shown += 1


def strace(opts):
    out = os.path.join(bench.R.tmp, "strace.out")
    delivered = run_under(["strace", "-c", "-f", "-o", out], opts)
    frames = delivered["ab"] + delivered["ba"]
    print(f"\nstrace -c -f, endpoint A: delivered A->B {delivered['ab']}, B->A {delivered['ba']}")
    with open(out) as f:
        text = f.read()
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] not in ("total",):
            calls = int(fields[3])
            if calls >= frames / 100:
                print(f"  {fields[-1]:<16}{calls:>9} calls  {calls / frames:6.3f} per frame  "
                      f"{fields[2]:>6} µs system time per call")
    print(f"  (per frame = per frame of either direction, {frames} in all)")


def thread_times(pid):
    """utime and stime in seconds of every thread of pid, in creation order."""
    times = []
    for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int):
        with open(f"/proc/{pid}/task/{tid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        times.append((int(fields[11]) / bench.CLK_TCK, int(fields[12]) / bench.CLK_TCK))
    return times


def threads(opts):
    """CPU time per frame, user and system, of the thread that carries each
    path, under a flood of opts.size-byte frames at full speed."""
    topo = bench.Topology(f"ot{os.getpid() % 100000}", 1600)
    tunnel = bench.OrvelinTunnel(topo, opts)
    names = ["main", "raw_thread", "udp_thread", "stat_thread"]
    print(f"\nCPU per frame by thread, {opts.size}-byte frames at full speed, {opts.seconds:g} s per direction")
    try:
        tunnel.start()
        bench.wait_reachable(topo, tunnel)
        for direction in ("ab", "ba"):
            far = topo.hb if direction == "ab" else topo.ha
            sender = start_sender(topo, direction, opts.size, 10**8, 10**9)
            try:
                time.sleep(0.5)
                rx0, _ = topo.counters(far, "eth0")
                before = {e: thread_times(p.pid) for e, p in (("A", tunnel.a), ("B", tunnel.b))}
                time.sleep(opts.seconds)
                rx1, _ = topo.counters(far, "eth0")
                after = {e: thread_times(p.pid) for e, p in (("A", tunnel.a), ("B", tunnel.b))}
            finally:
                bench.R.stop(sender, sig=2)
            frames = rx1 - rx0
            print(f"  {direction.upper()[0]}->{direction.upper()[1]}: {frames / opts.seconds / 1e3:.0f} kframes/s")
            for e in ("A", "B"):
                for i, name in enumerate(names):
                    du = (after[e][i][0] - before[e][i][0]) * 1e6 / frames
                    ds = (after[e][i][1] - before[e][i][1]) * 1e6 / frames
                    if du + ds > 0.05:
                        print(f"    endpoint {e} {name:<12} user {du:5.2f} µs  system {ds:5.2f} µs per frame")
    finally:
        tunnel.stop()
        topo.remove()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--orvelin", required=True)
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--size", type=int, default=60)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--only", choices=["callgrind", "strace", "threads"])
    ap.add_argument("--verbose", action="store_true", help="show the endpoints' output")
    opts = ap.parse_args()
    bench.R = bench.Resources()
    try:
        if opts.only in (None, "threads"):
            threads(opts)
        if opts.only in (None, "callgrind"):
            callgrind(opts)
        if opts.only in (None, "strace"):
            strace(opts)
    finally:
        bench.R.cleanup()


if __name__ == "__main__":
    main()
