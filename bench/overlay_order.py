#!/usr/bin/python3
"""The order in which the overlay's TCP segments reach host B's eth0: for
each binary and model of the hosts' receive (overlay.py --host-own-cpu), in
interleaved repeats on a fresh path, one TCP stream over the hosts' own VXLAN
overlay for --seconds, and tcpdump -Q in on host B's eth0 for --capture
seconds in its middle (its first CAPTURE_SKIP frames left out). The inner
TCP sequence numbers are read in arrival order, datagram by datagram out of
the UDP super-frames: a gap is a segment that came before one of its
predecessors, a late segment is such a predecessor (or a segment seen
before) arriving after it; how late it came is counted in frames at eth0
since the gap it filled. Where host B's eth0 has GRO (--host-own-cpu), the
capture sees what GRO merged as one segment of the merged length.

Usage: bench/overlay_order.py --orvelin BINARY [--compare OTHER ...]
       [--host-own-cpu shared,own,pinned] [--repeats 3] [--seconds 5] [--capture 0.3]
(run by hand as root; needs tcpdump.)
"""
import argparse
import collections
import itertools
import os
import re
import signal
import struct
import threading
import time

import loads
import overlay
import tunnels

VXLAN_PORT = 4789
VXLAN_DATAGRAM = 1472  # UDP payload of one full VXLAN datagram of the overlay: 8 + 14 + 1450
IPERF_PORT = 5201
CAPTURE_MAX = 50000  # frames: tcpdump stops by itself after so many
# Frames at the capture's start that are not counted: a capture's first
# frames can miss some (a whole GRO buffer's super-frames seen as a gap that
# is never filled, with none dropped by the kernel) while tcpdump sets its
# filter up.
CAPTURE_SKIP = 100


def pcap_frames(path):
    """The frames of a pcap file (microsecond timestamps, Ethernet), in order."""
    with open(path, "rb") as f:
        data = f.read()
    offset = 24
    while offset + 16 <= len(data):
        length = struct.unpack_from("<I", data, offset + 8)[0]
        yield data[offset + 16:offset + 16 + length]
        offset += 16 + length


def inner_segments(frame):
    """(sequence number, payload length) of each inner TCP segment to the
    iperf3 port that one frame at host B's eth0 holds: a VXLAN datagram, or a
    UDP super-frame of them, each but the last VXLAN_DATAGRAM bytes."""
    if len(frame) < 42 or frame[12:14] != b"\x08\x00" or frame[23] != 17:
        return
    udp = 14 + (frame[14] & 15) * 4
    if struct.unpack_from("!H", frame, udp + 2)[0] != VXLAN_PORT:
        return
    payload = frame[udp + 8:]
    for start in range(0, len(payload), VXLAN_DATAGRAM):
        inner = payload[start + 8 + 14:start + VXLAN_DATAGRAM]
        if len(inner) < 40 or inner[9] != 6:
            continue
        ihl = (inner[0] & 15) * 4
        tcp = inner[ihl:]
        if len(tcp) < 20 or struct.unpack_from("!H", tcp, 2)[0] != IPERF_PORT:
            continue
        length = struct.unpack_from("!H", inner, 2)[0] - ihl - (tcp[12] >> 4) * 4
        if length > 0:
            yield struct.unpack_from("!I", tcp, 4)[0], length


def order_of(frames):
    """{segments, gaps, late, delays (Counter of how many frames late a
    segment that filled a gap came), seen_again (late segments that filled
    no gap)}."""
    out = dict(segments=0, gaps=0, late=0, delays=collections.Counter(), seen_again=0)
    highest, gaps = None, []
    for index, frame in enumerate(frames):
        for seq, length in inner_segments(frame):
            out["segments"] += 1
            if highest is None:
                highest = seq + length
                continue
            ahead = (seq - highest) & 0xFFFFFFFF
            if ahead == 0:
                highest = seq + length
            elif ahead < 1 << 31:
                out["gaps"] += 1
                gaps.append((highest, seq, index))
                highest = seq + length
            else:
                out["late"] += 1
                filled = [at for start, end, at in gaps
                          if (seq - start) & 0xFFFFFFFF < (end - start) & 0xFFFFFFFF]
                if filled:
                    out["delays"][index - filled[-1]] += 1
                else:
                    out["seen_again"] += 1
    return out


