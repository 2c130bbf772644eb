"""Soak: two Orvelin endpoints carry raw test frames both ways at once, as
fast as the two hosts can send, for a bounded time.

    host A eth0 == lan0 [endpoint A] wan0 ==UDP== wan0 [endpoint B] lan0 == eth0 host B

Every frame carries its direction, a sequence number, its length and a
CRC-32 over all of that and its payload. Required: no frame arrives
corrupted, none twice, none out of order within its direction. Losses
(packet sockets and UDP under overload) are counted and printed, never
hidden, and every one of them must be accounted for by a drop counter of the
kernel or of the endpoints (a datagram whose worker was busy, in the status
file). The four counters of each endpoint must agree with what the hosts
sent and saw, and the endpoints' resident memory must not grow once warm.

Short form (the test command): about 8 s of load. Long form:
    ORVELIN_SOAK_SECONDS=60 /usr/bin/python3 tests/netns/test_soak.py build/orvelin
"""
import hashlib
import itertools
import json
import multiprocessing
import os
import random
import re
import shutil
import socket
import struct
import sys
import tempfile
import threading
import time
import unittest
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
# A build under ThreadSanitizer calls into its runtime (__tsan_init).
with open(BINARY, "rb") as binary_file:
    THREAD_SANITIZER = b"__tsan_init" in binary_file.read()
SECONDS = float(os.environ.get("ORVELIN_SOAK_SECONDS", "8"))
if not 4 <= SECONDS <= 100:
    sys.exit("ORVELIN_SOAK_SECONDS: 4 to 100 (the status bytes are counted modulo 128)")

# A soak frame: Ethernet header with the test EtherType, then
#   direction (1 byte: 0 from host A, 1 from host B), sequence number (8),
#   frame length (2), CRC-32 of the bytes from the direction up to the end
#   of the frame, the CRC field counted as zero (4), then the payload.
# Every length is a multiple of UNIT, while a link-status datagram is one
# byte: the byte count an endpoint took from the tunnel, modulo UNIT, is
# then the number of status datagrams among its packets (under UNIT of them
# in any run this test makes, which lasts at most 100 s).
HEAD = struct.Struct("!6s6sHBQHI")
UNIT = 128
LENGTHS = [UNIT * k for k in range(1, 12)]  # 128 to 1408 bytes, within the MTU
PATTERN = random.Random(7).randbytes(1 << 14)


def frame_length(seq):
    return LENGTHS[(seq * 7) % len(LENGTHS)]


def soak_frame(direction, seq):
    length = frame_length(seq)
    offset = (seq * 131) % 8192
    payload = PATTERN[offset:offset + length - HEAD.size]
    head = HEAD.pack(net.TEST_DST, net.TEST_SRC, net.TEST_ETHERTYPE, direction, seq, length, 0)
    crc = zlib.crc32(payload, zlib.crc32(head[14:]))
    return HEAD.pack(net.TEST_DST, net.TEST_SRC, net.TEST_ETHERTYPE, direction, seq, length, crc) + payload


def check_frame(data):
    """(direction, seq, length) of an intact soak frame, or None."""
    if len(data) < HEAD.size:
        return None
    _, _, _, direction, seq, length, crc = HEAD.unpack_from(data)
    if length != len(data):
        return None
    blank = data[:HEAD.size - 4] + b"\0\0\0\0"
    if zlib.crc32(data[HEAD.size:], zlib.crc32(blank[14:])) != crc:
        return None
    return direction, seq, length


def packet_socket(namespace):
    with netns.inside(namespace):
        s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.htons(net.ETH_P_ALL))
        # The observers are not to be the bottleneck: room for a few
        # seconds of frames in each direction.
        s.setsockopt(socket.SOL_SOCKET, net.SO_RCVBUFFORCE, 64 << 20)
        s.setsockopt(socket.SOL_SOCKET, net.SO_SNDBUFFORCE, 4 << 20)
        s.bind(("eth0", 0))
    return s


def send_frames(sock, direction, seconds, results):
    """Sends soak frames as fast as the socket takes them, for seconds."""
    sent = sent_bytes = errors = 0
    deadline = time.monotonic() + seconds
    seq = 0
    while True:
        if seq % 256 == 0 and time.monotonic() >= deadline:
            break
        data = soak_frame(direction, seq)
        try:
            sock.send(data)
            sent += 1
            sent_bytes += len(data)
        except OSError:
            errors += 1  # not on the wire: not counted as sent
        seq += 1
    results.put(("sent", direction, {"frames": sent, "bytes": sent_bytes, "errors": errors,
                                     "attempts": seq}))


