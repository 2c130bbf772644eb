#!/usr/bin/python3
"""Tests of the benchmark's own logic, which needs no namespace and no root:
the command line (stream counts, Orvelin's environment, the overlay's models
of the hosts), what runs where, iperf3's reports summed over parallel
streams, the rows, table and CSV of parallel TCP, the isolation figure's
median probe and target, where the TCP profile and the floor's put a
sample, and the order of the overlay's segments read from frames at host B.
bench/run.sh --short runs them first; by hand:
/usr/bin/python3 bench/test_bench.py"""
import argparse
import csv
import json
import os
import struct
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402
import floor  # noqa: E402
import loads  # noqa: E402
import overlay  # noqa: E402
import overlay_order  # noqa: E402
import profile as tcp_profile  # noqa: E402  (bench/profile.py, not the standard library's)
import report  # noqa: E402
import tunnels  # noqa: E402

if not hasattr(tcp_profile, "area_of"):
    raise ImportError("imported the standard library's profile, not bench/profile.py")


class CommandLine(unittest.TestCase):
    def test_stream_counts(self):
        for text, counts in (("1,4,8", [1, 4, 8]), ("8,1,8", [1, 8]), ("16", [16]), (" 2, 4 ", [2, 4])):
            with self.subTest(text=text):
                self.assertEqual(bench.stream_counts(text), counts)
        for text in ("", "0", "65", "1,x", "-1"):
            with self.subTest(text=text):
                with self.assertRaises(argparse.ArgumentTypeError):
                    bench.stream_counts(text)

    def test_orvelin_env_pairs_merge_over_options(self):
        ap = tunnels.arguments("")
        opts = ap.parse_args(["--orvelin", "x", "--orvelin-env", "ORVELIN_WORKERS=1,A=b=c",
                              "--orvelin-env", "ORVELIN_WORKERS=4", "--orvelin-env", "EMPTY="])
        self.assertEqual(opts.orvelin_env, {"ORVELIN_WORKERS": "4", "A": "b=c", "EMPTY": ""})
        self.assertEqual(ap.parse_args(["--orvelin", "x"]).orvelin_env, {})
        for bad in ("NOVALUE", "=1", "1A=2", "A B=1"):
            with self.subTest(bad=bad):
                with self.assertRaises(argparse.ArgumentTypeError):
                    tunnels.env_pairs(bad)

    def test_overlay_host_models(self):
        for args, models in (([], ["shared"]), (["--host-own-cpu"], ["own"]),
                             (["--host-own-cpu", "shared,own"], ["shared", "own"]),
                             (["--host-own-cpu", "pinned, shared,pinned"], ["pinned", "shared"])):
            with self.subTest(args=args):
                self.assertEqual(overlay.parse(["--orvelin", "x", *args]).host_own_cpu, models)
        for text in ("", "inline", "own,threaded"):
            with self.subTest(text=text):
                with self.assertRaises(argparse.ArgumentTypeError):
                    overlay.host_models(text)
        self.assertEqual(overlay.cpu_pair("0,3"), (0, 3))
        for text in ("1", "1,2,3", "a,b", f"0,{os.cpu_count()}", "-1,0"):
            with self.subTest(text=text):
                with self.assertRaises(argparse.ArgumentTypeError):
                    overlay.cpu_pair(text)

    def test_orvelin_starts_with_the_variables(self):
        """The endpoint's process gets the variables on top of this one's environment."""
        started = []

        class Topo:
            def start(self, ns, *cmd, **kwargs):
                started.append((ns, cmd, kwargs))
                return None

        with tempfile.TemporaryDirectory() as folder:
            path = object.__new__(tunnels.Path)
            path.topo, path.folder, path.ea, path.eb = Topo(), folder, "ns-ea", "ns-eb"
            opts = argparse.Namespace(orvelin="/bin/orvelin", orvelin_env={"ORVELIN_WORKERS": "3"})
            tunnels.OrvelinTunnel(path, opts).endpoint("b")
            opts.orvelin_env = {}
            tunnels.OrvelinTunnel(path, opts).endpoint("a")
        (ns, cmd, kwargs), (_, _, plain) = started
        self.assertEqual((ns, cmd[0]), ("ns-eb", "/bin/orvelin"))
        self.assertEqual(kwargs["env"]["ORVELIN_WORKERS"], "3")
        self.assertEqual(kwargs["env"]["PATH"], os.environ["PATH"])
        self.assertIsNone(plain["env"])  # no variables: the environment as it is

    def test_plan_runs_the_streams_at_stock_and_gro_only(self):
        opts = argparse.Namespace(short=False, streams=[1, 4, 8])
        self.assertEqual(bench.plan("stock", 1600, "tinc", opts)["tcp"], [1, 4, 8])
        self.assertEqual(bench.plan("gro", 1600, "tinc", opts)["tcp"], [1, 4, 8])
        self.assertEqual(bench.plan("off", 1600, "tinc", opts)["tcp"], [1])
        self.assertEqual(bench.plan("stock", 1500, "tinc", opts)["tcp"], [1])
        short = argparse.Namespace(short=True, streams=[1, 8])
        self.assertEqual(bench.plan("stock", 1600, "vxlan", short)["tcp"], [1, 8])
        self.assertEqual(bench.plan("gro", 1600, "orvelin", short)["tcp"], [1])
        self.assertIsNone(bench.plan("gro", 1600, "vxlan", short))


