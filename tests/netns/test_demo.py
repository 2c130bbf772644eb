"""The demo (scripts/demo.sh) with the built binary: the ping crosses, both
consoles show the traffic, and the demo leaves no namespace behind."""
import os
import re
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
DEMO = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "demo.sh")


def demo_namespaces():
    return {n.split()[0] for n in net.sh("ip", "netns", "list").stdout.splitlines()
            if n.startswith("orvdemo-")}


class Demo(unittest.TestCase):
    def test_ping_crosses_and_everything_is_removed(self):
        net.require_root()
        before = demo_namespaces()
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
        self.assertEqual(demo_namespaces(), before, "the demo left namespaces behind")
        self.assertNotIn("ended with status", out)
        for report in net.SANITIZER_MARKERS:
            self.assertNotIn(report, out)


if __name__ == "__main__":
    unittest.main()
