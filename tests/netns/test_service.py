"""The service unit, run the way systemd would run it.

No service manager runs here, so the test does its part: it reads the unit
and the socket unit from packaging/, expands the ExecStart line with the
unit's Environment= and an instance file under the rules of systemd.service(5),
gives the process the console FIFO as the socket unit would (opened for
reading and writing, blocking), and starts it as an unprivileged user holding
only the unit's capabilities (setpriv) in a namespace topology.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
PACKAGING = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "packaging"))
NOBODY = 65534


def read_unit(name):
    """A unit file as {(section, key): [values]}; keys may repeat."""
    entries = {}
    section = None
    with open(os.path.join(PACKAGING, name)) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("["):
                section = line.strip("[]")
                continue
            key, _, value = line.partition("=")
            entries.setdefault((section, key), []).append(value)
    return entries


def specifiers(text, instance):
    return text.replace("%i", instance).replace("%t", "/run")


def environment_file(text):
    """KEY=VALUE lines; '#' comments; values may be quoted."""
    env = {}
    for line in text.splitlines():
        line = line.strip()
        if not line or line[0] in "#;":
            continue
        key, _, value = line.partition("=")
        words = shlex.split(value, comments=False, posix=True) if value else []
        env[key.strip()] = " ".join(words) if len(words) > 1 else (words[0] if words else "")
    return env


def exec_start(unit, instance, conf_text):
    """The argument vector that systemd makes of ExecStart: ${VAR} is one
    argument (empty when unset), a word that is just $VAR splits into
    words at white space and vanishes when empty."""
    env = {}
    for assignment in unit.get(("Service", "Environment"), []):
        key, _, value = specifiers(assignment, instance).partition("=")
        env[key] = value
    env.update(environment_file(conf_text))
    (line,) = unit[("Service", "ExecStart")]
    assert '"' not in line and "'" not in line, "the test expands unquoted command lines only"
    argv = []
    for word in specifiers(line, instance).split():
        whole = re.fullmatch(r"\$([A-Za-z_][A-Za-z0-9_]*)", word)
        if whole:
            argv.extend(env.get(whole[1], "").split())
        else:
            argv.append(re.sub(r"\$\{([A-Za-z_][A-Za-z0-9_]*)\}", lambda m: env.get(m[1], ""), word))
    return argv


def unit_capabilities(unit):
    ambient = set(" ".join(unit[("Service", "AmbientCapabilities")]).split())
    bounding = set(" ".join(unit[("Service", "CapabilityBoundingSet")]).split())
    assert ambient == bounding, (ambient, bounding)
    return {c.lower().removeprefix("cap_") for c in ambient}


def setpriv(caps):
    """Drops to nobody with exactly caps (inheritable, ambient, bounding),
    and no new privileges, as DynamicUser= with the unit's capability
    settings and NoNewPrivileges= does."""
    listed = ",".join(["-all"] + [f"+{c}" for c in sorted(caps)])
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--no-new-privs",
            f"--inh-caps={listed}", f"--ambient-caps={listed}", f"--bounding-set={listed}"]


def cap_bits(names):
    numbers = {"net_admin": 12, "net_raw": 13}
    return sum(1 << numbers[n] for n in names)


def proc_status(pid):
    with open(f"/proc/{pid}/status") as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


class ConsoleFifo:
    """The console FIFO as orvelin@.socket makes it: created, opened for
    reading and writing (so the reader never sees the end of its input), and
    handed to the service as standard input with O_NONBLOCK cleared."""

    def __init__(self, directory, instance):
        socket_unit = read_unit("orvelin@.socket")
        (listen,) = socket_unit[("Socket", "ListenFIFO")]
        self.path = os.path.join(directory, os.path.basename(specifiers(listen, instance)))
        mode = int(socket_unit[("Socket", "SocketMode")][0], 8)
        os.mkfifo(self.path, mode)
        self.fd = os.open(self.path, os.O_RDWR | os.O_NONBLOCK | os.O_CLOEXEC)
        os.set_blocking(self.fd, True)

    def command(self, text):
        """What an operator does: echo text > FIFO."""
        fd = os.open(self.path, os.O_WRONLY)
        try:
            os.write(fd, text.encode())
        finally:
            os.close(fd)

    def close(self):
        os.close(self.fd)


class Service(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        net.require_netns()
        net.need_tools("setpriv")
        cls.unit = read_unit("orvelin@.service")
        cls.caps = unit_capabilities(cls.unit)
        # A copy that the unprivileged user can surely reach.
        cls.bindir = tempfile.mkdtemp(prefix="orvelin-service-")
        os.chmod(cls.bindir, 0o755)
        cls.binary = os.path.join(cls.bindir, "orvelin")
        shutil.copy2(BINARY, cls.binary)
        os.chmod(cls.binary, 0o755)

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
        with net.Topology() as topo, tempfile.TemporaryDirectory() as run_dir:
            site = net.Site(topo, BINARY, start=False)
            for instance, conf, bound in cases:
                with self.subTest(instance=instance):
                    fifo = ConsoleFifo(run_dir, instance)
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
        with net.Topology() as topo, tempfile.TemporaryDirectory() as run_dir:
            site = net.Site(topo, BINARY, start=False)
            fifo = ConsoleFifo(run_dir, instance)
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
            # The peer's link-status byte comes in like a frame; without
            # CAP_SYS_RAWIO the kernel will not send so short a frame.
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
            self.assertEqual(endpoint.output[end:end + 21], "> counters cleared.\n\n")
            self.assertEqual(endpoint.output[end + 21:].split("iface counters:")[0], "> ")
            self.assertRegex(endpoint.output[end:], r"\nreceived +0 +0\nsent +0 +0\n")

            fifo.command("q\n")
            self.assertEqual(endpoint.wait_exit(), 1)
            self.assertEqual(endpoint.sanitizer_report(), "")
            fifo.close()

    def test_without_net_raw_stops_at_packet_socket(self):
        conf = "IFACE=lan0\nLPORT=7001\nRADDR=198.18.0.2\nRPORT=7000\n"
        with net.Topology() as topo:
            site = net.Site(topo, BINARY, start=False)
            caps = (self.caps - {"net_raw"}) | {"net_admin"}
            endpoint = self.start_instance(topo, site, "lan0", conf, caps, subprocess.DEVNULL)
            self.assertEqual(endpoint.wait_exit(), 1)
            self.assertEqual(endpoint.output, "binded to local port 0.0.0.0 7001.\n"
                                              "will send to 198.18.0.2 7000.\n"
                                              "opening interface lan0.\n"
                                              "unable to raw open socket\n")
            self.assertEqual(endpoint.sanitizer_report(), "")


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
        net.require_netns()
        net.need_tools("strace", "systemd-analyze")
        libraries = subprocess.run(["ldd", BINARY], stdout=subprocess.PIPE, text=True).stdout
        if re.search(r"lib[at]san", libraries):
            self.skipTest("sanitizer runtimes make calls of their own; the unit runs the plain build")
        unit = read_unit("orvelin@.service")
        allowed = allowed_syscalls(unit)
        families = set(" ".join(unit[("Service", "RestrictAddressFamilies")]).split())
        with net.Topology() as topo, tempfile.TemporaryDirectory() as scratch:
            trace = os.path.join(scratch, "trace")
            site = net.Site(topo, BINARY, start=False)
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
                lines = f.read().splitlines()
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