def receive_frames(sock, direction, seconds, results):
    """Takes what arrives until a quiet second after the senders' time."""
    got = got_bytes = corrupted = out_of_order = others = status_frames = 0
    last = -1
    first_bad = None
    buf = bytearray(65536)
    sock.settimeout(1.0)
    deadline = time.monotonic() + seconds + 30
    sender_end = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            n = sock.recv_into(buf)
        except socket.timeout:
            if time.monotonic() > sender_end + 1:
                break
            continue
        data = bytes(buf[:n])
        if n < 14 or data[12:14] != struct.pack("!H", net.TEST_ETHERTYPE):
            # The far endpoint's link-status byte travels as a frame too.
            if n <= 14 and data[1:] == bytes(n - 1):
                status_frames += 1
            else:
                others += 1
            continue
        checked = check_frame(data)
        if checked is None or checked[0] != direction:
            corrupted += 1
            first_bad = first_bad or data[:64].hex()
            continue
        _, seq, length = checked
        if seq <= last:
            out_of_order += 1  # a duplicate or a frame behind a later one
            first_bad = first_bad or f"seq {seq} after {last}"
        last = max(last, seq)
        got += 1
        got_bytes += length
    raw = sock.getsockopt(net.SOL_PACKET, net.PACKET_STATISTICS, 8)
    _, drops = struct.unpack("II", raw)
    results.put(("received", direction, {
        "frames": got, "bytes": got_bytes, "corrupted": corrupted, "out_of_order": out_of_order,
        "others": others, "status_frames": status_frames, "socket_drops": drops,
        "last_seq": last, "first_bad": first_bad}))


def vm_rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise AssertionError("no VmRSS")


def udp_receive_drops(topo, namespace):
    """UDP datagrams that reached the namespace's only UDP socket and were
    dropped there (a full receive buffer, mostly); InErrors takes in the
    RcvbufErrors and every other such drop."""
    return topo.snmp(namespace, "Udp")["InErrors"]


def packet_socket_drops(topo, namespace, pid):
    """Frames the packet sockets of process pid (one per worker) dropped for
    a full receive queue (the kernel's socket drop counters, as ss shows
    them)."""
    lines = topo.run(namespace, "ss", "-0", "-m", "-e", "-p", "-n").stdout.splitlines()
    drops = []
    for i, line in enumerate(lines):
        if f"pid={pid}," in line:
            # The socket's details follow on indented lines (a fanout group's too).
            details = " ".join(itertools.takewhile(lambda l: l[:1].isspace(), lines[i + 1:]))
            drops.append(int(re.search(r"skmem:\(.*\bd(\d+)\)", details)[1]))
    if not drops:
        raise AssertionError(f"no packet socket of pid {pid} in {namespace}:\n" + "\n".join(lines))
    return sum(drops)


def link_drops(topo, namespace, ifname):
    """(tx dropped, rx dropped) of an interface."""
    out = topo.run(namespace, "ip", "-s", "-j", "link", "show", ifname).stdout
    stats = json.loads(out)[0]["stats64"]
    return stats["tx"]["dropped"], stats["rx"]["dropped"]


def worker_busy_drops(path):
    """The datagrams from the tunnel that an endpoint dropped because their
    worker was busy, as its status file tells."""
    with open(path) as f:
        found = re.search(r'^orvelin_dropped_total\{[^}]*reason="worker_busy"\} (\d+)$', f.read(), re.M)
    return int(found.group(1))


