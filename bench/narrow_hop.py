#!/usr/bin/python3
"""TCP over a narrow hop that filters ICMP: host A == endpoint A -- 1500 --
router -- 1400 -- router -- 1500 -- endpoint B == host B, the routers dropping
the "fragmentation needed" and "packet too big" messages that they make
(orvelin_net.NarrowHop). For each WAN family and repeat, in one topology:
Orvelin (and, with --compare, a second binary), then kernel VXLAN bridged to
lan0 as the benchmark sets it up; iperf3 each way for --seconds after the
first two (left out: they hold the black hole's discovery), with the
fragments made or taken in on the way.

Usage: bench/narrow_hop.py --orvelin NEW [--compare OLD] [--repeats N] [--seconds S]
(by hand, as root.)
"""
import argparse
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lib"))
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
    opts = parser.parse_args()
    binaries = [opts.orvelin] + ([opts.compare] if opts.compare else [])
    for family in (socket.AF_INET, socket.AF_INET6):
        wan = "IPv6" if family == socket.AF_INET6 else "IPv4"
        for repeat in range(opts.repeats):
            with net.Topology() as topo:
                path = net.NarrowHop(topo, None, family)
                for binary in binaries:
                    path.b = topo.orvelin(binary, path.end_b, "lan0", 7002, path.WAN[family][0], 7001)
                    path.a = topo.orvelin(binary, path.end_a, "lan0", 7001, path.WAN[family][5], 7002)
                    rates, fragments = both_ways(topo, path, opts.seconds)
                    path.stop()
                    print(f"{wan} {repeat}: {binary}: A to B {rates[0]}, B to A {rates[1]} (Gbit/s, retransmits);"
                          f" {fragments} fragments", flush=True)
                start_vxlan(topo, path, family)
                rates, fragments = both_ways(topo, path, opts.seconds)
                print(f"{wan} {repeat}: kernel VXLAN: A to B {rates[0]}, B to A {rates[1]}; {fragments} fragments",
                      flush=True)


if __name__ == "__main__":
    main()