def iperf3_json(streams, retransmits=0, hosts=(tunnels.HOST_A_IP, tunnels.HOST_B_IP), error=None):
    """An iperf3 -J client report of streams (bits/s each), as iperf3 3.12 writes it."""
    total = sum(streams)
    report = {"start": {"connected": [{"local_host": hosts[0], "remote_host": hosts[1]}]},
              "end": {"streams": [{"receiver": {"bits_per_second": b, "bytes": int(b / 8)}} for b in streams],
                      "sum_received": {"bits_per_second": total, "bytes": int(total / 8)},
                      "sum_sent": {"retransmits": retransmits}}}
    if error:
        report = {"start": {"connected": []}, "end": {}, "error": error}
    return json.dumps(report)


class Iperf3Reports(unittest.TestCase):
    def read(self, text):
        with tempfile.NamedTemporaryFile("w", suffix=".json") as f:
            f.write(text)
            f.flush()
            return loads.iperf3_report(f.name)

    def test_reports(self):
        self.assertEqual(self.read(iperf3_json([2e9, 3e9], retransmits=7)), (625000000, 5e9, [2e9, 3e9], 7, ""))
        received, bps, per, retr, note = self.read(iperf3_json([], error="unable to connect to server"))
        self.assertEqual((received, bps, per, retr), (0, 0.0, [], 0))
        self.assertIn("unable to connect", note)
        self.assertEqual(self.read("")[4], "iperf3 wrote no report")  # killed before it wrote anything

    def test_a_run_between_other_hosts_is_refused(self):
        with self.assertRaisesRegex(RuntimeError, "not host A and host B"):
            self.read(iperf3_json([1e9], hosts=("198.18.0.1", tunnels.HOST_B_IP)))


def fake_results():
    """Figures as run_loads puts them, for two tunnels at stock: one stream
    and eight, tinc's eight streams stalled."""
    r = {}
    put = lambda tunnel, metric, *values: r.setdefault(("stock", "wan1600", metric, tunnel), []).extend(values)
    put("orvelin", "tcp", 10.0, 12.0, 11.0)
    put("orvelin", "tcp_cores", 2.9, 3.0, 3.1)
    put("orvelin", "tcp8", 13.0, 13.5, 12.5)
    put("orvelin", "tcp8_min", 1.0, 1.2, 1.1)
    put("orvelin", "tcp8_cv", 0.4, 0.5, 0.6)
    put("orvelin", "tcp8_cores", 3.0, 3.0, 3.0)
    put("tinc", "tcp", 1.0, 1.0, 1.0)
    put("tinc", "tcp8", 0.001, 0.002, 2.0)
    return r


