#!/usr/bin/python3
"""Profile of Orvelin's two forwarding paths, run by hand after bench/run.sh
has built the Release binary:

  bench/profile.py --orvelin build/bench/orvelin [--frames N] [--rate PPS] [--size BYTES]
  bench/profile.py --orvelin build/bench/orvelin --only tcp [--streams 1,8] [--seconds S] [--save FILE]

Endpoint A runs under valgrind's callgrind (one output per thread) and then
under strace -c -f, while host A sends N frames to host B (raw_thread's path
at endpoint A) and host B sends N frames to host A (udp_thread's path at
endpoint A), at a modest fixed rate so that nothing is dropped. Printed:
user-space instructions per frame of each path with the functions that take
them, and system calls per frame.

--only tcp (not in the default set; it needs perf) profiles TCP at stock
offloads instead, once for each count of --streams parallel iperf3 streams
from host A to host B: every thread's CPU from /proc, then perf record
-e cpu-clock -g on both endpoints while the streams run (the share of each
thread, of each part of the path within it, and its top symbols), then
strace -c -f on both (system calls per gigabit), and the CPU of the
iperf3 processes of the path meanwhile. --save writes it to a file too.
With --overlay the streams run over a VXLAN overlay of the hosts' own
(loads.make_overlay), and the system CPU of endpoint B's threads per inner
frame (host A's TCP segments) is shown; with --host-own-cpu the
hosts' eth0 get their own NAPI threads first (loads.give_hosts_own_cpus;
--napi-cpus pins them), which perf records too, with their CPU.
"""
import collections
import glob
import os
import re
import shutil
import signal
import subprocess
import threading
import time

import loads
import overlay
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


# ---------------------------------------------------------------- TCP under perf

# Where a sample of an endpoint's thread was, from its kernel call chain and
# its leaf: the first area whose test holds, in this order. The next hop's
# receive that a veth runs inline in the sender's context comes first, so
# that host B's TCP inside the interface send, or endpoint B's UDP receive
# inside endpoint A's UDP send, count as such. A host's NAPI thread
# (--host-own-cpu) runs the same receive in a thread of its own.
INLINE = {"__netif_receive_skb_core", "__netif_receive_skb", "__netif_receive_skb_one_core", "process_backlog",
          "netif_receive_skb", "__netif_receive_skb_list_core", "net_rx_action", "napi_threaded_poll", "veth_poll"}
AREAS = [
    ("inline receive: host's TCP (tcp_v4_rcv and below)",
     lambda st, inline: inline and any(f.startswith(("tcp_v4_rcv", "tcp_v6_rcv")) for f in st)),
    ("inline receive: host's VXLAN, its decapsulation and inner GRO (vxlan_*, gro_cell*)",
     lambda st, inline: inline and any(f.startswith(("vxlan_", "gro_cell")) for f in st)),
    ("inline receive: far endpoint's UDP, or a host's outer UDP of its VXLAN (udp_rcv and below)",
     lambda st, inline: inline and any(f.startswith(("udp_rcv", "__udp4_lib_rcv", "udp_queue_rcv", "udpv6_rcv",
                                                     "__udp6_lib_rcv", "udpv6_queue_rcv")) for f in st)),
    ("inline receive: packet sockets (packet_rcv)",
     lambda st, inline: inline and any(f.startswith(("packet_rcv", "tpacket_rcv")) for f in st)),
    ("inline receive: the rest (veth, IP, bridge)", lambda st, inline: inline),
    ("UDP send (sendmsg, GSO segmentation)", lambda st, inline: any(f.startswith("udp_sendmsg") for f in st)),
    ("UDP receive (recvmsg, GRO buffer copied out)",
     lambda st, inline: any(f.startswith(("udp_recvmsg", "__skb_recv_udp")) for f in st)),
    ("interface send (packet socket sendmsg)",
     lambda st, inline: any(f.startswith(("packet_sendmsg", "packet_snd", "tpacket_snd")) for f in st)),
    ("interface receive (packet socket recvmsg)", lambda st, inline: any(f.startswith("packet_recvmsg") for f in st)),
    ("io_uring: the rest (submit, wait, completions)", lambda st, inline: any("io_uring" in f or f.startswith(
        ("io_submit", "io_cqring", "io_run_task", "io_issue")) for f in st)),
    ("other system calls", lambda st, inline: any(f.startswith(("do_syscall_64", "entry_SYSCALL")) for f in st)),
]
USER_AREAS = [  # the leaf symbol of a sample in user space
    ("user: merging (merge_segments, find_mergeable_segment, take_payload: the copy and sum)",
     ("merge_segments", "find_mergeable_segment", "take_payload", "copy_adding_words", "open_merge", "extend_merge",
      "may_extend", "continues", "close_merge", "write_merged_headers")),
    ("user: the walk to the interface (frames_to_interface, slots)",
     ("frames_to_interface", "forward_datagrams", "put_frames_onto_interface", "put_open_merge", "take_send_slot",
      "put_send_slot", "gro_segment_size", "drain_send_completions", "post_send")),
    ("user: segmenting (frame_to_tunnel, plan_segments, headers)",
     ("frame_to_tunnel", "plan_segments", "fit_segments", "next_batch", "lay_out_batch", "write_segment_headers",
      "send_segments", "send_into_tunnel", "find_ip_packet", "restore_tag", "clamp_mss", "forward_frame")),
    ("user: checksums", ("complete_checksum", "complete_partial_checksum", "pseudo_header_sum")),
]
COPY = re.compile(r"copy_user|copy_to_user|copy_from_user|rep_movs|memcpy|memmove|_copy_to_iter|_copy_from_iter|"
                  r"copyout|copyin|skb_copy_datagram|__skb_datagram_iter|copy_page")
