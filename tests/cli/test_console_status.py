"""orvelin-console NAME status: the status file that the service rewrites
once a second (Prometheus text), printed for a person.

Crafted status files in a scratch directory that ORVELIN_STATUS_DIR names
stand for /run/orvelin: the peer's link up, down and not yet known, a file
that has not been rewritten for a while (the tunnel seems stopped), a
missing one and one that holds something else. Run as root, the command
runs as nobody: reading the status needs no privilege.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import orvelin_net as net  # noqa: E402

net.binary_from_argv()  # CTest passes the binary to every script; this one runs none
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
CONSOLE = os.path.join(SOURCE_DIR, "packaging", "orvelin-console")
NOBODY = 65534


REASONS = ("oversize", "unsegmentable", "unsupported_offload", "interface_receive_full", "tunnel_receive_full",
           "tunnel_send_failed", "interface_send_failed", "worker_busy")


def status_text(interface="eth1", start=0.0, local_up=1, peer="up", told=None, heard=0.0, counters=(0, 0, 0, 0),
                drops=(), fitted=(0, 0, 0), ends=("198.18.0.1:7001", "198.18.0.2:7000"), path=(1500, 1418)):
    """A status file as the program writes it: every metric with its HELP
    and TYPE lines, one interface label. peer is one of the four states,
    told what the last status byte said (peer's own state unless silent);
    drops are (reason, count) pairs, the rest of REASONS 0."""
    label = f'interface="{interface}"'
    out = []

    def metric(name, kind, help_text, samples):
        out.append(f"# HELP {name} {help_text}\n# TYPE {name} {kind}\n")
        out.extend(f"{name}{{{label}{extra}}} {value}\n" for extra, value in samples)

    metric("orvelin_start_time_seconds", "gauge", "When the process started, in seconds since the epoch.",
           [("", f"{start:.3f}")])
    metric("orvelin_local_link_up", "gauge", "Whether the interface is up and running (1) or not (0).",
           [("", local_up)])
    metric("orvelin_peer_link", "gauge", "The peer's link.",
           [(f',state="{s}"', int(s == peer)) for s in ("up", "down", "silent", "unknown")])
    told = told or peer
    metric("orvelin_peer_reported_link", "gauge", "The peer's link as its last status byte told.",
           [(f',state="{s}"', int(s == told)) for s in ("up", "down", "unknown")])
    metric("orvelin_peer_last_heard_timestamp_seconds", "gauge",
           "When the last datagram of any kind came from the peer, in seconds since the epoch; 0 before the first.",
           [("", f"{heard:.3f}")])
    for name, value in zip(("received_packets", "received_bytes", "sent_packets", "sent_bytes"), counters):
        metric(f"orvelin_{name}_total", "counter", "A traffic counter.", [("", value)])
    counts = dict(drops)
    reasons = REASONS + tuple(r for r in counts if r not in REASONS)
    metric("orvelin_dropped_total", "counter", "Frames and datagrams lost on the way, by reason.",
           [(f',reason="{r}"', counts.get(r, 0)) for r in reasons])
    out.append("# HELP orvelin_tunnel_info The ends.\n# TYPE orvelin_tunnel_info gauge\n"
               f'orvelin_tunnel_info{{{label},local="{ends[0]}",peer="{ends[1]}"}} 1\n')
    metric("orvelin_path_mtu_bytes", "gauge", "The path MTU.", [("", path[0])])
    metric("orvelin_tcp_clamp_mss_bytes", "gauge", "The clamp's MSS.", [("", path[1])])
    for name, value in zip(("tcp_clamped_handshakes", "tcp_resegmented", "fragmented"), fitted):
        metric(f"orvelin_{name}_total", "counter", "A fitting counter.", [("", value)])
    return "".join(out)


def utc(seconds):
    """A start time as the console prints it: from the file's figure, which
    is to the millisecond (so 41.9996 is written 42.000)."""
    return time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime(int(float(f"{seconds:.3f}"))))


class ConsoleStatus(unittest.TestCase):
    def setUp(self):
        net.need_tools("awk", "date", "stat")
        self.directory = tempfile.mkdtemp(prefix="orvelin-status-")
        self.addCleanup(shutil.rmtree, self.directory, True)
        os.chmod(self.directory, 0o755)

    def write(self, name, text, age=0.0):
        """A status file of the instance name, last written age seconds ago."""
        path = os.path.join(self.directory, f"{name}.prom")
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o644)
        written = time.time() - age
        os.utime(path, (written, written))
        return path

    def status(self, name, wait=0):
        """orvelin-console NAME status (name None: status alone), waiting
        wait seconds at most for the file to be rewritten: crafted files
        never are, but for the rates' test."""
        user = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"] if os.geteuid() == 0 else []
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "ORVELIN_STATUS_DIR": self.directory,
               "ORVELIN_STATUS_WAIT": str(wait)}
        return subprocess.run([*user, CONSOLE, *([name] if name else []), "status"], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, env=env, timeout=10)

    def test_a_running_tunnel_aligned(self):
        now = time.time()
        start = now - (3 * 3600 + 2 * 60 + 5)
        self.write("eth1", status_text(start=start, heard=now - 0.4, counters=(123, 45678, 120, 44000),
                                       drops=(("oversize", 1), ("tunnel_receive_full", 2)), fitted=(4, 5, 6)))
        done = self.status("eth1")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        lines = done.stdout.splitlines()
        heard = re.fullmatch(r"peer link    up, heard (\d+\.\d) s ago", lines[2])
        self.assertIsNotNone(heard, lines[2])
        self.assertTrue(0.4 <= float(heard[1]) < 2, heard[1])
        lines[2] = "peer link    up, heard ? s ago"
        self.assertEqual(lines, [
            f"orvelin@eth1, up 3 h 2 min (since {utc(start)})",
            "local link   up",
            "peer link    up, heard ? s ago",
            "tunnel       198.18.0.1:7001 to 198.18.0.2:7000",
            "path         mtu 1500, clamp mss 1418",
            "             packets        bytes   packets/s         rate",
            "received         123     44.6 KiB           ?            ?",
            "sent             120     43.0 KiB           ?            ?",
            "dropped      3: oversize 1, tunnel receive full 2",
            "tcp fitted   clamped handshakes 4, resegmented 5; fragmented 6",
        ])

    def test_states_of_the_links_the_peer_and_the_file(self):
        """Table: what the file says and how old it is -> status, first
        line, the two link lines."""
        now = time.time()
        start = now - 42.2
        cases = [
            # (what, file settings, file age, status, first line, local link, peer link)
            ("peer not yet heard", dict(peer="unknown", heard=0), 0, 0,
             rf"orvelin@eth1, up 42 s \(since {utc(start)}\)", "up", r"unknown, never heard"),
            ("peer's link down", dict(peer="down", heard=now - 12.3), 0, 0,
             r"orvelin@eth1, up 42 s .*", "up", r"down, heard 12\.[3-9] s ago"),
            ("datagrams but no status byte yet", dict(peer="unknown", heard=now - 1.5), 0, 0,
             r"orvelin@eth1, up 42 s .*", "up", r"unknown, heard 1\.[5-9] s ago"),
            ("local link down", dict(local_up=0, peer="down", heard=now - 0.5), 0, 0,
             r"orvelin@eth1, up 42 s .*", "down", r"down, heard (0\.[5-9]|1\.\d) s ago"),
            ("a file 4 s old is current", dict(heard=now - 5), 4, 0,
             r"orvelin@eth1, up 42 s .*", "up", r"up, heard [56]\.\d s ago"),
            ("peer silent", dict(peer="silent", told="up", heard=now - 30.4), 0, 0,
             r"orvelin@eth1, up 42 s .*", "up", r"silent for 3[01] s \(last link up\)"),
            ("peer silent before its first status byte", dict(peer="silent", told="unknown", heard=now - 4.2), 0, 0,
             r"orvelin@eth1, up 42 s .*", "up", r"silent for [45] s \(last link unknown\)"),
            ("stale file", dict(heard=now - 60.0), 30, 1,
             rf"orvelin@eth1 seems stopped: its status file is 3[01] s old \(the run began {utc(start)}\)", "up",
             r"up, heard 6[01]\.\d s ago"),
            ("another interface than the instance name", dict(interface="lan0", heard=now - 0.1), 0, 0,
             r"orvelin@eth1 \(lan0\), up 42 s .*", "up", r"up, heard [01]\.\d s ago"),
        ]
        for what, settings, age, status, first, local, peer in cases:
            with self.subTest(what):
                self.write("eth1", status_text(start=start, **settings), age=age)
                done = self.status("eth1")
                self.assertEqual((done.returncode, done.stderr), (status, ""))
                lines = done.stdout.splitlines()
                self.assertEqual(len(lines), 10, done.stdout)
                self.assertRegex(lines[0], f"^{first}$")
                self.assertEqual(lines[1], f"local link   {local}")
                self.assertRegex(lines[2], f"^peer link    {peer}$")

    def test_uptime_in_the_largest_units(self):
        now = time.time()
        # (seconds since the start, as printed)
        for seconds, shown in ((0.2, "0 s"), (59.2, "59 s"), (125.2, "2 min 5 s"),
                               (3 * 3600 + 59 * 60 + 30, "3 h 59 min"), (2 * 86400 + 3 * 3600 + 5, "2 d 3 h")):
            with self.subTest(shown):
                self.write("eth1", status_text(start=now - seconds))
                done = self.status("eth1")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertTrue(done.stdout.startswith(f"orvelin@eth1, up {shown} (since "), done.stdout)

    def test_counters_in_binary_units(self):
        """After the console's c the counters start again from 0; packets
        past what 32 bits hold are printed whole, bytes in binary units."""
        cases = [
            ((0, 0, 0, 0), "0 B", "0 B"),
            ((1, 1023, 2, 1024), "1023 B", "1.0 KiB"),
            ((2**40, 5 * 2**20 + 2**19, 7, 3 * 2**30), "5.5 MiB", "3.0 GiB"),
            ((2**40, 2**53 + 1, 7, 12345678901234567), "8.0 PiB", "11.0 PiB"),
        ]
        for counters, received, sent in cases:
            with self.subTest(counters=counters):
                self.write("eth1", status_text(start=time.time() - 10, counters=counters))
                lines = self.status("eth1").stdout.splitlines()
                self.assertEqual(lines[6].split(), ["received", str(counters[0]), *received.split(), "?", "?"])
                self.assertEqual(lines[7].split(), ["sent", str(counters[2]), *sent.split(), "?", "?"])

    def test_rates_of_the_last_second(self):
        """The file rewritten while the console waits: the rates between
        the two readings, over the time between their writes (2 s here)."""
        now = time.time()
        first = status_text(start=now - 10, counters=(1000, 10**6, 50, 5000))
        second = status_text(start=now - 10, counters=(3000, 10**6 + 250000, 50, 5000 + 3 * 10**8 // 8))
        self.write("eth1", first, age=1.0)

        def rewrite():
            time.sleep(0.3)
            path = os.path.join(self.directory, "eth1.prom.new")
            with open(path, "w") as f:
                f.write(second)
            os.chmod(path, 0o644)
            os.utime(path, (now + 1.0, now + 1.0))
            os.rename(path, os.path.join(self.directory, "eth1.prom"))

        writer = threading.Thread(target=rewrite)
        writer.start()
        done = self.status("eth1", wait=3)
        writer.join()
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[6].split(), ["received", "3000", "1.2", "MiB", "1000", "1.0", "Mbit/s"])
        self.assertEqual(lines[7].split(), ["sent", "50", "35.8", "MiB", "0", "150.0", "Mbit/s"])

    def test_every_instance(self):
        """status alone: one block per file, in name order, a blank line
        between; status 1 when one of them is stale, or there is none."""
        now = time.time()
        self.write("eth2", status_text(interface="eth2", start=now - 5, ends=("[2001:2::1]:7001", "[2001:2::2]:7000"),
                                       path=(1400, 0)))
        self.write("eth1", status_text(start=now - 5))
        done = self.status(None)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        blocks = done.stdout.split("\n\n")
        self.assertEqual([block.splitlines()[0].split(",")[0] for block in blocks], ["orvelin@eth1", "orvelin@eth2"])
        self.assertIn("\ntunnel       [2001:2::1]:7001 to [2001:2::2]:7000\npath         mtu 1400, clamp off\n",
                      blocks[1])
        self.write("eth2", status_text(interface="eth2", start=now - 50), age=20)
        done = self.status(None)
        self.assertEqual((done.returncode, done.stderr), (1, ""))
        self.assertIn("\n\norvelin@eth2 seems stopped", done.stdout)
        for name in ("eth1", "eth2"):
            os.unlink(os.path.join(self.directory, f"{name}.prom"))
        done = self.status(None)
        self.assertEqual((done.returncode, done.stdout), (1, ""))
        self.assertIn(f"no status files in {self.directory}", done.stderr)

    def test_drops_by_reason(self):
        """Only the reasons that have drops, in the file's order, a reason
        that the console does not know among them; none, 0."""
        cases = [
            ((), "0"),
            ((("interface_send_failed", 7),), "7: interface send failed 7"),
            ((("worker_busy", 5), ("interface_receive_full", 2**40)),
             f"{2**40 + 5}: interface receive full {2**40}, worker busy 5"),
        ]
        for drops, shown in cases:
            with self.subTest(shown):
                self.write("eth1", status_text(start=time.time() - 10, drops=drops))
                done = self.status("eth1")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn(f"\ndropped      {shown}\n", done.stdout)

    def test_no_status_to_show(self):
        # (what, file text or None for no file, standard error holds)
        cases = [
            ("no file", None, f"no status file {self.directory}/eth1.prom (is orvelin@eth1.service running?)"),
            ("an empty file", "", "holds no Orvelin status"),
            ("another program's metrics", "# TYPE up gauge\nup 1\n", "holds no Orvelin status"),
        ]
        for what, text, message in cases:
            with self.subTest(what):
                path = os.path.join(self.directory, "eth1.prom")
                if text is None:
                    if os.path.exists(path):
                        os.unlink(path)
                else:
                    self.write("eth1", text)
                done = self.status("eth1")
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertIn(message, done.stderr)


if __name__ == "__main__":
    net.run_tests()