class ParallelRows(unittest.TestCase):
    def test_stream_counts_of_metric_keys(self):
        self.assertEqual(report.stream_counts(["tcp", "tcp_cpu", "tcp8_cv", "tcp4", "tcp16_cores", "rtt_median"]),
                         [4, 8, 16])
        self.assertEqual(report.stream_counts(["tcp", "tcp_retrans"]), [])

    def test_rows_ratios_and_stalls(self):
        rows = report.summarise(fake_results(), loads.RssLog())
        get = {(r["metric"], r["tunnel"]): r for r in rows}
        agg = get[("tcp8", "orvelin")]
        self.assertEqual((agg["median"], agg["min"], agg["max"], agg["n"]), (13.0, 12.5, 13.5, 3))
        self.assertEqual(get[("tcp8_cv", "orvelin")]["median"], 0.5)
        # tinc's median 8-stream run stalled: marked, and no ratio to it.
        self.assertEqual(get[("tcp8", "tinc")]["note"], "stalled in 2 of 3")
        self.assertIsNone(agg["ratio_tinc"])
        self.assertAlmostEqual(get[("tcp", "orvelin")]["ratio_tinc"], 11.0)
        self.assertEqual(get[("tcp", "orvelin")]["note"], "")

    def test_table_and_csv(self):
        rows = report.summarise(fake_results(), loads.RssLog())
        lines = report.overview(rows, {})
        line = next(line for line in lines if "TCP x8 A->B" in line)
        self.assertEqual(line.split()[4:6], ["13.0", "0.00200*"])
        order = [next(i for i, line in enumerate(lines) if label in line)
                 for label in ("TCP A->B [", "TCP tunnel cores", "TCP x8 A->B", "TCP x8 slowest", "TCP x8 stream CV")]
        self.assertEqual(order, sorted(order))
        with tempfile.TemporaryDirectory() as out:
            report.write_csv(rows, out)
            with open(os.path.join(out, "benchmark.csv")) as f:
                got = {(r["metric"], r["tunnel"]): r for r in csv.DictReader(f)}
        self.assertEqual(float(got[("tcp8_min", "orvelin")]["median"]), 1.1)
        self.assertEqual(got[("tcp8", "tinc")]["note"], "stalled in 2 of 3")


class IsolationFigure(unittest.TestCase):
    def test_plan_probes_beside_a_flood_at_stock_only(self):
        opts = argparse.Namespace(short=True, streams=[1, 8])
        self.assertTrue(bench.plan("stock", 1600, "tinc", opts)["isolation"])
        self.assertNotIn("isolation", bench.plan("gro", 1600, "orvelin", opts))
        self.assertNotIn("isolation", bench.plan("stock", 1500, "orvelin", opts))

    def test_the_median_probe(self):
        """One probe beside the flood moves no figure; a probe with no reply
        at all has no RTT, and most such leave none."""
        results = [(0.25, 0.5, 0.0), (50.0, 900.0, 0.9), (0.5, 1.0, 0.01), (None, None, 1.0), (0.75, 1.5, 0.0)]
        self.assertEqual(loads.median_probe(results), (0.625, 1.25, 0.01))
        self.assertEqual(loads.median_probe([(None, None, 1.0), (None, None, 1.0), (0.2, 0.3, 0.0)]),
                         (None, None, 1.0))

    def test_target_met_or_not(self):
        for busy, lost, verdict in ((0.3, 0.0, "met"), (0.5, 0.0, "NOT met"), (0.3, 2.5, "NOT met")):
            r = {}
            for metric, value in (("iso_rtt_idle", 0.2), ("iso_rtt", busy), ("iso_loss", lost)):
                r[("stock", "wan1600", metric, "orvelin")] = [value]
            with self.subTest(busy=busy, lost=lost):
                line = next(line for line in report.targets(report.summarise(r, loads.RssLog())).splitlines()
                            if "isolation" in line)
                self.assertTrue(line.endswith(": " + verdict), line)