CSUM = re.compile(r"csum|checksum")


def area_of(stack, dso):
    """The area of a sample whose call chain, leaf first, is stack."""
    leaf = stack[0] if stack else "?"
    if dso and not dso.startswith("[kernel"):
        for label, names in USER_AREAS:
            if leaf.startswith(names):
                return label
        return "user: libc and the rest" + (f" ({leaf})" if leaf.startswith(("memcpy", "memmove", "__memcpy"))
                                            else "")
    inline = any(f in INLINE for f in stack)
    for label, test in AREAS:
        if test(stack, inline):
            return label
    return "kernel: the rest (interrupts, scheduling)"


def kind_of(leaf):
    if COPY.search(leaf):
        return "copies"
    if CSUM.search(leaf):
        return "checksums"
    return "the rest"


def perf_samples(data):
    """(tid, [symbols of the call chain, leaf first], dso of the leaf) of every sample in a perf.data."""
    text = subprocess.run(["perf", "script", "-i", data, "-F", "tid,ip,sym,dso", "--no-inline"], capture_output=True,
                          text=True, errors="replace").stdout
    samples = []
    for block in text.split("\n\n"):
        lines = [line for line in block.splitlines() if line.strip()]
        if not lines:
            continue
        head = lines[0].split()
        if not head or not head[0].isdigit():
            continue
        tid = int(head[0])
        frames, dso = [], None
        rest = lines[1:] if len(head) == 1 else [" ".join(head[1:])] + lines[1:]
        for line in rest:
            m = re.match(r"\s*([0-9a-f]+)\s+(.*?)\s+\((.*)\)\s*$", line)
            if not m:
                continue
            sym = re.sub(r"\+0x[0-9a-f]+$", "", m.group(2))
            frames.append(sym)
            if dso is None:
                dso = m.group(3)
        samples.append((tid, frames, dso or "?"))
    return samples


def perf_record(target, data, freq, seconds):
    """perf record -e cpu-clock -g at freq Hz of target (-p PIDS or -t TIDS)
    into data, for seconds."""
    subprocess.run(["perf", "record", "-q", "-e", "cpu-clock", "-F", str(freq), "-g", *target, "-o", data,
                    "--", "sleep", f"{seconds:g}"],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=seconds + 60)


def top_leaves(got, top):
    """The top symbols (self) of samples (stack, dso), each marked k (kernel)
    or u (user): [(symbol, samples)]."""
    return collections.Counter(f"{st[0] if st else '?'} [{'k' if dso.startswith('[kernel') else 'u'}]"
                               for st, dso in got).most_common(top)


def thread_labels(tunnel):
    """{tid: "A raw0", ...}: an endpoint's threads by the names the program
    gives them (rawN and udpN per worker, reader, stat; the main thread keeps
    the program's name), numbered where a thread has none of its own."""
    labels = {}
    for side, proc in (("A", tunnel.a), ("B", tunnel.b)):
        for i, tid in enumerate(sorted(int(t) for t in os.listdir(f"/proc/{proc.pid}/task"))):
            try:
                with open(f"/proc/{proc.pid}/task/{tid}/comm") as f:
                    name = f.read().strip()
            except OSError:
                name = ""
            labels[tid] = f"{side} {name if name and name != 'orvelin' else ('main' if i == 0 else f'thread {i}')}"
    return labels