class Soak(unittest.TestCase):
    def test_both_directions_under_load(self):
        status_dir = tempfile.mkdtemp(prefix="orvelin-soak-")
        self.addCleanup(shutil.rmtree, status_dir, True)
        status = {side: os.path.join(status_dir, f"{side}.prom") for side in "ab"}
        with netns.Topology() as topo:
            started = time.monotonic()
            sites = net.TwoSites(topo, BINARY, env={"ORVELIN_STATUS_FILE": status["a"]},
                                 env_b={"ORVELIN_STATUS_FILE": status["b"]})
            serving = time.monotonic()
            socks = {"a": packet_socket(sites.host_a), "b": packet_socket(sites.host_b)}
            for sock in socks.values():
                self.addCleanup(sock.close)
            endpoints = {"a": sites.a, "b": sites.b}
            pids = {side: e.pid for side, e in endpoints.items()}
            for side, pid in pids.items():
                with open(f"/proc/{pid}/comm") as f:
                    self.assertEqual(f.read().strip(), "orvelin", f"endpoint {side} pid")

            ctx = multiprocessing.get_context("fork")
            results = ctx.Queue()
            workers = [
                ctx.Process(target=send_frames, args=(socks["a"], 0, SECONDS, results)),
                ctx.Process(target=send_frames, args=(socks["b"], 1, SECONDS, results)),
                ctx.Process(target=receive_frames, args=(socks["b"], 0, SECONDS, results)),
                ctx.Process(target=receive_frames, args=(socks["a"], 1, SECONDS, results)),
            ]
            began = time.monotonic()
            for w in workers:
                w.start()
            # Resident memory, once a second: the first sample after the
            # warm-up (a quarter of the run, at least 2 s) against the last.
            warm_after = max(2.0, SECONDS / 4)
            samples = []
            while time.monotonic() - began < SECONDS:
                time.sleep(1.0)
                samples.append((time.monotonic() - began,
                                {s: vm_rss_kib(p) for s, p in pids.items()}))
            collected = {}
            for _ in workers:
                kind, direction, figures = results.get(timeout=SECONDS + 60)
                collected[kind, direction] = figures
            for w in workers:
                w.join(10)
            # Nothing is in flight any more but the status bytes.
            time.sleep(0.5)
            counters = {side: e.counters() for side, e in endpoints.items()}
            # The status files are written once a second: one more second
            # and they hold every drop of the load.
            time.sleep(1.2)
            # How many status bytes each endpoint can have sent by now: one
            # a second from its start, a little later under a sanitizer.
            now = time.monotonic()
            status_window = {side: (int(0.75 * (now - serving)) - 2, int(now - started) + 1) for side in "ab"}
            drops = {
                "udp_socket": {"a": udp_receive_drops(topo, sites.end_a),
                               "b": udp_receive_drops(topo, sites.end_b)},
                "wan_tx": {"a": link_drops(topo, sites.end_a, "wan0")[0],
                           "b": link_drops(topo, sites.end_b, "wan0")[0]},
                "lan_tx": {"a": link_drops(topo, sites.end_a, "lan0")[0],
                           "b": link_drops(topo, sites.end_b, "lan0")[0]},
                "host_tx": {"a": link_drops(topo, sites.host_a, "eth0")[0],
                            "b": link_drops(topo, sites.host_b, "eth0")[0]},
                "endpoint_socket": {"a": packet_socket_drops(topo, sites.end_a, pids["a"]),
                                    "b": packet_socket_drops(topo, sites.end_b, pids["b"])},
                "worker_busy": {side: worker_busy_drops(status[side]) for side in "ab"},
            }
            self.report(collected, counters, drops, samples, warm_after)
            self.check_integrity(collected)
            self.check_counters(collected, counters, drops, status_window)
            self.check_memory(samples, warm_after)
            self.assertEqual(sites.stop(), (1, 1))

    def report(self, collected, counters, drops, samples, warm_after):
        print(f"\nsoak: {SECONDS:g} s of load, both directions at once")
        for direction, (src, dst) in enumerate((("a", "b"), ("b", "a"))):
            sent = collected["sent", direction]
            got = collected["received", direction]
            lost = sent["frames"] - got["frames"]
            print(f"  host {src} -> host {dst}: sent {sent['frames']} frames ({sent['bytes']} bytes,"
                  f" {sent['frames'] / SECONDS:.0f}/s, {sent['errors']} send errors),"
                  f" arrived intact {got['frames']}, lost {lost}"
                  f" ({100.0 * lost / max(1, sent['frames']):.2f} %), corrupted {got['corrupted']},"
                  f" duplicated or reordered {got['out_of_order']},"
                  f" status frames {got['status_frames']}, other frames {got['others']}")
            print(f"    lost where: {drops['endpoint_socket'][src]} at endpoint {src}'s packet socket,"
                  f" {drops['host_tx'][src]} on host {src}'s link,"
                  f" {drops['udp_socket'][dst]} datagrams at endpoint {dst}'s UDP socket (status bytes"
                  f" included), {drops['wan_tx'][src]} on the WAN link,"
                  f" {drops['worker_busy'][dst]} for a busy worker of endpoint {dst}, {drops['lan_tx'][dst]} on"
                  f" host {dst}'s link, {got['socket_drops']} at host {dst}'s capture socket")
        for side in ("a", "b"):
            print(f"  endpoint {side} counters: received {counters[side][0]} packets"
                  f" {counters[side][1]} bytes, sent {counters[side][2]} packets {counters[side][3]} bytes")
        print(f"  kernel drops: {drops}; capture socket drops: host b"
              f" {collected['received', 0]['socket_drops']}, host a {collected['received', 1]['socket_drops']}")
        warm = next((s for t, s in samples if t >= warm_after), samples[-1][1])
        print(f"  VmRSS after warm-up {warm} KiB, at the end {samples[-1][1]} KiB")

    def check_integrity(self, collected):
        for direction in (0, 1):
            got = collected["received", direction]
            self.assertEqual(got["corrupted"], 0, f"direction {direction}: {got['first_bad']}")
            self.assertEqual(got["out_of_order"], 0, f"direction {direction}: {got['first_bad']}")
            self.assertGreater(got["frames"], 0, f"direction {direction}: nothing arrived")
            self.assertEqual(got["others"], 0, f"direction {direction}: frames of unknown kind")
            sent = collected["sent", direction]
            self.assertLessEqual(got["frames"], sent["frames"])

    def check_counters(self, collected, counters, drops, status_window):
        """Each frame counted once at each stage; every loss has a drop
        counter that owns it."""
        for direction, (src, dst) in enumerate((("a", "b"), ("b", "a"))):
            sent = collected["sent", direction]
            got = collected["received", direction]
            rx_packets, rx_bytes, _, _ = counters[src]
            _, _, tx_packets, tx_bytes = counters[dst]
            statuses = tx_bytes % UNIT  # the source endpoint's status bytes
            frames_at_dst = tx_packets - statuses
            frame_bytes_at_dst = tx_bytes - statuses
            where = f"host {src} -> host {dst}"
            # Host to source endpoint: every frame sent is counted, or was
            # dropped by the link or by the endpoint's full packet socket.
            before_endpoint = drops["host_tx"][src] + drops["endpoint_socket"][src]
            self.assertEqual(sent["frames"], rx_packets + before_endpoint,
                             f"{where}: {sent['frames']} sent, {rx_packets} counted,"
                             f" {before_endpoint} dropped before the endpoint")
            self.assertEqual(rx_bytes % UNIT, 0, f"{where}: bytes of a frame not counted whole")
            self.assertLessEqual(rx_bytes + before_endpoint * LENGTHS[0], sent["bytes"], where)
            self.assertLessEqual(sent["bytes"], rx_bytes + before_endpoint * LENGTHS[-1], where)
            # Through the tunnel: each counted frame is one datagram, and so
            # is each status byte; what did not reach the far endpoint's
            # interface was dropped by its full UDP socket, by the link, or by
            # the far endpoint for a worker that was busy. Those drops can
            # hold status bytes too, at most as many as the source sent.
            tunnel_drops = drops["udp_socket"][dst] + drops["wan_tx"][src] + drops["worker_busy"][dst]
            lost_statuses = frames_at_dst + tunnel_drops - rx_packets
            low, high = status_window[src]
            self.assertGreaterEqual(lost_statuses, 0,
                                    f"{where}: {rx_packets} counted, {frames_at_dst} taken from the"
                                    f" tunnel, {tunnel_drops} dropped on the way")
            self.assertLessEqual(statuses + lost_statuses, high, where)
            self.assertGreaterEqual(statuses + lost_statuses, low, where)
            if tunnel_drops == 0:
                self.assertEqual(rx_bytes, frame_bytes_at_dst, where)
            else:
                frame_drops = tunnel_drops - lost_statuses
                self.assertLessEqual(frame_bytes_at_dst + frame_drops * LENGTHS[0], rx_bytes, where)
                self.assertLessEqual(rx_bytes, frame_bytes_at_dst + frame_drops * LENGTHS[-1], where)
            # Far endpoint to host: every frame taken from the tunnel went
            # onto the LAN, where the host saw it or a drop counter has it.
            # A status byte is too short for a frame and does not get onto
            # the wire; the far host sees at most that many.
            onto_lan = got["frames"] + got["socket_drops"] + drops["lan_tx"][dst]
            self.assertEqual(frames_at_dst, onto_lan,
                             f"{where}: {frames_at_dst} frames taken from the tunnel, {got['frames']}"
                             f" seen, {got['socket_drops']} dropped by the capture,"
                             f" {drops['lan_tx'][dst]} by the link")
            self.assertLessEqual(got["status_frames"], statuses, where)
            if got["socket_drops"] + drops["lan_tx"][dst] == 0:
                self.assertEqual(frame_bytes_at_dst, got["bytes"], where)

    def check_memory(self, samples, warm_after):
        warm = next((s for t, s in samples if t >= warm_after), None)
        self.assertIsNotNone(warm, "run too short for a memory sample after warm-up")
        end = samples[-1][1]
        for side in ("a", "b"):
            # Everything is taken at start-up; a little slack for the
            # allocator and sanitizer runtimes. ThreadSanitizer's runtime
            # goes on growing its own tables for a while under a load of
            # many threads on a busy machine (to some 68 MiB here, with the
            # binary of before the quiet path as with today's; 4 to 5 MiB
            # within one soak), as much as the load on the machine has it,
            # so under it the bound only catches a leak that grows with the
            # traffic; the plain build's bound is the program's own.
            slack = 16384 if THREAD_SANITIZER else 2048
            self.assertLessEqual(end[side] - warm[side], slack,
                                 f"endpoint {side} grew from {warm[side]} to {end[side]} KiB")


