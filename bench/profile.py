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
import glob
import os
import re
import shutil
import signal
import subprocess
import time

import loads
import tunnels

PREFIX = f"op{os.getpid() % 100000}-"


class WrappedOrvelin(tunnels.OrvelinTunnel):
    """Endpoint A under a tool; A starts first and B only once A's socket is
    bound, so that neither link-status datagram meets a closed port."""
    wrap = ()

    def start(self):
        self.a = self.endpoint("a", self.wrap)
        self.path.wait_for_udp(self.path.ea, tunnels.WAN_A_IP, 4790, timeout=60, proc=self.a)
        self.b = self.endpoint("b")
        self.procs = [self.a, self.b]


def start_sender(path, direction, size, rate, count):
    return loads.start_trafgen(path, direction, size, rate, count, name=f"trafgen-{direction}")


def send_frames(path, direction, opts):
    _, _, far, _ = loads.hosts(path, direction)
    rx0, _ = path.counters(far, "eth0")
    sender = start_sender(path, direction, opts.size, opts.rate, opts.frames)
    try:
        sender.wait(timeout=opts.frames / opts.rate * 3 + 30)
    finally:
        path.stop(sender, sig=signal.SIGINT)
    time.sleep(1.0)
    rx1, _ = path.counters(far, "eth0")
    return rx1 - rx0


def show_endpoint_logs(folder, verbose):
    """Removes the endpoints' logs of one run, printing their ends with verbose."""
    for name in ("orvelin-a.log", "orvelin-b.log"):
        log = os.path.join(folder, name)
        if os.path.exists(log):
            with open(log, errors="replace") as f:
                tail = f.read()[-1500:]
            os.remove(log)
            if verbose:
                print(f"--- {name}\n{tail}")


def run_under(wrap, opts, folder):
    try:
        with tunnels.on_path(WrappedOrvelin, opts, PREFIX, folder) as (path, tunnel):
            tunnel.wrap = wrap
            tunnel.start()
            tunnels.wait_reachable(path, tunnel, timeout=60)
            time.sleep(1.0)
            return {d: send_frames(path, d, opts) for d in ("ab", "ba")}
    finally:
        show_endpoint_logs(folder, opts.verbose)


def callgrind_run(opts, out, folder):
    """valgrind 3.19 holds its thread lock through io_uring_enter, so a
    raw_thread asleep in its wait would starve udp_thread: host A floods,
    which keeps a completion always waiting, while host B sends at opts.rate.
    Endpoint A is ended by SIGTERM, on which callgrind writes its output."""
    with tunnels.on_path(WrappedOrvelin, opts, PREFIX, folder) as (path, tunnel):
        tunnel.wrap = ["valgrind", "--tool=callgrind", "--separate-threads=yes", f"--callgrind-out-file={out}"]
        tunnel.start()
        time.sleep(3.0)
        rx_b0, _ = path.counters(path.hb, "eth0")
        rx_a0, _ = path.counters(path.ha, "eth0")
        seconds = opts.frames / opts.rate
        flood = start_sender(path, "ab", opts.size, opts.rate * 20, opts.frames * 20)
        slow = start_sender(path, "ba", opts.size, opts.rate, opts.frames)
        for sender in (flood, slow):
            try:
                sender.wait(timeout=seconds * 3 + 30)
            finally:
                path.stop(sender, sig=signal.SIGINT)
        time.sleep(1.0)
        rx_a1, _ = path.counters(path.ha, "eth0")
        # A signal reaches the valgrind'ed process only while raw_thread is
        # awake: a trickle of frames keeps it so until A has ended.
        trickle = start_sender(path, "ab", opts.size, 200, 100000)
        try:
            path.stop(tunnel.a, grace=60)
        finally:
            path.stop(trickle, sig=signal.SIGINT)
        time.sleep(0.5)
        rx_b1, _ = path.counters(path.hb, "eth0")
    return {"ab": rx_b1 - rx_b0, "ba": rx_a1 - rx_a0}


def callgrind(opts, folder):
    out = os.path.join(folder, "callgrind.out")
    delivered = callgrind_run(opts, out, folder)
    files = sorted(glob.glob(out + "*"))
    if opts.verbose:
        print(os.listdir(folder))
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


def strace(opts, folder):
    out = os.path.join(folder, "strace.out")
    delivered = run_under(["strace", "-c", "-f", "-o", out], opts, folder)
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
    return [loads.cpu_times(f"/proc/{pid}/task/{tid}/stat") for tid in sorted(os.listdir(f"/proc/{pid}/task"), key=int)]


def threads(opts, folder):
    """CPU time per frame, user and system, of the thread that carries each
    path, under a flood of opts.size-byte frames at full speed."""
    names = ["main", "raw_thread", "udp_thread", "stat_thread"]
    print(f"\nCPU per frame by thread, {opts.size}-byte frames at full speed, {opts.seconds:g} s per direction")
    with tunnels.on_path(tunnels.OrvelinTunnel, opts, PREFIX, folder) as (path, tunnel):
        tunnel.start()
        tunnels.wait_reachable(path, tunnel)
        for direction in ("ab", "ba"):
            _, _, far, _ = loads.hosts(path, direction)
            sender = start_sender(path, direction, opts.size, 10**8, 10**9)
            try:
                time.sleep(0.5)
                rx0, _ = path.counters(far, "eth0")
                before = {e: thread_times(p.pid) for e, p in (("A", tunnel.a), ("B", tunnel.b))}
                time.sleep(opts.seconds)
                rx1, _ = path.counters(far, "eth0")
                after = {e: thread_times(p.pid) for e, p in (("A", tunnel.a), ("B", tunnel.b))}
            finally:
                path.stop(sender, sig=signal.SIGINT)
            frames = rx1 - rx0
            print(f"  {direction.upper()[0]}->{direction.upper()[1]}: {frames / opts.seconds / 1e3:.0f} kframes/s")
            for e in ("A", "B"):
                for i, name in enumerate(names):
                    du = (after[e][i][0] - before[e][i][0]) * 1e6 / frames
                    ds = (after[e][i][1] - before[e][i][1]) * 1e6 / frames
                    if du + ds > 0.05:
                        print(f"    endpoint {e} {name:<12} user {du:5.2f} µs  system {ds:5.2f} µs per frame")


def main():
    ap = tunnels.arguments(__doc__)
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--size", type=int, default=60)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--only", choices=["callgrind", "strace", "threads"])
    ap.add_argument("--verbose", action="store_true", help="show the endpoints' output")
    opts = ap.parse_args()
    with tunnels.run_folder() as folder:
        if opts.only in (None, "threads"):
            threads(opts, folder)
        if opts.only in (None, "callgrind"):
            callgrind(opts, folder)
        if opts.only in (None, "strace"):
            strace(opts, folder)


if __name__ == "__main__":
    main()
