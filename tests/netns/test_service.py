"""The service unit, run the way systemd would run it, and orvelin-console.

No service manager runs here, so the test does its part (tests/lib/orvelin_service.py):
it reads the unit and the socket unit from packaging/, expands the ExecStart
line with the unit's Environment= and an instance file under the rules of
systemd.service(5), gives the process the console FIFO as the socket unit
would (opened for reading and writing, blocking), and starts it as an
unprivileged user holding only the unit's capabilities (setpriv) in a
namespace topology; for orvelin-console, with its output in a journal of its own.
"""
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402
from orvelin_service import (NOBODY, PACKAGING, ConsoleFifo, Journal, exec_start, read_unit,  # noqa: E402
                             setpriv, unit_capabilities)

BINARY = net.binary_from_argv()


def cap_bits(names):
    numbers = {"net_admin": 12, "net_raw": 13}
    return sum(1 << numbers[n] for n in names)


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)



def reachable_copy(prefix):
    """A copy of the binary in a fresh folder that the unprivileged user can
    surely reach: (folder, binary)."""
    folder = tempfile.mkdtemp(prefix=prefix)
    os.chmod(folder, 0o755)
    binary = os.path.join(folder, "orvelin")
    shutil.copy2(BINARY, binary)
    os.chmod(binary, 0o755)
    return folder, binary