def overlay_frame(*segments, payload=1398):
    """A frame at host B's eth0: one VXLAN datagram per inner TCP segment to
    the iperf3 port (its sequence number), several making a UDP super-frame,
    each but the last VXLAN_DATAGRAM bytes."""
    chunks = []
    for seq in segments:
        tcp = struct.pack("!HHIIBBHHH", 40000, overlay_order.IPERF_PORT, seq, 0, 5 << 4, 0x10, 0, 0, 0)
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(tcp) + payload, 0, 0, 64, 6, 0, bytes(4), bytes(4))
        chunks.append(bytes(8) + bytes(12) + b"\x08\x00" + ip + tcp + bytes(payload))
    udp_payload = b"".join(chunk.ljust(overlay_order.VXLAN_DATAGRAM, b"\0") for chunk in chunks[:-1]) + chunks[-1]
    udp = struct.pack("!HHHH", 50000, overlay_order.VXLAN_PORT, 8 + len(udp_payload), 0)
    ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 28 + len(udp_payload), 0, 0, 64, 17, 0, bytes(4), bytes(4))
    return bytes(12) + b"\x08\x00" + ip + udp + udp_payload


class OverlayOrder(unittest.TestCase):
    def test_order_of_the_segments_at_host_b(self):
        n = 1398
        s = [1000 + i * n for i in range(8)]
        wrap = [(0xFFFFFFFF - n + 1 + i * n) & 0xFFFFFFFF for i in range(4)]
        cases = [  # frames (sequence numbers of their segments), gaps, late, {frames late: segments}, seen again
            ([s[0:3], s[3:6], s[6:8]], 0, 0, {}, 0),
            ([s[0:2], s[4:6], s[2:4], s[6:8]], 1, 2, {1: 2}, 0),  # a super-frame overtaken by the next
            ([s[0:2], s[4:5], s[5:6], s[6:7], s[2:4]], 1, 2, {3: 2}, 0),
            ([s[0:3], s[1:2], s[3:4]], 0, 1, {}, 1),  # a segment again: a retransmission
            ([wrap[0:2], wrap[3:4], wrap[2:3]], 1, 1, {1: 1}, 0),  # across the wrap of the sequence space
        ]
        for frames, gaps, late, delays, seen_again in cases:
            with self.subTest(frames=frames):
                o = overlay_order.order_of(overlay_frame(*f) for f in frames)
                self.assertEqual(o["segments"], sum(len(f) for f in frames))
                self.assertEqual((o["gaps"], o["late"], dict(o["delays"]), o["seen_again"]),
                                 (gaps, late, delays, seen_again))

    def test_only_the_overlays_tcp_counts(self):
        frame = bytearray(overlay_frame(7, 7 + 1398))
        self.assertEqual(list(overlay_order.inner_segments(bytes(frame))), [(7, 1398), (7 + 1398, 1398)])
        other_port = bytearray(frame)
        other_port[36:38] = struct.pack("!H", 4790)
        self.assertEqual(list(overlay_order.inner_segments(bytes(other_port))), [])
        self.assertEqual(list(overlay_order.inner_segments(overlay_frame(7, payload=0))), [])  # a pure ACK