def measure(binary, model, opts, folder):
    """One stream and one capture on a fresh path: order_of's figures, and the stream's."""
    run_opts = argparse.Namespace(**{**vars(opts), "orvelin": binary})
    with tunnels.on_path(tunnels.OrvelinTunnel, run_opts, f"oo{os.getpid() % 100000}-", folder) as (path, tunnel):
        if model != "shared":
            loads.give_hosts_own_cpus(path, opts.napi_cpus if model == "pinned" else None)
        tunnel.start()
        tunnels.wait_reachable(path, tunnel)
        loads.make_overlay(path)
        stream = {}
        load = threading.Thread(target=lambda: stream.update(
            loads.measure_tcp(path, tunnel, opts.seconds, hosts=(loads.OVERLAY_A_IP, loads.OVERLAY_B_IP))))
        load.start()
        capture = os.path.join(folder, "order.pcap")
        try:
            time.sleep(opts.seconds / 2 - opts.capture / 2)
            dump = path.start(path.hb, "tcpdump", "-Z", "root", "-i", "eth0", "-Q", "in", "-s", 0, "-B", 400000,
                              "-c", CAPTURE_MAX, "-w", capture, "udp", "port", VXLAN_PORT, log_name="tcpdump.log")
            deadline = time.monotonic() + 10
            while not os.path.exists(capture) and dump.poll() is None and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(opts.capture)
            path.stop(dump, sig=signal.SIGINT)
        finally:
            load.join(timeout=opts.seconds + 60)
        if not os.path.exists(capture):
            raise RuntimeError(f"tcpdump wrote nothing (log in {folder}/tcpdump.log)")
        figures = order_of(itertools.islice(pcap_frames(capture), CAPTURE_SKIP, None))
        os.remove(capture)
        with open(os.path.join(folder, "tcpdump.log"), errors="replace") as f:
            dropped = re.findall(r"(\d+) packets dropped by kernel", f.read())
    return {**figures, "dropped": int(dropped[-1]) if dropped else None, "gbps": stream.get("gbps", 0.0), "retransmits": stream.get("retransmits", 0)}


def main():
    ap = tunnels.arguments(__doc__)
    ap.add_argument("--compare", action="append", default=[], metavar="BINARY")
    ap.add_argument("--host-own-cpu", type=overlay.host_models, default=["shared"], metavar="MODEL[,MODEL...]",
                    help="the models of the hosts' receive, as overlay.py takes them")
    ap.add_argument("--napi-cpus", type=overlay.cpu_pair, default=(os.cpu_count() - 2, os.cpu_count() - 1),
                    metavar="A,B")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--seconds", type=float, default=5.0)
    ap.add_argument("--capture", type=float, default=0.3, help="seconds of capture (at most 50,000 frames)")
    opts = ap.parse_args()
    runs = [(b, model) for b in [opts.orvelin, *opts.compare] for model in opts.host_own_cpu]
    with tunnels.run_folder() as folder:
        for rep in range(opts.repeats):
            for binary, model in runs if rep % 2 == 0 else runs[::-1]:
                o = measure(binary, model, opts, folder)
                late = ", ".join(f"{n} by {d}" for d, n in sorted(o["delays"].items())) or "none"
                print(f"repeat {rep + 1} {overlay.column(binary, model, opts.napi_cpus)}: {o['gbps']:.2f} Gbit/s, "
                      f"{o['retransmits']} retransmits; {o['segments']} inner segments captured, {o['gaps']} gaps, "
                      f"{o['late']} late (segments by frames late: {late}; {o['seen_again']} seen before); "
                      f"tcpdump dropped {o['dropped'] if o['dropped'] is not None else '?'}", flush=True)


if __name__ == "__main__":
    main()