def all_thread_times(tunnel):
    out = {}
    for proc in (tunnel.a, tunnel.b):
        for tid in os.listdir(f"/proc/{proc.pid}/task"):
            try:
                out[int(tid)] = loads.cpu_times(f"/proc/{proc.pid}/task/{tid}/stat")
            except OSError:
                pass
    return out


def path_processes(path, command):
    """Pids of the processes named command in the path's namespaces."""
    inodes = {os.stat(f"/run/netns/{ns}").st_ino: ns for ns in (path.ha, path.ea, path.eb, path.hb)}
    pids = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().strip() != command:
                    continue
            if os.stat(f"/proc/{pid}/ns/net").st_ino in inodes:
                pids.append(int(pid))
        except OSError:
            pass
    return pids


FRAME_COUNTERS = ("host A eth0 sent (data, host A's TCP)", "endpoint B wan0 received (datagrams)",
                  "host B eth0 received (data, after the merge)", "host B eth0 sent (ACKs)")


def inner_frames(path):
    """The TCP segments that host A has sent so far, each one VXLAN datagram
    of the overlay's stream: counted before any GSO or GRO, unlike the
    interfaces' packets."""
    return path.topo.snmp(path.ha, "Tcp")["OutSegs"]


def napi_times(threads):
    """{tid: (utime, stime)} of the NAPI threads ({host: tids}) that are still there."""
    out = {}
    for tid in (t for tids in threads.values() for t in tids):
        try:
            out[tid] = loads.cpu_times(f"/proc/{tid}/stat")
        except OSError:
            pass
    return out


def frame_counters(path):
    """(packets, bytes) of each of FRAME_COUNTERS."""
    out = []
    for ns, dev, way in ((path.ha, "eth0", 1), (path.eb, "wan0", 0), (path.hb, "eth0", 0), (path.hb, "eth0", 1)):
        packets, nbytes = path.counters(ns, dev, "packets"), path.counters(ns, dev, "bytes")
        out.append((packets[way], nbytes[way]))
    return out


class Streams(threading.Thread):
    """loads.measure_tcp in the background: the load while a tool watches."""

    def __init__(self, path, tunnel, seconds, streams, hosts):
        super().__init__(daemon=True)
        self.args = (path, tunnel, seconds, streams, hosts)
        self.result = None
        self.error = None

    def run(self):
        try:
            self.result = loads.measure_tcp(*self.args)
        except Exception as e:  # reported by the caller
            self.error = e


def under_load(path, tunnel, streams, seconds, watch, hosts=(tunnels.HOST_A_IP, tunnels.HOST_B_IP)):
    """Runs streams TCP streams between hosts for seconds + 3 s;
    watch(seconds) runs after 1.5 s of ramp-up. Returns the TCP result."""
    load = Streams(path, tunnel, seconds + 3, streams, hosts)
    load.start()
    time.sleep(1.5)
    watch(seconds)
    load.join(timeout=seconds + 60)
    if load.error:
        raise load.error
    return load.result


