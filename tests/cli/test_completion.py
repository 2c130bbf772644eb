"""Bash completion of orvelin and orvelin-console (packaging/bash-completion/),
loaded into a bare bash as bash-completion would load it, then asked as
bash asks it: COMP_WORDS and COMP_CWORD set, the function called, COMPREPLY
read back. A scratch directory in ORVELIN_COMPLETION_ROOT stands for /
(its sys/class/net and etc/orvelin), and a stand-in systemctl on PATH lists
the running units.
"""
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import orvelin_net as net  # noqa: E402

net.binary_from_argv()  # CTest passes the binary to every script; this one runs none
COMPLETIONS = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "packaging", "bash-completion"))

# What systemctl list-units --plain --no-legend prints for running services.
RUNNING_UNITS = """orvelin@eth1.service  loaded active running Orvelin layer-2 tunnel eth1
orvelin@site-b.service loaded active running Orvelin layer-2 tunnel site-b
"""


class Completion(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        net.need_tools("bash")
        cls.root = tempfile.mkdtemp(prefix="orvelin-completion-")
        for name in ("eth0", "eth1", "lo", "wg0"):
            os.makedirs(os.path.join(cls.root, "sys/class/net", name))
        os.makedirs(os.path.join(cls.root, "etc/orvelin"))
        for name in ("eth1.conf", "site-a.conf", "notes.txt"):
            open(os.path.join(cls.root, "etc/orvelin", name), "w").close()
        cls.bin = os.path.join(cls.root, "bin")
        os.makedirs(cls.bin)
        systemctl = os.path.join(cls.bin, "systemctl")
        with open(systemctl, "w") as f:
            f.write(f"#!/bin/sh\n# asked: $*\nprintf '%s' {shlex.quote(RUNNING_UNITS)}\n")
        os.chmod(systemctl, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.root, True)

    def bash(self, command, script, root=None):
        """Runs script in bash --norc after sourcing the completion of command,
        with root (default: the class's) standing for /."""
        root = root or self.root
        env = {"PATH": f"{os.path.join(root, 'bin')}:{os.environ.get('PATH', '/usr/bin:/bin')}",
               "ORVELIN_COMPLETION_ROOT": root}
        done = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                               f"source {shlex.quote(os.path.join(COMPLETIONS, command))} && {script}"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, timeout=10)
        self.assertEqual((done.returncode, done.stderr), (0, ""), script)
        return done.stdout

    def complete(self, *words, root=None):
        """What completing the last of words offers, as bash would ask."""
        command = words[0]
        function = self.bash(command, f"complete -p {command}").split()[2]
        array = " ".join(shlex.quote(w) for w in words)
        out = self.bash(command, f"COMP_WORDS=({array}); COMP_CWORD={len(words) - 1}; {function}; "
                                 "printf '%s\\n' \"${COMPREPLY[@]}\"", root=root)
        return [line for line in out.splitlines() if line]

    def test_each_command_has_its_function(self):
        for command, function in (("orvelin", "_orvelin"), ("orvelin-console", "_orvelin_console")):
            with self.subTest(command):
                self.assertEqual(self.bash(command, f"complete -p {command}"), f"complete -F {function} {command}\n")

    def test_what_each_argument_offers(self):
        # (the words, the last being completed; what is offered)
        cases = [
            (("orvelin", ""), ["eth0", "eth1", "lo", "wg0"]),
            (("orvelin", "e"), ["eth0", "eth1"]),
            (("orvelin", "wg"), ["wg0"]),
            (("orvelin", "x"), []),
            (("orvelin", "-"), ["-h", "-v"]),
            (("orvelin", "eth1", ""), []),
            (("orvelin", "eth1", "7001", "198.18.0.2", ""), []),
            # instance files and running services, each name once, and status
            # alone
            (("orvelin-console", ""), ["eth1", "site-a", "site-b", "status"]),
            (("orvelin-console", "site"), ["site-a", "site-b"]),
            (("orvelin-console", "st"), ["status"]),
            (("orvelin-console", "status", ""), []),
            (("orvelin-console", "eth1", ""), ["d", "c", "h", "q", "status"]),
            (("orvelin-console", "eth1", "s"), ["status"]),
            (("orvelin-console", "eth1", "status", ""), []),
        ]
        for words, offered in cases:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), offered)


    def test_nothing_to_offer_offers_nothing(self):
        """No interface directory, no instance file (only another file),
        and a systemctl that fails: no candidate (orvelin-console's status
        alone), and no glob pattern taken for one."""
        with tempfile.TemporaryDirectory() as root:
            os.makedirs(os.path.join(root, "etc/orvelin"))
            open(os.path.join(root, "etc/orvelin", "README"), "w").close()
            os.makedirs(os.path.join(root, "bin"))
            with open(os.path.join(root, "bin", "systemctl"), "w") as f:
                f.write("#!/bin/sh\necho 'System has not been booted with systemd' >&2\nexit 1\n")
            os.chmod(os.path.join(root, "bin", "systemctl"), 0o755)
            for words, offered in ((("orvelin", ""), []), (("orvelin-console", ""), ["status"])):
                with self.subTest(words=words):
                    self.assertEqual(self.complete(*words, root=root), offered)


if __name__ == "__main__":
    net.run_tests()