OVERLAY = {"a": "198.18.20.1", "b": "198.18.20.2"}


class TcpSoak(unittest.TestCase):
    """TCP both ways at once through the two endpoints at stock offloads,
    for the soak's time, over the hosts' own LAN and over a VXLAN overlay
    that the hosts run on it: super-frames segmented (encapsulated ones
    too), checksums completed inside the overlay, trains both ways, and
    merges onto a LAN interface whose gso_max_segs splits them, so that the
    kernel segments what is left over, which must never come back into the
    tunnel. Every transfer must arrive whole by SHA-256, nothing may end an
    endpoint, and their memory must not grow once warm."""

    CHUNK = 4 << 20

    def test_tcp_both_ways_plain_and_over_an_overlay(self):
        net.need_tools("ethtool")
        with netns.Topology() as topo:
            sites = net.TwoSites(topo, BINARY, wan_mtu=1600, start=False)
            for namespace in (sites.end_a, sites.end_b):
                topo.run(namespace, "ip", "link", "set", "lan0", "gso_max_segs", "8")
            for side, other in (("a", "b"), ("b", "a")):
                host = sites.host(side)
                topo.run(host, "ip", "link", "add", "vx0", "type", "vxlan", "id", "42", "dstport", "4789",
                         "remote", sites.address(other), "local", sites.address(side), "dev", "eth0")
                topo.run(host, "ip", "addr", "add", f"{OVERLAY[side]}/24", "dev", "vx0")
                topo.run(host, "ip", "link", "set", "vx0", "up")
            sites.start()
            pids = {"a": sites.a.pid, "b": sites.b.pid}
            data = os.urandom(self.CHUNK)
            digest = hashlib.sha256(data).hexdigest()
            began = time.monotonic()
            rounds = {}
            failures = []

            def stream(side, port, to):
                done = 0
                # Bounded in count as well as in time.
                while time.monotonic() - began < SECONDS and done < 10000:
                    try:
                        got, count, _ = sites.transfer(data, side=side, port=port, timeout=30, to=to)
                    except AssertionError as e:
                        failures.append(f"{side} to {to or 'lan'}: {e}")
                        return
                    if (got, count) != (digest, len(data)):
                        failures.append(f"{side} to {to or 'lan'}: {count} bytes, sha256 {got}")
                        return
                    done += 1
                rounds[side, to] = done

            streams = [threading.Thread(target=stream, args=(side, port, to), daemon=True)
                       for side, port, to in (("a", 5301, None), ("b", 5302, None),
                                              ("a", 5303, OVERLAY["b"]), ("b", 5304, OVERLAY["a"]))]
            for thread in streams:
                thread.start()
            samples = []
            while time.monotonic() - began < SECONDS:
                time.sleep(1.0)
                samples.append((time.monotonic() - began, {s: vm_rss_kib(p) for s, p in pids.items()}))
            for thread in streams:
                thread.join(SECONDS + 90)
            print(f"  transfers of {self.CHUNK >> 20} MiB in {SECONDS:.0f} s: "
                  + ", ".join(f"{side} to {to or 'lan'} {n}" for (side, to), n in rounds.items()), flush=True)
            self.assertEqual(failures, [])
            self.assertEqual(len(rounds), 4, "a stream did not finish")
            self.assertTrue(all(n > 0 for n in rounds.values()), rounds)
            Soak.check_memory(self, samples, max(2.0, SECONDS / 4))
            self.assertEqual(sites.stop(), (1, 1))


if __name__ == "__main__":
    net.run_tests()
