"""scripts/wireguard-underlay.sh refuses a key that is not one before it
writes anything: peer_key on its command line, and a private key file that
it finds in place. Everything goes under --root, a scratch directory, so no
root is needed; wg itself is the judge of what a key is, where installed.
The recipe's own run in namespaces is tests/netns/test_wireguard.py.
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import orvelin_net as net  # noqa: E402

net.binary_from_argv()  # CTest passes the binary to every script; this one runs none
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
RECIPE = os.path.join(SOURCE_DIR, "scripts", "wireguard-underlay.sh")
SITE = ("iface=eth1", "wg=wg0", "address=198.18.100.1", "peer=198.18.100.2", "endpoint=198.18.0.2:51820")
# A key in the form that wg prints: 32 bytes, 44 characters of base64.
GOOD = "hEQaTtiXe4cPYZ5GVYm8uZ44WlqTAwmLMYQ+ZKdlEVk="

# (what, key): none of them a key
BAD_KEYS = [
    ("43 characters, no padding", GOOD[:-1]),
    ("44 characters without '=' at the end", GOOD[:-1] + "A"),
    ("one character too many", GOOD + "A"),
    ("the URL-safe alphabet", GOOD.replace("+", "-")),
    ("bits past the 32 bytes", GOOD[:42] + "l="),
    ("48 bytes", "A" * 63 + "="),
    ("a space inside", GOOD[:20] + " " + GOOD[21:]),
    ("a word", "PEER-PUBLIC-KEY"),
]


def listing(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, dirs, files in os.walk(root) for f in dirs + files)


class RecipeKeys(unittest.TestCase):
    def setUp(self):
        net.need_tools("bash")
        self.scratch = tempfile.mkdtemp(prefix="orvelin-wg-keys-")
        self.addCleanup(shutil.rmtree, self.scratch, True)

    def fresh_root(self):
        self.root = tempfile.mkdtemp(dir=self.scratch)
        return self.root

    def recipe(self, *settings):
        return subprocess.run([RECIPE, "--root", self.root, *SITE, *settings], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=30)

    def test_a_peer_key_that_is_none_writes_nothing(self):
        for what, key in BAD_KEYS:
            with self.subTest(what):
                self.fresh_root()
                done = self.recipe(f"peer_key={key}")
                self.assertEqual((done.returncode, done.stdout), (2, ""))
                self.assertIn("wireguard-underlay.sh: peer_key is no WireGuard public key", done.stderr)
                self.assertEqual(listing(self.root), [])

    def test_a_key_file_that_holds_none_is_left_alone(self):
        for what, key in BAD_KEYS[:5]:
            with self.subTest(what):
                key_dir = os.path.join(self.fresh_root(), "etc", "wireguard")
                os.makedirs(key_dir)
                key_file = os.path.join(key_dir, "wg0.key")
                with open(key_file, "w") as f:
                    f.write(key)
                done = self.recipe(f"peer_key={GOOD}")
                self.assertEqual((done.returncode, done.stdout), (1, ""))
                self.assertIn(f"{key_file} holds no WireGuard private key", done.stderr)
                self.assertEqual(listing(self.root), ["etc", "etc/wireguard", "etc/wireguard/wg0.key"])
                with open(key_file) as f:
                    self.assertEqual(f.read(), key)

    def test_wg_agrees_on_what_a_key_is(self):
        """wg pubkey takes exactly the keys that the script takes: each bad
        one it refuses, and one that it makes passes the script's check."""
        net.need_tools("wg")
        for what, key in BAD_KEYS:
            with self.subTest(what):
                done = subprocess.run(["wg", "pubkey"], input=key + "\n", stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, timeout=10)
                self.assertNotEqual(done.returncode, 0, f"wg takes {key!r}")
        self.fresh_root()
        private = subprocess.run(["wg", "genkey"], stdout=subprocess.PIPE, text=True, check=True).stdout
        peer = subprocess.run(["wg", "pubkey"], input=private, stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()
        done = self.recipe(f"peer_key={peer}")
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(os.path.join(self.root, "etc", "wireguard", "wg0.conf")) as f:
            self.assertIn(f"PublicKey = {peer}\n", f.read())


if __name__ == "__main__":
    net.run_tests()