def tcp_profile(opts, folder, out):
    def say(text=""):
        print(text)
        out.append(text)

    for streams in opts.streams:
        with tunnels.on_path(tunnels.OrvelinTunnel, opts, PREFIX, folder) as (path, tunnel):
            napi = loads.give_hosts_own_cpus(path, opts.napi_cpus) if opts.host_own_cpu else {}
            tunnel.start()
            tunnels.wait_reachable(path, tunnel)
            hosts = (tunnels.HOST_A_IP, tunnels.HOST_B_IP)
            if opts.overlay:
                loads.make_overlay(path)
                hosts = (loads.OVERLAY_A_IP, loads.OVERLAY_B_IP)
            time.sleep(0.5)
            labels = thread_labels(tunnel)
            labels.update({tid: f"host {host} NAPI" for host, tids in napi.items() for tid in tids})
            data = os.path.join(folder, f"perf-{streams}.data")
            seen = {}

            def perf(seconds):
                iperf = path_processes(path, "iperf3")
                seen["iperf0"] = loads.cpu_seconds(iperf)
                seen["frames0"] = frame_counters(path)
                seen["inner0"] = inner_frames(path) if opts.overlay else 0
                seen["napi0"] = napi_times(napi)
                seen["t0"], seen["before"] = time.monotonic(), all_thread_times(tunnel)
                # perf takes processes (all their threads, those started later too) or
                # threads, not both: with the hosts' NAPI threads, the endpoints' threads
                # of the moment and those.
                target = (["-t", ",".join(map(str, labels))] if napi
                          else ["-p", f"{tunnel.a.pid},{tunnel.b.pid}"])
                perf_record(target, data, opts.perf_freq, seconds)
                seen["t1"], seen["after"] = time.monotonic(), all_thread_times(tunnel)
                seen["napi1"] = napi_times(napi)
                seen["inner1"] = inner_frames(path) if opts.overlay else 0
                seen["frames1"] = frame_counters(path)
                seen["iperf"] = loads.cpu_seconds(iperf) - seen["iperf0"]

            tcp = under_load(path, tunnel, streams, opts.seconds, perf, hosts)
            wall = seen["t1"] - seen["t0"]
            inner = seen["inner1"] - seen["inner0"]
            say(f"\n=== {streams} TCP stream{'s' if streams > 1 else ''}, stock offloads, host A -> host B"
                + (" over the hosts' VXLAN overlay" if opts.overlay else "")
                + (", the hosts' eth0 with NAPI threads of their own" if opts.host_own_cpu else "")
                + (f" on CPUs {opts.napi_cpus[0]} and {opts.napi_cpus[1]}" if opts.host_own_cpu and opts.napi_cpus
                   else "") + ": "
                f"{tcp['gbps']:.2f} Gbit/s over {opts.seconds + 3:g} s (per stream "
                f"{min(tcp['stream_gbps']):.2f}-{max(tcp['stream_gbps']):.2f}), {tcp['retransmits']} retransmits")
            say(f"CPU from /proc over the {wall:.1f} s under perf (cores = CPU s per s; softirq work run in a "
                "thread's context may count as softirq, not as the thread's):")
            total = 0.0
            for tid, label in sorted(labels.items(), key=lambda kv: kv[1]):
                b, a = seen["before"].get(tid), seen["after"].get(tid)
                if b and a:
                    u, s_ = (a[0] - b[0]) / wall, (a[1] - b[1]) / wall
                    total += u + s_
                    if u + s_ >= 0.005:
                        say(f"  {label:<14} {u + s_:5.2f} cores (user {u:4.2f}, system {s_:4.2f})"
                            + (f", {(a[1] - b[1]) * 1e6 / inner:.2f} µs system per inner frame"
                               if inner and label.startswith("B") else ""))
            say(f"  {'both endpoints':<14} {total:5.2f} cores; the path's iperf3 processes {seen['iperf'] / wall:5.2f}")
            for tid in sorted(seen["napi0"], key=labels.get):
                b, a = seen["napi0"].get(tid), seen["napi1"].get(tid)
                if b and a:
                    used = sum(a) - sum(b)
                    say(f"  {labels[tid]:<14} {used / wall:5.2f} cores"
                        + (f", {used * 1e6 / inner:.2f} µs per inner frame" if inner else ""))
            if inner:
                say(f"  host A's TCP sent {inner / wall / 1e3:.1f} k segments/s, one inner frame each")
            say("Frames meanwhile (a super-frame counts once; its mean size shows how much was merged):")
            for where, (p0, b0), (p1, b1) in zip(FRAME_COUNTERS, seen["frames0"], seen["frames1"]):
                if p1 > p0:
                    say(f"  {where:<44} {(p1 - p0) / wall / 1e3:8.1f} k/s, {(b1 - b0) / (p1 - p0):7.0f} bytes each")

            samples = perf_samples(data)
            per_thread = collections.defaultdict(list)
            for tid, stack, dso in samples:
                per_thread[labels.get(tid, f"tid {tid}")].append((stack, dso))
            rate = opts.perf_freq * wall
            say(f"\nperf record -e cpu-clock -F {opts.perf_freq} -g, {len(samples)} samples "
                f"({len(samples) / rate:.2f} cores' worth at {opts.perf_freq} Hz):")
            for label, got in sorted(per_thread.items(), key=lambda kv: -len(kv[1])):
                if len(got) < 0.01 * len(samples):
                    continue
                say(f"\n  {label}: {len(got)} samples, {100 * len(got) / len(samples):.1f} % of the endpoints', "
                    f"{len(got) / rate:.2f} cores")
                areas = collections.Counter(area_of(st, dso) for st, dso in got)
                say("    by part of the path:")
                for area, n in areas.most_common():
                    if n >= 0.005 * len(got):
                        say(f"      {100 * n / len(got):5.1f} %  {area}")
                kinds = collections.Counter(kind_of(st[0] if st else "?") for st, _ in got)
                say("    by leaf: " + ", ".join(f"{k} {100 * n / len(got):.1f} %" for k, n in kinds.most_common()))
                say("    top symbols (self):")
                for sym, n in top_leaves(got, opts.top):
                    say(f"      {100 * n / len(got):5.1f} %  {sym}")
                say("    the callers of the top 4 kernel symbols (the most common chains above them):")
                kernel = collections.Counter(st[0] for st, dso in got if st and dso.startswith("[kernel"))
                for sym, n in kernel.most_common(4):
                    chains = collections.Counter(" < ".join(st[1:6]) for st, dso in got if st and st[0] == sym)
                    for chain, m in chains.most_common(2):
                        say(f"      {100 * m / len(got):5.1f} %  {sym} < {chain}")

            trace = os.path.join(folder, f"strace-{streams}.out")
            seen.clear()

            def strace(seconds):
                seen["frames0"] = frame_counters(path)
                proc = subprocess.Popen(["strace", "-c", "-f", "-o", trace, "-p", str(tunnel.a.pid),
                                         "-p", str(tunnel.b.pid)], stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
                time.sleep(seconds)
                proc.send_signal(signal.SIGINT)
                proc.wait(timeout=30)
                seen["frames1"] = frame_counters(path)

            tcp = under_load(path, tunnel, streams, opts.seconds, strace, hosts)
            # What host B received while strace watched.
            gigabits = (seen["frames1"][2][1] - seen["frames0"][2][1]) * 8 / 1e9
            say(f"\nstrace -c -f on both endpoints for {opts.seconds:g} s of another run "
                f"({gigabits / opts.seconds:.2f} Gbit/s meanwhile, strace slows the endpoints; "
                f"{tcp['gbps']:.2f} over the whole run):")
            with open(trace) as f:
                for line in f:
                    fields = line.split()
                    if len(fields) >= 5 and fields[0][0].isdigit() and fields[-1] != "total":
                        say(f"  {fields[-1]:<16}{int(fields[3]):>9} calls  {fields[1]:>9} s  "
                            f"{fields[2]:>6} µs/call  {int(fields[3]) / max(gigabits, 1e-9):>8.0f}"
                            " per Gbit carried")
    if opts.save:
        with open(opts.save, "w") as f:
            f.write("\n".join([f"bench/profile.py --only tcp --streams {','.join(map(str, opts.streams))} "
                               f"--seconds {opts.seconds:g}" + (" --overlay" if opts.overlay else "")
                               + (" --host-own-cpu" if opts.host_own_cpu else "")
                               + (f" --napi-cpus {opts.napi_cpus[0]},{opts.napi_cpus[1]}" if opts.napi_cpus else "")
                               + ", "
                               f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, "
                               f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}"] + out) + "\n")


def main():
    ap = tunnels.arguments(__doc__)
    ap.add_argument("--frames", type=int, default=20000)
    ap.add_argument("--rate", type=int, default=2000)
    ap.add_argument("--size", type=int, default=60)
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--only", choices=["callgrind", "strace", "threads", "tcp"])
    ap.add_argument("--streams", default="1,8", help="with --only tcp: the stream counts, comma-separated")
    ap.add_argument("--perf-freq", type=int, default=999, help="with --only tcp: perf's samples per second")
    ap.add_argument("--top", type=int, default=12, help="with --only tcp: symbols shown per thread")
    ap.add_argument("--save", help="with --only tcp: the output written to this file as well")
    ap.add_argument("--overlay", action="store_true", help="with --only tcp: the streams over the hosts' VXLAN overlay")
    ap.add_argument("--host-own-cpu", action="store_true",
                    help="with --only tcp: the hosts' eth0 with NAPI threads of their own (bench/overlay.py's model)")
    ap.add_argument("--napi-cpus", type=overlay.cpu_pair, metavar="A,B",
                    help="with --host-own-cpu: host A's and host B's NAPI thread pinned to these CPUs")
    ap.add_argument("--verbose", action="store_true", help="show the endpoints' output")
    ap.add_argument("--workers", help="ORVELIN_WORKERS for the endpoints (with --only tcp, unset: the default; "
                                      "the per-frame profiles run one worker, whose threads they name)")
    opts = ap.parse_args()
    opts.streams = [int(n) for n in opts.streams.split(",") if n]
    with tunnels.run_folder() as folder:
        if opts.only == "tcp":
            opts.orvelin_env = {"ORVELIN_WORKERS": opts.workers} if opts.workers else {}
            tcp_profile(opts, folder, [])
            return
        opts.orvelin_env = {"ORVELIN_WORKERS": opts.workers or "1"}
        if opts.only in (None, "threads"):
            threads(opts, folder)
        if opts.only in (None, "callgrind"):
            callgrind(opts, folder)
        if opts.only in (None, "strace"):
            strace(opts, folder)


if __name__ == "__main__":
    main()