class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        netns.require_netns()
        net.need_tools("setpriv")
        cls.unit = read_unit("orvelin@.service")
        cls.caps = unit_capabilities(cls.unit)
        cls.bindir, cls.binary = reachable_copy("orvelin-service-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bindir, True)

    def start_instance(self, topo, site, instance, conf_text, caps, stdin):
        argv = exec_start(self.unit, instance, conf_text)
        self.assertEqual(argv[0], "/usr/sbin/orvelin")
        proc = topo.start(site.endpoint_ns, *setpriv(caps), self.binary, *argv[1:], stdin=stdin)
        return net.Orvelin(proc)

    def test_instance_file_reaches_program(self):
        """Table: instance name and instance file -> the lines that show the
        arguments arrived. Each run is ended through the console FIFO."""
        cases = [
            ("lan0", "LPORT=7001\nRADDR=198.18.0.2\nRPORT=7000\n", "0.0.0.0"),
            ("site-a", "# site A\nIFACE=lan0\nLPORT=7001\nRADDR=198.18.0.2\nRPORT=7000\nLADDR=\n", "0.0.0.0"),
            ("site-b", 'IFACE="lan0"\nLPORT=7001\nRADDR=198.18.0.2\nRPORT=7000\nLADDR=198.18.0.1\n',
             "198.18.0.1"),
        ]
        with netns.Topology() as topo, tempfile.TemporaryDirectory() as run_dir:
            site = net.Site(topo, BINARY, start=False)
            for instance, conf, bound in cases:
                with self.subTest(instance=instance):
                    fifo = ConsoleFifo(instance, directory=run_dir)
                    endpoint = self.start_instance(topo, site, instance, conf, self.caps, fifo.fd)
                    endpoint.wait_for(f"binded to local port {bound} 7001.\n"
                                      "will send to 198.18.0.2 7000.\n"
                                      "opening interface lan0.\n"
                                      "serving others\n")
                    fifo.command("q\n")
                    self.assertEqual(endpoint.wait_exit(), 1)
                    self.assertTrue(endpoint.output.endswith("> exiting\n"), endpoint.output)
                    self.assertEqual(endpoint.sanitizer_report(), "")
                    fifo.close()

    def test_least_privilege_forwards_and_console_answers(self):
        instance = "lan0"
        conf = open(os.path.join(PACKAGING, "example.conf")).read()
        conf = (conf.replace("IFACE=eth1", "IFACE=lan0").replace("RADDR=192.0.2.2", "RADDR=198.18.0.2")
                .replace("RPORT=7001", "RPORT=7000"))
        with netns.Topology() as topo, tempfile.TemporaryDirectory() as run_dir:
            site = net.Site(topo, BINARY, start=False)
            fifo = ConsoleFifo(instance, directory=run_dir)
            endpoint = self.start_instance(topo, site, instance, conf, self.caps, fifo.fd)
            endpoint.wait_for("serving others")

            # It really runs unprivileged, with the unit's capabilities only.
            status = proc_status(endpoint.pid)
            self.assertEqual(status["Uid"].split(), [str(NOBODY)] * 4)
            self.assertEqual(status["Groups"].strip(), "")
            for field in ("CapEff", "CapPrm", "CapBnd", "CapAmb"):
                self.assertEqual(int(status[field], 16), cap_bits(self.caps), field)
            self.assertEqual(status["NoNewPrivs"].strip(), "1")
            # They are enough for the packet socket's full receive buffer.
            sockets = topo.run(site.endpoint_ns, "ss", "-0", "-m", "-n", "-p", "-H").stdout
            self.assertRegex(sockets, rf"pid={endpoint.pid},.*skmem:\(r\d+,rb{8 << 20},")

            sent = net.test_frame(200, 1)
            site.lan.send(sent)
            self.assertEqual(site.frames_at_peer(), [sent])
            back = net.test_frame(300, 2)
            site.peer.send(back)
            self.assertEqual(site.frames_on_lan(), [back])
            # The peer's link-status byte comes in like a frame and is
            # counted; no frame shorter than an Ethernet header is sent.
            site.peer.send(b"\x01")
            self.assertEqual(net.recv_all(site.lan, keep=lambda d: len(d) < 14), [])

            # The console through the FIFO: answers on standard output (the
            # journal), one prompt per command even after idle seconds,
            # because the FIFO never reports the end of its input.
            fifo.command("d\n")
            end = endpoint.wait_for("\nsent ")
            end = endpoint.wait_for("\n\n", start=end)
            block = endpoint.output[endpoint.output.rindex("serving others\n"):]
            self.assertIn("> iface counters:\n", block)
            self.assertRegex(block, r"\nreceived +1 +200\nsent +2 +301\n")
            time.sleep(2.5)
            fifo.command("c\nd\n")
            last = endpoint.wait_for("\nsent ", start=end)
            endpoint.wait_for("\n\n", start=last)
            # The peer, quiet since, may have gone silent meanwhile: its line
            # stands behind a prompt of its own.
            answers = endpoint.output[end:].replace("> peer silent\n", "", 1)
            self.assertEqual(answers[:21], "> counters cleared.\n\n")
            self.assertEqual(answers[21:].split("iface counters:")[0], "> ")
            self.assertRegex(answers, r"\nreceived +0 +0\nsent +0 +0\n")

            fifo.command("q\n")
            self.assertEqual(endpoint.wait_exit(), 1)
            self.assertEqual(endpoint.sanitizer_report(), "")
            fifo.close()

    def test_without_net_raw_stops_at_packet_socket(self):
        conf = "IFACE=lan0\nLPORT=7001\nRADDR=198.18.0.2\nRPORT=7000\n"
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY, start=False)
            caps = (self.caps - {"net_raw"}) | {"net_admin"}
            endpoint = self.start_instance(topo, site, "lan0", conf, caps, subprocess.DEVNULL)
            self.assertEqual(endpoint.wait_exit(), 1)
            self.assertEqual(endpoint.output, "binded to local port 0.0.0.0 7001.\n"
                                              "will send to 198.18.0.2 7000.\n"
                                              "opening interface lan0.\n"
                                              "unable to raw open socket\n")
            self.assertEqual(endpoint.sanitizer_report(), "")


CONSOLE_SCRIPT = os.path.join(PACKAGING, "orvelin-console")