class ProfileAreas(unittest.TestCase):
    def test_area_of_a_sample(self):
        k = "[kernel.kallsyms]"
        cases = [  # leaf-first call chain, dso, area
            (["_copy_to_iter", "tcp_rcv_established", "tcp_v4_rcv", "ip_local_deliver", "__netif_receive_skb_core",
              "process_backlog", "net_rx_action", "packet_sendmsg", "io_issue_sqe"], k, "host's TCP"),
            (["__udp_enqueue_schedule_skb", "udp_queue_rcv_skb", "udp_rcv", "ip_rcv", "__netif_receive_skb",
              "process_backlog", "udp_sendmsg", "__sys_sendmsg", "do_syscall_64"], k, "far endpoint's UDP"),
            (["__skb_gro_checksum_complete", "tcp4_gro_receive", "inet_gro_receive", "napi_gro_receive",
              "gro_cell_poll", "net_rx_action", "do_softirq", "packet_sendmsg"], k, "host's VXLAN"),
            (["skb_pull_rcsum", "vxlan_rcv", "udp_queue_rcv_one_skb", "udp_queue_rcv_skb", "udp_rcv",
              "ip_rcv", "process_backlog", "packet_sendmsg"], k, "host's VXLAN"),
            (["__udp_gso_segment", "udp_rcv_segment", "udp_queue_rcv_skb", "udp_rcv", "ip_rcv",
              "process_backlog", "packet_sendmsg"], k, "a host's outer UDP"),
            (["enqueue_to_backlog", "veth_xmit", "dev_hard_start_xmit", "udp_sendmsg"], k, "UDP send"),
            (["_copy_to_iter", "skb_copy_datagram_iter", "udp_recvmsg", "__sys_recvmsg"], k, "UDP receive"),
            (["_copy_to_iter", "packet_recvmsg", "io_recvmsg", "io_issue_sqe"], k, "interface receive"),
            (["finish_task_switch", "schedule", "io_cqring_wait", "__do_sys_io_uring_enter"], k, "io_uring"),
            (["find_mergeable_segment"], "/x/orvelin", "merging"),
            (["write_segment_headers"], "/x/orvelin", "segmenting"),
            (["__memmove_avx512_unaligned_erms"], "/usr/lib/libc.so.6", "libc"),
            (["asm_sysvec_apic_timer_interrupt"], k, "kernel: the rest"),
        ]
        for stack, dso, area in cases:
            with self.subTest(leaf=stack[0], area=area):
                self.assertIn(area, tcp_profile.area_of(stack, dso))

    def test_kind_of_a_leaf(self):
        for leaf, kind in (("_copy_to_iter", "copies"), ("__memmove_avx512_unaligned_erms", "copies"),
                           ("csum_partial", "checksums"), ("complete_checksum", "checksums"), ("tcp_ack", "the rest")):
            with self.subTest(leaf=leaf):
                self.assertEqual(tcp_profile.kind_of(leaf), kind)


class FloorProfile(unittest.TestCase):
    def test_kind_and_system_call_of_a_sample(self):
        # A copy stays a copy whatever its callers; a wake-up is known by its
        # chain, whichever leaf the sample fell on.
        cases = [
            (["_copy_to_iter", "__skb_datagram_iter", "packet_recvmsg", "__sys_recvfrom", "__x64_sys_recvfrom"],
             "copies", "recvfrom"),
            (["_copy_to_iter", "skb_copy_datagram_iter", "udp_recvmsg", "__skb_wait_for_more_packets", "schedule"],
             "copies", "?"),
            (["_raw_spin_unlock_irqrestore", "try_to_wake_up", "sock_def_readable", "udp_rcv", "__x64_sys_sendmsg"],
             "wake-ups", "sendmsg"),
            (["finish_task_switch", "__schedule", "schedule", "futex_wait", "__se_sys_futex"], "wake-ups", "futex"),
            (["skb_release_data", "udp_recvmsg", "__do_sys_recvmsg"], "the rest", "recvmsg"),
        ]
        for stack, kind, call in cases:
            with self.subTest(stack=stack[:2]):
                self.assertTrue(floor.kind_of(stack).startswith(kind))
                self.assertEqual(floor.system_call(stack), call)


if __name__ == "__main__":
    unittest.main()
