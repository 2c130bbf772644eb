"""The demo (scripts/demo.sh) with the built binary: the ping crosses, both
consoles show the traffic, and the demo leaves no namespace behind."""
import os
import re
import select
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo.sh")


def namespaces_named(prefix):
    return [n.split()[0] for n in netns.sh("ip", "netns", "list").stdout.splitlines()
            if n.startswith(prefix)]


class Demo(unittest.TestCase):
    def test_ping_crosses_and_everything_is_removed(self):
        netns.require_netns()
        env = dict(os.environ, ORVELIN_BINARY=BINARY)
        done = subprocess.run(["bash", DEMO], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True, timeout=120)
        out = done.stdout
        self.assertEqual(done.returncode, 0, out)
        self.assertRegex(out, r"3 packets transmitted, 3 received", out)
        self.assertRegex(out, r"64 bytes from 198\.18\.10\.2: icmp_seq=\d+ ttl=64 time=", out)
        for side in "AB":
            self.assertIn(f"   {side} | serving others", out)
            self.assertIn(f"   {side} | > exiting", out)
            # At least the three echo requests (or replies) and one ARP frame
            # went each way through each endpoint.
            rx = re.search(rf"^   {side} \| (?:> )?received +(\d+) +(\d+)$", out, re.M)
            tx = re.search(rf"^   {side} \| sent +(\d+) +(\d+)$", out, re.M)
            self.assertIsNotNone(rx, out)
            self.assertIsNotNone(tx, out)
            self.assertGreaterEqual(int(rx[1]), 4, out)
            self.assertGreaterEqual(int(tx[1]), 4, out)
        self.assertIn("the ping crossed the tunnel", out)
        tag = re.search(r"making namespaces (orvdemo-[\w-]+?)-\{", out)
        self.assertIsNotNone(tag, out)
        self.assertEqual(namespaces_named(tag[1] + "-"), [], "the demo left namespaces behind")
        self.assertNotIn("ended with status", out)
        for report in net.SANITIZER_MARKERS:
            self.assertNotIn(report, out)

    def test_interrupt_removes_everything(self):
        netns.require_netns()
        env = dict(os.environ, ORVELIN_BINARY=BINARY)
        demo = subprocess.Popen(["bash", DEMO], env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        out = b""
        try:
            # Interrupted once both endpoints run, just as the ping starts.
            deadline = time.monotonic() + 60
            while b"== ping from" not in out:
                self.assertLess(time.monotonic(), deadline, out.decode())
                ready, _, _ = select.select([demo.stdout], [], [], 0.5)
                if ready:
                    chunk = os.read(demo.stdout.fileno(), 65536)
                    self.assertTrue(chunk, f"demo ended early: {out.decode()}")
                    out += chunk
            tag = re.search(rb"making namespaces (orvdemo-[\w-]+?)-\{", out)[1].decode()
            endpoints = [int(p) for side in ("end-a", "end-b") for p in netns.sh(
                "ip", "netns", "pids", f"{tag}-{side}").stdout.split()]
            self.assertEqual(len(endpoints), 2, out.decode())
            demo.send_signal(signal.SIGINT)
            rest, _ = demo.communicate(timeout=30)
            out += rest
        finally:
            if demo.poll() is None:
                demo.kill()
                demo.wait()
        text = out.decode(errors="replace")
        self.assertEqual(demo.returncode, 130, text)
        self.assertIn("interrupted", text)
        self.assertEqual(namespaces_named(tag + "-"), [], "the demo left namespaces behind")
        for pid in endpoints:
            self.assertFalse(os.path.exists(f"/proc/{pid}"), f"endpoint {pid} still runs")


if __name__ == "__main__":
    net.run_tests()