class ConsoleCommand(unittest.TestCase):
    """orvelin-console against the service emulated with its standard
    output in a journal of its own, as StandardOutput=journal and the
    unit's SyslogIdentifier= put it: one instance, commands typed through
    the console FIFO at its real path, answers read back from the journal."""

    @classmethod
    def setUpClass(cls):
        netns.require_netns()
        net.need_tools("setpriv", "systemd-cat", "journalctl", "nsenter", "unshare")
        cls.unit = read_unit("orvelin@.service")
        cls.bindir, cls.binary = reachable_copy("orvelin-console-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.bindir, True)

    def console(self, journal, *args, wait=5):
        return journal.run("env", f"ORVELIN_CONSOLE_WAIT={wait}", CONSOLE_SCRIPT, *args, check=False)

    def start_service(self, topo, journal, conf):
        """One site, its endpoint run as the unit runs it on lan0 with its
        console FIFO, up to "serving others": (site, service, fifo)."""
        site = net.Site(topo, BINARY, start=False)
        fifo = ConsoleFifo("lan0", root=journal.root)
        self.addCleanup(fifo.close)
        service = journal.start_service(site.endpoint_ns, self.unit, "lan0", conf, unit_capabilities(self.unit),
                                        self.binary, fifo.fd)
        journal.wait_for("orvelin@lan0", "serving others")
        return site, service, fifo

    def test_commands_print_their_answers(self):
        conf = "IFACE=lan0\nLPORT=7001\nRADDR=198.18.0.2\nRPORT=7000\n"
        counters = ("iface counters:\n"
                    "                      packets                bytes\n"
                    "received {:20} {:20}\n"
                    "sent     {:20} {:20}\n")
        help_text = "commands:\nh - this help\nq - exit process\nd - display counters\nc - clear counters\n"
        # (command, answer printed), in this order
        session = [
            ("d", counters.format(1, 200, 2, 301)),
            ("display", counters.format(1, 200, 2, 301)),
            ("c", "counters cleared.\n"),
            ("D", counters.format(0, 0, 0, 0)),
            ("?", help_text),
            ("x1", "unknown command 'x1', try ?\n"),
            ("q", "exiting\n"),
        ]
        with netns.Topology() as topo, Journal() as journal:
            site, service, fifo = self.start_service(topo, journal, conf)
            site.lan.send(net.test_frame(200, 1))
            self.assertEqual(len(site.frames_at_peer()), 1)
            site.peer.send(net.test_frame(300, 2))
            self.assertEqual(len(site.frames_on_lan()), 1)
            site.peer.send(b"\x01")  # a link-status byte: counted, never put on the wire
            time.sleep(0.3)
            for command, answer in session:
                with self.subTest(command=command):
                    done = self.console(journal, "lan0", command)
                    self.assertEqual((done.returncode, done.stdout, done.stderr), (0, answer, ""))
            self.assertEqual(service.wait(timeout=10), 1)
            messages = journal.messages("orvelin@lan0")
            for marker in net.SANITIZER_MARKERS:
                self.assertFalse(any(marker in m for m in messages), "\n".join(messages))

            # Without the service that reads it, the console still takes the
            # command (the socket unit holds the FIFO open) but nothing answers.
            done = self.console(journal, "lan0", "d", wait=1)
            self.assertEqual(done.returncode, 1)
            self.assertIn("no answer from orvelin@lan0.service within 1 s", done.stderr)

    def test_status_file_of_the_service_and_its_console_status(self):
        """The unit's ORVELIN_STATUS_FILE, in the runtime directory that it
        shares with the console FIFO: the program writes /run/orvelin/lan0.prom
        within 3 s, readable by all; orvelin-console lan0 status, run as an
        unprivileged user, shows the peer's link and the counters, and the
        counters from 0 again after the console's c, typed through the FIFO
        that the runtime directory's new owner holds."""
        conf = "IFACE=lan0\nLPORT=7001\nRADDR=198.18.0.2\nRPORT=7000\n"
        with netns.Topology() as topo, Journal() as journal:
            site, service, fifo = self.start_service(topo, journal, conf)
            run_dir = os.path.join(journal.root, "run/orvelin")
            path = os.path.join(run_dir, "lan0.prom")
            self.assertTrue(netns.wait_until(lambda: os.path.exists(path), timeout=3),
                            "the service wrote no /run/orvelin/lan0.prom within 3 s: the program does not write "
                            "the status file that ORVELIN_STATUS_FILE names; its lines: "
                            f"{journal.messages('orvelin@lan0')}")
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o644)
            self.assertEqual(os.stat(run_dir).st_mode & 0o777, 0o755)
            self.assertIn("lan0.console", os.listdir(run_dir))

            def status(check):
                """orvelin-console lan0 status, as nobody, once check(lines) holds (within 3 s)."""
                done = None
                deadline = time.monotonic() + 3
                while time.monotonic() < deadline:
                    done = journal.run("setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups",
                                       CONSOLE_SCRIPT, "lan0", "status", check=False)
                    if done.returncode == 0 and check(done.stdout.splitlines()):
                        return done.stdout.splitlines()
                    time.sleep(0.2)
                self.fail(f"no such status within 3 s: {done.returncode} {done.stdout}{done.stderr}")

            lines = status(lambda lines: True)
            self.assertRegex(lines[0], r"^orvelin@lan0, up \d+ s \(since \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC\)$")
            self.assertEqual(lines[1:3], ["local link   up", "peer link    unknown, never heard"])

            site.lan.send(net.test_frame(200, 1))
            self.assertEqual(len(site.frames_at_peer()), 1)
            site.peer.send(net.test_frame(300, 2))
            self.assertEqual(len(site.frames_on_lan()), 1)
            site.peer.send(b"\x01")
            lines = status(lambda lines: lines[2].startswith("peer link    up, heard "))
            self.assertRegex(lines[2], r"^peer link    up, heard [0-3]\.\d s ago$")
            self.assertEqual(lines[3:5], ["tunnel       198.18.0.1:7001 to 198.18.0.2:7000",
                                          "path         mtu 1500, clamp mss 1418"])
            # The file is rewritten while the console waits: rates of the
            # last second, whatever crossed in it.
            self.assertEqual([line.split()[:4] for line in lines[6:8]],
                             [["received", "1", "200", "B"], ["sent", "2", "301", "B"]])
            for line in lines[6:8]:
                self.assertRegex(line, r" \d+ +\d+(\.\d)? [kMG]?bit/s$")
            self.assertEqual(lines[8:], ["dropped      0",
                                         "tcp fitted   clamped handshakes 0, resegmented 0; fragmented 0"])

            done = self.console(journal, "lan0", "c")
            self.assertEqual((done.returncode, done.stdout), (0, "counters cleared.\n"), done.stderr)
            lines = status(lambda lines: lines[6].split()[:4] == ["received", "0", "0", "B"])
            self.assertEqual(lines[7].split()[:4], ["sent", "0", "0", "B"])

            fifo.command("q\n")
            self.assertEqual(service.wait(timeout=10), 1)
            self.assertNotIn("unable to write status file", journal.messages("orvelin@lan0"))

    def test_refuses_without_console_or_with_a_wrong_command_line(self):
        # (arguments, status, standard error holds)
        cases = [
            (("nosuch", "d"), 1, "no console /run/orvelin/nosuch.console"),
            (("lan0",), 2, "usage: orvelin-console NAME COMMAND"),
            (("lan0", "d", "c"), 2, "usage:"),
            (("lan0", "d c"), 2, "usage:"),
            (("lan0", ""), 2, "usage:"),
            (("../lan0", "d"), 2, "usage:"),
        ]
        with Journal() as journal:
            for args, status, message in cases:
                with self.subTest(args=args):
                    done = self.console(journal, *args, wait=1)
                    self.assertEqual((done.returncode, done.stdout), (status, ""))
                    self.assertIn(message, done.stderr)


