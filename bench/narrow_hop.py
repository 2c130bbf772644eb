#!/usr/bin/python3
"""TCP over a narrow hop that filters ICMP: host A == endpoint A -- 1500 --
router -- 1400 -- router -- 1500 -- endpoint B == host B, the routers dropping
the "fragmentation needed" and "packet too big" messages that they make
(orvelin_net.NarrowHop). For each WAN family and repeat, each in a fresh
topology: Orvelin (and, with --compare, a second binary), then kernel VXLAN
bridged to lan0 as the benchmark sets it up; iperf3 each way for --seconds after the
first two (left out: they hold the black hole's discovery), with the
fragments made or taken in on the way.

Usage: bench/narrow_hop.py --orvelin NEW [--compare OLD] [--repeats N] [--seconds S] [--icmp]
(--icmp: the same path with the routers' ICMP let through, for the
behaviour where path MTU discovery works.)
(by hand, as root.)
"""
import argparse
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

PORT = 5301


def iperf(topo, path, reverse, seconds):
    """(Gbit/s received, retransmits) of one iperf3 run from host A (from
    host B with reverse); (0, why) when it failed."""
    server = topo.start(path.host_b, "iperf3", "-s", "-1", "-p", str(PORT))
    time.sleep(0.5)
    args = ["iperf3", "-c", path.HOST_B, "-p", str(PORT), "-t", str(seconds + 2), "-O", "2", "-J"]
    out = topo.run(path.host_a, *args, *(["-R"] if reverse else []), check=False, timeout=seconds + 40).stdout
    topo.stop(server)
    try:
        end = json.loads(out)["end"]
        return round(end["sum_received"]["bits_per_second"] / 1e9, 2), end["sum_sent"].get("retransmits", 0)
    except (ValueError, KeyError):
        return 0.0, "failed"


def both_ways(topo, path, seconds):
    before = path.fragments()
    rates = [iperf(topo, path, False, seconds), iperf(topo, path, True, seconds)]
    return rates, path.fragments() - before


def start_vxlan(topo, path, family):
    a, _, _, _, _, b, _ = path.WAN[family]
    for ns, local, remote in ((path.end_a, a, b), (path.end_b, b, a)):
        topo.run(ns, "ip", "link", "add", "vx0", "type", "vxlan", "id", "42", "local", local, "remote", remote,
                 "dstport", "4789", "dev", "wan0")
        topo.run(ns, "ip", "link", "add", "br0", "type", "bridge")
        for port in ("lan0", "vx0"):
            topo.run(ns, "ip", "link", "set", port, "master", "br0", "up")
        topo.run(ns, "ip", "link", "set", "br0", "up")
    time.sleep(1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--orvelin", required=True)
    parser.add_argument("--compare")
    parser.add_argument("--repeats", type=int, default=2)
    parser.add_argument("--seconds", type=int, default=4)
    parser.add_argument("--icmp", action="store_true", help="let the routers' ICMP through")
    opts = parser.parse_args()
    binaries = [opts.orvelin] + ([opts.compare] if opts.compare else [])
    for family in (socket.AF_INET, socket.AF_INET6):
        wan = "IPv6" if family == socket.AF_INET6 else "IPv4"
        for repeat in range(opts.repeats):
            # A topology of its own for each: the path MTU that a kernel
            # learned would outlive the tunnel that made it learn it.
            for binary in binaries + [None]:
                with netns.Topology() as topo:
                    path = net.NarrowHop(topo, binary, family, filter_icmp=not opts.icmp)
                    if binary is None:
                        start_vxlan(topo, path, family)
                    rates, fragments = both_ways(topo, path, opts.seconds)
                    if binary is not None:
                        path.stop()
                    print(f"{wan} {repeat}: {binary or 'kernel VXLAN'}: A to B {rates[0]}, B to A {rates[1]}"
                          f" (Gbit/s, retransmits); {fragments} fragments", flush=True)

if __name__ == "__main__":
    main()