def syscall_group(name, seen=None):
    """The system calls in a systemd syscall-filter group, nested groups included."""
    seen = set() if seen is None else seen
    if name in seen:
        return set()
    seen.add(name)
    done = subprocess.run(["systemd-analyze", "syscall-filter", name], stdout=subprocess.PIPE,
                          text=True, check=True)
    calls = set()
    for line in done.stdout.splitlines()[1:]:
        word = line.strip()
        if not word or word.startswith("#"):
            continue
        calls |= syscall_group(word, seen) if word.startswith("@") else {word}
    return calls


def allowed_syscalls(unit):
    """SystemCallFilter= lines applied in order: an allow list, then removals."""
    allowed = set()
    for value in unit[("Service", "SystemCallFilter")]:
        remove = value.startswith("~")
        names = set()
        for word in value.lstrip("~").split():
            names |= syscall_group(word) if word.startswith("@") else {word}
        allowed = allowed - names if remove else allowed | names
    return allowed


class Sandbox(unittest.TestCase):
    """The seccomp settings of the unit (SystemCallFilter=, RestrictAddressFamilies=,
    MemoryDenyWriteExecute=) checked against what the program really calls, traced
    while it starts, forwards both ways, serves the console and quits."""

    def test_traced_calls_pass_the_unit_filters(self):
        netns.require_netns()
        net.need_tools("strace", "systemd-analyze")
        libraries = subprocess.run(["ldd", BINARY], stdout=subprocess.PIPE, text=True).stdout
        if re.search(r"lib[at]san", libraries):
            self.skipTest("sanitizer runtimes make calls of their own; the unit runs the plain build")
        unit = read_unit("orvelin@.service")
        allowed = allowed_syscalls(unit)
        families = set(" ".join(unit[("Service", "RestrictAddressFamilies")]).split())
        lines = []
        for family in (socket.AF_INET, socket.AF_INET6):  # the tunnel over IPv4, then over IPv6
            with netns.Topology() as topo, tempfile.TemporaryDirectory() as scratch:
                trace = os.path.join(scratch, "trace")
                site = net.Site(topo, BINARY, start=False, family=family)
                proc = topo.start(site.endpoint_ns, "strace", "-f", "-qq", "-o", trace, BINARY,
                                  "lan0", str(site.LPORT), site.PEER_ADDR, str(site.RPORT))
                endpoint = net.Orvelin(proc)
                endpoint.wait_for("serving others")
                site.lan.send(net.test_frame(100, 1))
                self.assertEqual(len(site.frames_at_peer()), 1)
                site.peer.send(net.test_frame(100, 2))
                self.assertEqual(len(site.frames_on_lan()), 1)
                time.sleep(1.5)  # one link-status report at least
                endpoint.counters()
                self.assertEqual(endpoint.stop(), 1)
                with open(trace) as f:
                    lines += f.read().splitlines()
        calls = {}
        for line in lines:
            found = re.match(r"\d+ +(?:<\.\.\. )?([a-z0-9_]+)[( ]", line)
            if found:
                calls.setdefault(found[1], line)
        self.assertIn("io_uring_setup", calls)
        self.assertIn("io_uring_enter", calls)
        for call, example in sorted(calls.items()):
            with self.subTest(call=call):
                self.assertTrue(call in allowed, f"not allowed by SystemCallFilter=: {example}")
        for line in lines:
            socket_call = re.search(r"\bsocket\((AF_[A-Z0-9]+)", line)
            if socket_call:
                self.assertIn(socket_call[1], families, line)
            # Memory that is writable and executable, or made executable later.
            if re.search(r"\bmmap\(.*PROT_WRITE\|PROT_EXEC|\bmmap\(.*PROT_EXEC\|PROT_WRITE", line):
                self.fail(f"writable and executable mapping: {line}")
            if re.search(r"\b(pkey_)?mprotect\(.*PROT_EXEC", line):
                self.fail(f"memory made executable: {line}")


if __name__ == "__main__":
    net.run_tests()
