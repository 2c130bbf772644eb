"""Installation: the install tree, the man page and its examples, the
systemd units and the Debian package; the copyright file against LICENSE,
and the README's and HACKING's commands as a root shell takes them.

The tree comes from `cmake --install` of the build that made the binary,
into a scratch DESTDIR; the package from `cpack -G DEB` of the same build,
inspected with dpkg-deb, lintian and hardening-check and installed with dpkg
into a scratch root (never into this machine). The man page's examples run
against the install tree in network namespaces.
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402
import orvelin_service as service  # noqa: E402

BINARY = net.binary_from_argv()
BUILD_DIR = os.path.dirname(BINARY)
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
MAN_PAGE = os.path.join(SOURCE_DIR, "man", "orvelin.8")
UNITS = ("orvelin@.service", "orvelin@.socket")
HOST_UNIT_DIR = "/lib/systemd/system"

# Where the package and `cmake --install --prefix /usr` put things.
INSTALLED = {
    "usr/sbin/orvelin": None,
    "usr/share/man/man8/orvelin.8.gz": None,
    "lib/systemd/system/orvelin@.service": os.path.join(SOURCE_DIR, "packaging", "orvelin@.service"),
    "lib/systemd/system/orvelin@.socket": os.path.join(SOURCE_DIR, "packaging", "orvelin@.socket"),
    "usr/share/doc/orvelin/example.conf": os.path.join(SOURCE_DIR, "packaging", "example.conf"),
    "usr/share/doc/orvelin/copyright": os.path.join(SOURCE_DIR, "packaging", "copyright"),
    "usr/share/doc/orvelin/changelog.gz": None,
    "usr/share/lintian/overrides/orvelin": os.path.join(SOURCE_DIR, "packaging", "lintian-overrides"),
    "usr/sbin/orvelin-console": os.path.join(SOURCE_DIR, "packaging", "orvelin-console"),
    "usr/share/man/man8/orvelin-console.8.gz": None,
    "usr/sbin/orvelin-wireguard-underlay": os.path.join(SOURCE_DIR, "scripts", "wireguard-underlay.sh"),
    "usr/share/man/man8/orvelin-wireguard-underlay.8.gz": None,
    "usr/share/bash-completion/completions/orvelin": os.path.join(SOURCE_DIR, "packaging", "bash-completion",
                                                                  "orvelin"),
    "usr/share/bash-completion/completions/orvelin-console": os.path.join(SOURCE_DIR, "packaging",
                                                                          "bash-completion", "orvelin-console"),
}
# Every document of docs/, compressed (a .gz is compared with its source
# once decompressed).
INSTALLED.update({f"usr/share/doc/orvelin/{name}.gz": os.path.join(SOURCE_DIR, "docs", name)
                  for name in os.listdir(os.path.join(SOURCE_DIR, "docs")) if name.endswith(".md")})
# The pages of orvelin-console and orvelin-wireguard-underlay are orvelin(8).
MAN_LINKS = ("usr/share/man/man8/orvelin-console.8.gz", "usr/share/man/man8/orvelin-wireguard-underlay.8.gz")
PROGRAMS = ("usr/sbin/orvelin", "usr/sbin/orvelin-console", "usr/sbin/orvelin-wireguard-underlay")
# Directories that hold no file but must be there: the instance files' home.
EMPTY_DIRS = ("etc/orvelin",)


def run(*cmd, env=None, cwd=None):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          env=env, cwd=cwd)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def install_tree(test):
    """Installs the build into a fresh scratch DESTDIR; returns the DESTDIR."""
    net.need_tools("cmake")
    if not os.path.exists(os.path.join(BUILD_DIR, "CMakeCache.txt")):
        raise unittest.SkipTest(f"{BUILD_DIR} is no CMake build directory")
    destdir = tempfile.mkdtemp(prefix="orvelin-destdir-")
    test.addCleanup(shutil.rmtree, destdir, True)
    env = dict(os.environ, DESTDIR=destdir)
    done = run("cmake", "--install", BUILD_DIR, "--prefix", "/usr", env=env)
    test.assertEqual(done.returncode, 0, done.stderr)
    return destdir


def program_lines():
    """The fixed lines that the program writes: failure and exit lines, and the
    console's one-line answers."""
    lines = set()
    for name in os.listdir(os.path.join(SOURCE_DIR, "src")):
        if not name.endswith(".cpp"):
            continue
        text = read(os.path.join(SOURCE_DIR, "src", name)).decode()
        lines.update(re.findall(r'\berr\("([^"]+)"\)', text))
        lines.update(re.findall(r'start_worker\([^;]*"([^"]+)"\)', text))
    lines.update(("serving others", "counters cleared.", "iface counters:"))
    # The usage text's last line goes through err too; the man page shows the
    # usage form in its synopsis instead.
    return sorted(line for line in lines if not line.startswith(" "))


class InstallTree(unittest.TestCase):
    def test_tree_holds_binary_man_page_units_and_example(self):
        destdir = install_tree(self)
        found = sorted(os.path.relpath(os.path.join(d, f), destdir)
                       for d, _, files in os.walk(destdir) for f in files)
        self.assertEqual(found, sorted(INSTALLED))
        for path in EMPTY_DIRS:
            self.assertTrue(os.path.isdir(os.path.join(destdir, path)), path)
        for path, source in INSTALLED.items():
            if source:
                installed = read(os.path.join(destdir, path))
                if path.endswith(".gz"):
                    installed = gzip.decompress(installed)
                self.assertEqual(installed, read(source), path)
        for path in MAN_LINKS:
            self.assertEqual(os.readlink(os.path.join(destdir, path)), "orvelin.8.gz", path)
        for path in PROGRAMS:
            self.assertTrue(os.access(os.path.join(destdir, path), os.X_OK), path)
        self.assertEqual(gzip.decompress(read(os.path.join(destdir, "usr/share/man/man8/orvelin.8.gz"))),
                         read(MAN_PAGE))
        binary = os.path.join(destdir, "usr/sbin/orvelin")
        self.assertTrue(os.access(binary, os.X_OK))
        done = subprocess.run([binary, "-v"], stdout=subprocess.PIPE, timeout=10)
        self.assertEqual((done.returncode, done.stdout), (1, b"Orvelin v1.0\n\n"))


def deb822(text):
    """The paragraphs of a Debian control-style file: [{field: value}], a
    value's continuation lines joined with line ends, each with its one
    leading space taken off and a lone "." read as an empty line."""
    paragraphs = []
    for block in re.split(r"\n\s*\n", text.strip("\n")):
        fields, last = {}, None
        for line in block.splitlines():
            if line.startswith((" ", "\t")):
                rest = line[1:]
                fields[last] += "\n" + ("" if rest == "." else rest)
            else:
                last, _, value = line.partition(":")
                fields[last] = value.strip()
        paragraphs.append(fields)
    return paragraphs


class Copyright(unittest.TestCase):
    def test_machine_readable_with_the_licence_of_the_tree(self):
        """packaging/copyright, which the package ships, is in Debian's
        machine-readable format and says what LICENSE says: the same
        holder and year, MIT, and the licence's text word for word."""
        header, *paragraphs = deb822(read(os.path.join(SOURCE_DIR, "packaging", "copyright")).decode())
        self.assertEqual(header["Format"], "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        self.assertEqual(header["Upstream-Name"], "Orvelin")
        files = [p for p in paragraphs if "Files" in p]
        self.assertEqual([(p["Files"], p["Copyright"], p["License"]) for p in files],
                         [("*", "2026 The Orvelin authors", "MIT")])
        texts = [p["License"] for p in paragraphs if "Files" not in p]
        self.assertEqual(len(texts), 1, texts)
        name, _, text = texts[0].partition("\n")
        licence = read(os.path.join(SOURCE_DIR, "LICENSE")).decode()
        title, _, holder, _, body = licence.split("\n", 4)
        self.assertEqual((name, title, holder), ("MIT", "MIT License", "Copyright (c) 2026 The Orvelin authors"))
        self.assertEqual(text, body.rstrip("\n"))


class ManPage(unittest.TestCase):
    def test_renders_and_lints_cleanly(self):
        net.need_tools("man", "groff", "mandoc")
        env = dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8")
        for cmd in (("man", "--warnings=w", "-l", MAN_PAGE),
                    ("groff", "-ww", "-man", "-z", MAN_PAGE),
                    ("mandoc", "-Tlint", "-Wall", MAN_PAGE)):
            done = run(*cmd, env=env)
            self.assertEqual((done.returncode, done.stderr, done.stdout if cmd[0] != "man" else ""),
                             (0, "", ""), " ".join(cmd))

    def test_documents_every_line_the_program_writes(self):
        net.need_tools("mandoc")
        done = run("mandoc", "-Tutf8", "-O", "width=1000", MAN_PAGE)
        self.assertEqual(done.returncode, 0, done.stderr)
        text = re.sub(r".\x08", "", done.stdout)  # overstrike bold and underline
        text = " ".join(text.split())
        for line in program_lines():
            with self.subTest(line=line):
                self.assertIn(line, text)
        for format_line in ("binded to local port", "will send to", "opening interface",
                            "unknown command '", "Orvelin v1.0", "tshark", "udp.port==",
                            "ethtool -K", "1542", "WireGuard", "CAP_NET_RAW"):
            with self.subTest(line=format_line):
                self.assertIn(format_line, text)


def man_examples():
    """The commands of the man page's EXAMPLES, as rendered: [(site, command)],
    site "A" or "B" from the prompt, None without one; a line that ends in a
    backslash goes on on the next."""
    done = run("mandoc", "-Tutf8", "-O", "width=300", MAN_PAGE)
    text = re.sub(r".\x08", "", done.stdout)
    section = re.search(r"^EXAMPLES\n(.*?)^\S", text, re.M | re.S)[1]
    # Prose is indented by 7 columns, the examples' blocks by 14.
    lines = [line[14:] for line in section.splitlines() if line.startswith(" " * 14)]
    examples = []
    while lines:
        line = lines.pop(0)
        while line.endswith("\\"):
            line = line[:-1] + lines.pop(0).strip()
        prompt = re.match(r"([AB])# (.*)", line)
        examples.append((prompt[1], prompt[2]) if prompt else (None, line.strip()))
    return examples


# The examples' documentation addresses (192.0.2.0/24, 2001:db8::/32) and the test's own.
EXAMPLE_ADDRESSES = {"192.0.2.1": "198.18.0.1", "192.0.2.2": "198.18.0.2",
                     "2001:db8::1": "2001:2::1", "2001:db8::2": "2001:2::2"}


class ManPageExamples(unittest.TestCase):
    """Every command of the man page's EXAMPLES, run against the installed
    tree in two sites made of network namespaces (the documentation
    addresses replaced by the sites' own in 198.18.0.0/15, which are the
    only addresses anywhere in the topology):

        [host A] eth0 ==veth== eth1 [site A] wan0 ==veth== wan0 [site B] eth1 ==veth== eth0 [host B]
        198.18.10.1/24                  198.18.0.1/24      198.18.0.2/24           198.18.10.2/24

    The instance file's directory is the installed tree's; systemctl enables
    the unit in that tree, and the service is started as systemd would (the
    emulation of tests/lib/orvelin_service.py) with its console FIFO at
    /run/orvelin and its journal, both in a mount namespace of their own."""

    def test_every_example_runs(self):
        netns.require_netns()
        net.need_tools("mandoc", "systemctl", "setpriv", "systemd-cat", "journalctl", "nsenter", "unshare", "ping")
        examples = man_examples()
        self.assertGreaterEqual(len(examples), 6, examples)
        root = install_tree(self)
        os.chmod(root, 0o755)  # the service's unprivileged user runs the installed binary
        binary = os.path.join(root, "usr/sbin/orvelin")
        unit_dir = os.path.join(root, "lib/systemd/system")
        env_path = f"PATH={root}/usr/sbin:{os.environ.get('PATH', '/usr/bin:/bin')}"
        with netns.Topology() as topo, service.Journal() as journal:
            sites = {side: topo.netns(f"s{side.lower()}") for side in "AB"}
            hosts = {side: topo.netns(f"h{side.lower()}") for side in "AB"}
            for number, side in enumerate("AB", 1):
                topo.veth(hosts[side], "eth0", sites[side], "eth1", addr1=f"198.18.10.{number}/24")
            topo.veth(sites["A"], "wan0", sites["B"], "wan0", addr1="198.18.0.1/24", addr2="198.18.0.2/24")
            for side, number in (("A", 1), ("B", 2)):
                topo.enable_ipv6(sites[side], "wan0")
                topo.run(sites[side], "ip", "addr", "add", f"2001:2::{number}/64", "dev", "wan0", "nodad")
            # While one end starts or is replaced by its service, the other's
            # datagrams find no port bound; the port unreachable that its
            # host would answer ends the other end by design.
            for side, other in (("A", "198.18.0.2"), ("B", "198.18.0.1")):
                topo.run(sites[side], "ip", "rule", "add", "ipproto", "icmp", "to", other, "blackhole")
            running = {}  # site: the program that the run form started there

            def ping():
                done = topo.run(hosts["A"], "ping", "-c", "3", "-i", "0.2", "-W", "2", "198.18.10.2", check=False)
                self.assertEqual(done.returncode, 0, done.stdout + done.stderr)

            def run_form(side, words):
                # An example over the other family takes the place of the
                # site's run; the sites' hosts are pinged once both ends
                # speak one family.
                if side in running:
                    self.assertEqual(running.pop(side)[1].stop(), 1)
                running[side] = (":" in words[3], net.start_orvelin(topo, binary, sites[side], *words[1:]))
                if set(running) == {"A", "B"} and len({ipv6 for ipv6, _ in running.values()}) == 1:
                    ping()

            def command_form(side, words, command):
                done = run("env", env_path, "sh", "-c", command)
                self.assertEqual((done.returncode, done.stdout), (1, "Orvelin v1.0\n\n"))

            def enable_now(side, words, command):
                name = words[3]
                instance = name.removeprefix("orvelin@").removesuffix(".service")
                done = run("systemctl", f"--root={root}", "enable", name)
                self.assertEqual(done.returncode, 0, done.stderr)
                wants = f"etc/systemd/system/sys-subsystem-net-devices-{instance}.device.wants/{name}"
                self.assertTrue(os.path.islink(os.path.join(root, wants)), wants)
                # --now: the service takes the place of the program that ran on the site.
                if side in running:
                    self.assertEqual(running.pop(side)[1].stop(), 1)
                unit = service.read_unit("orvelin@.service", unit_dir)
                fifo = service.ConsoleFifo(instance, root=journal.root, unit_dir=unit_dir)
                self.addCleanup(fifo.close)
                with open(os.path.join(root, f"etc/orvelin/{instance}.conf")) as f:
                    conf = f.read()
                journal.start_service(sites[side], unit, instance, conf, service.unit_capabilities(unit),
                                      binary, fifo.fd)
                journal.wait_for(f"orvelin@{instance}", "serving others")
                ping()

            def fifo_write(side, words, command):
                journal.run("sh", "-c", command)
                instance = re.search(r"/run/orvelin/(\S+)\.console", command)[1]
                first = {"c": "> counters cleared.", "d": "> iface counters:", "h": "> commands:"}[words[1][0]]
                journal.wait_for(f"orvelin@{instance}", first)

            def console(side, words, command):
                done = journal.run("env", env_path, "sh", "-c", command, check=False)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertRegex(done.stdout, r"^iface counters:\n +packets +bytes\n"
                                              r"received +\d+ +\d+\nsent +\d+ +\d+\n$")

            def shell(side, words, command):
                done = run("env", env_path, "sh", "-c", command)
                self.assertEqual(done.returncode, 0, f"{command}: {done.stderr}")

            # (what the command looks like, how it runs): the first that matches
            kinds = [
                (lambda w: w[0] == "orvelin" and len(w) >= 5, lambda side, words, _: run_form(side, words)),
                (lambda w: w[0] == "orvelin", command_form),
                (lambda w: w[:3] == ["systemctl", "enable", "--now"], enable_now),
                (lambda w: w[0] == "echo" and w[-1].startswith("/run/orvelin/"), fifo_write),
                (lambda w: w[0] == "orvelin-console", console),
                (lambda w: w[0] == "printf" and w[-1].startswith(f"{root}/etc/orvelin/"), shell),
            ]
            for side, example in examples:
                with self.subTest(example=example):
                    command = example.replace("/etc/orvelin/", f"{root}/etc/orvelin/")
                    for documented, own in EXAMPLE_ADDRESSES.items():
                        command = command.replace(documented, own)
                    for address in re.findall(r"\b\d+\.\d+\.\d+\.\d+\b", command):
                        self.assertTrue(address.startswith(("198.18.", "198.19.")), address)
                    words = command.split()
                    how = next((how for looks, how in kinds if looks(words)), None)
                    self.assertIsNotNone(how, "an example that this test does not know how to run")
                    how(side, words, command)
            for _, endpoint in running.values():
                self.assertEqual(endpoint.stop(), 1)


def documented_commands(path):
    """The commands that a page gives to type: the lines of its fenced
    blocks and the code in its tables' last column, [(line number, text)]."""
    commands, fenced = [], False
    for number, line in enumerate(read(path).decode().splitlines(), 1):
        if line.startswith("```"):
            fenced = not fenced
        elif fenced:
            commands.append((number, line.strip()))
        elif line.startswith("|"):
            commands.extend((number, code) for code in re.findall(r"`([^`]+)`", line.rstrip("| ").rsplit("|", 1)[-1]))
    return commands


class ReadmeCommands(unittest.TestCase):
    def test_commands_run_in_a_root_shell_as_written(self):
        """A root shell on Debian has no sudo: the commands that the README
        and HACKING give are written without it (the prose says that sudo
        may go before them). A prompt of a shown session may be "# "."""
        for page in ("README.md", "HACKING.md"):
            commands = documented_commands(os.path.join(SOURCE_DIR, page))
            self.assertGreater(len(commands), 20, page)
            for number, command in commands:
                with self.subTest(page=page, line=number):
                    self.assertNotRegex(command, r"^(#\s*|\$\s*)?sudo\b|[|;&]\s*sudo\b")


class Units(unittest.TestCase):
    def scratch_root(self):
        """A root with the installed tree, the host's own units (for the
        targets the service refers to) and one instance file."""
        if not os.path.exists(os.path.join(HOST_UNIT_DIR, "sysinit.target")):
            raise unittest.SkipTest(f"no systemd units in {HOST_UNIT_DIR}")
        root = install_tree(self)
        unit_dir = os.path.join(root, "lib/systemd/system")
        for name in os.listdir(HOST_UNIT_DIR):
            source = os.path.join(HOST_UNIT_DIR, name)
            if not name.startswith("orvelin") and (os.path.isfile(source) or os.path.islink(source)):
                shutil.copy2(source, unit_dir, follow_symlinks=False)
        shutil.copy(os.path.join(SOURCE_DIR, "packaging", "example.conf"),
                    os.path.join(root, "etc/orvelin/eth1.conf"))
        # verify runs man for Documentation=; it must find the installed page.
        env = dict(os.environ, MANPATH=os.path.join(root, "usr/share/man"))
        return root, env

    def test_units_verify(self):
        net.need_tools("systemd-analyze")
        root, env = self.scratch_root()
        done = run("systemd-analyze", "verify", f"--root={root}",
                   "orvelin@eth1.service", "orvelin@eth1.socket", env=env)
        self.assertEqual((done.returncode, done.stdout + done.stderr), (0, ""))

    def test_security_exposure_is_low(self):
        net.need_tools("systemd-analyze")
        root, env = self.scratch_root()
        done = run("systemd-analyze", "security", "--offline=yes", f"--root={root}",
                   "--threshold=20", "orvelin@eth1.service", env=env)
        score = re.search(r"Overall exposure level for orvelin@eth1.service: ([0-9.]+)", done.stdout)
        self.assertIsNotNone(score, done.stdout + done.stderr)
        print(f"systemd-analyze security: exposure {score[1]}")
        self.assertEqual(done.returncode, 0, f"exposure {score[1]} is above 2.0:\n{done.stdout}")


def cmake_cache(name):
    """A value of the build's CMake cache ("" when it is not there)."""
    with open(os.path.join(BUILD_DIR, "CMakeCache.txt")) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            if key.split(":")[0] == name:
                return value
    return ""


class DebianPackage(unittest.TestCase):
    """The package that `cpack -G DEB` makes of this build, made once."""

    @classmethod
    def setUpClass(cls):
        net.need_tools("cpack", "dpkg-deb", "dpkg", "dpkg-shlibdeps")
        if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
            raise unittest.SkipTest(f"no CPack configuration in {BUILD_DIR}")
        cls.out = tempfile.mkdtemp(prefix="orvelin-cpack-")
        done = run("cpack", "-G", "DEB", "-B", cls.out, cwd=BUILD_DIR)
        cls.deb = os.path.join(cls.out, "orvelin_1.0_amd64.deb")
        if done.returncode != 0 or not os.path.exists(cls.deb):
            shutil.rmtree(cls.out, True)
            raise AssertionError(f"cpack failed: {done.stdout}{done.stderr}")
        cls.unpacked = os.path.join(cls.out, "unpacked")
        done = run("dpkg-deb", "-x", cls.deb, cls.unpacked)
        assert done.returncode == 0, done.stderr

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.out, True)

    def field(self, name):
        return run("dpkg-deb", "-f", self.deb, name).stdout.strip()

    def need_release_build(self):
        """Lint and hardening are about the package as it ships: from a
        build with the hardening flags, without a sanitizer."""
        sanitizer = cmake_cache("ORVELIN_SANITIZE")
        if sanitizer:
            self.skipTest(f"a {sanitizer} sanitizer build; the plain build's package is the one that ships")
        if cmake_cache("ORVELIN_HARDENING") not in ("ON", "TRUE", "1"):
            self.skipTest("built with ORVELIN_HARDENING off")
        if cmake_cache("CMAKE_BUILD_TYPE") == "Debug":
            self.skipTest("a Debug build (no optimisation, so no _FORTIFY_SOURCE)")

    def test_package_contents_dependencies_and_install(self):
        if os.geteuid() != 0:
            self.skipTest("dpkg installs into a scratch root only as root")
        deb = self.deb
        self.assertEqual((self.field("Package"), self.field("Version")), ("orvelin", "1.0"))
        # The maintainer is the build's setting.
        self.assertEqual(self.field("Maintainer"), cmake_cache("ORVELIN_PACKAGE_MAINTAINER"))
        depends = [d.strip() for d in self.field("Depends").split(",")]
        self.assertTrue(any(re.match(r"liburing2( |$)", d) for d in depends), depends)
        # Every dependency is met on this machine, which runs the binary.
        for dependency in depends:
            name = dependency.split()[0]
            state = run("dpkg-query", "-W", "-f=${Status} ${Version}", name).stdout
            self.assertTrue(state.startswith("install ok installed"), f"{dependency}: {state}")

        listing = run("dpkg-deb", "-c", deb).stdout
        # mode owner size date time path [-> target]
        entries = {line.split()[5].lstrip(".").strip("/"): line for line in listing.splitlines()}
        files = {path for path, line in entries.items() if not line.startswith("d")}
        self.assertEqual(files, set(INSTALLED))
        self.assertLessEqual(set(EMPTY_DIRS), set(entries))
        for path in MAN_LINKS:
            self.assertTrue(entries[path].endswith(" -> orvelin.8.gz"), entries[path])
        # The changelog's newest entry is this version, by the maintainer.
        changelog = gzip.decompress(read(os.path.join(self.unpacked, "usr/share/doc/orvelin/changelog.gz")))
        self.assertTrue(changelog.decode().startswith("orvelin (1.0) "), changelog[:80])
        self.assertIn(f"-- {self.field('Maintainer')}  ", changelog.decode())

        # dpkg itself unpacks, registers and configures the package, its
        # maintainer scripts included, in a scratch root. Its dependencies
        # are not in that root's database (they were checked above).
        root = tempfile.mkdtemp(prefix="orvelin-root-")
        self.addCleanup(shutil.rmtree, root, True)
        os.makedirs(os.path.join(root, "var/lib/dpkg/info"))
        os.makedirs(os.path.join(root, "var/lib/dpkg/updates"))
        open(os.path.join(root, "var/lib/dpkg/status"), "w").close()
        dpkg = ("dpkg", f"--root={root}", "--force-script-chrootless", "--force-depends")
        done = run(*dpkg, "-i", deb)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        status = run("dpkg", f"--root={root}", "-s", "orvelin").stdout
        self.assertIn("Status: install ok installed", status)
        self.assertEqual(gzip.decompress(read(os.path.join(root, "usr/share/man/man8/orvelin.8.gz"))),
                         read(MAN_PAGE))
        for path in EMPTY_DIRS:
            self.assertTrue(os.path.isdir(os.path.join(root, path)), path)
        binary = os.path.join(root, "usr/sbin/orvelin")
        done = subprocess.run([binary, "-v"], stdout=subprocess.PIPE, timeout=10)
        self.assertEqual((done.returncode, done.stdout), (1, b"Orvelin v1.0\n\n"))

        done = run(*dpkg, "--purge", "orvelin")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for path in INSTALLED:
            self.assertFalse(os.path.exists(os.path.join(root, path)), path)

    def test_lintian_finds_nothing(self):
        """lintian at its most thorough (errors, warnings, info, pedantic and
        experimental tags) reports nothing; the overrides it shows are
        exactly those that the package ships, each with its reason."""
        net.need_tools("lintian")
        self.need_release_build()
        lintian = ("lintian", "--pedantic", "--display-info", "--display-experimental",
                   "--fail-on", "error,warning,info,pedantic,experimental")
        done = run(*lintian, self.deb)
        tags = [line for line in done.stdout.splitlines() if re.match(r"[EWIPXO]: ", line)]
        self.assertEqual((done.returncode, tags), (0, []), done.stdout + done.stderr)
        done = run(*lintian, "--show-overrides", self.deb)
        shown = [line for line in done.stdout.splitlines() if re.match(r"[EWIPXO]: ", line)]
        shipped = read(os.path.join(SOURCE_DIR, "packaging", "lintian-overrides")).decode().splitlines()
        overrides = [line for line in shipped if line and not line.startswith("#")]
        # An override with a wildcard ("*") stands for every tag it matches.
        patterns = [re.compile("O: " + re.escape(o).replace(r"\*", ".*")) for o in overrides]
        self.assertTrue(all(any(p.fullmatch(line) for p in patterns) for line in shown), done.stdout + done.stderr)
        self.assertTrue(all(any(p.fullmatch(line) for line in shown) for p in patterns), done.stdout + done.stderr)
        self.assertTrue(all(shipped[shipped.index(o) - 1].startswith("#") for o in overrides), shipped)

    def test_binary_is_hardened_and_stripped(self):
        """The shipped binary, checked by hardening-check (PIE, stack
        protector, fortified functions, RELRO, BIND_NOW), and the code for
        what hardening-check cannot see here: stack clash probes and
        control-flow entry markers."""
        net.need_tools("hardening-check", "objdump", "readelf")
        self.need_release_build()
        binary = os.path.join(self.unpacked, "usr/sbin/orvelin")
        # Debian 12's C start files carry no IBT/SHSTK property, so no
        # program linked with them has one; the markers are checked below.
        done = run("hardening-check", "--nocfprotection", binary)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for item in ("Position Independent Executable: yes", "Stack protected: yes",
                     "Fortify Source functions: yes", "Read-only relocations: yes", "Immediate binding: yes"):
            self.assertIn(item, done.stdout)
        # The instructions are read in the build's binary, which has the
        # symbols that stripping took off the shipped one.
        code = run("objdump", "-d", "--no-show-raw-insn", "-M", "intel", BINARY).stdout
        # udp_thread's frame is larger than a page: its stack is probed a page at a time.
        probe = re.search(r"sub +rsp,0x1000\n\s*[0-9a-f]+:\s+or +QWORD PTR \[rsp\],0x0", code)
        self.assertIsNotNone(probe, "no stack clash probe (sub rsp,0x1000; or [rsp],0x0) in the code")
        # -fcf-protection starts every function whose address is taken with endbr64.
        entries = re.findall(r"<(\w+)>:\n\s*[0-9a-f]+:\s+(\w+)", code)
        threads = {name: first for name, first in entries if name.startswith(("_Z10raw_thread", "_Z10udp_thread"))}
        self.assertTrue(threads, "no raw_thread or udp_thread in the disassembly")
        self.assertEqual(set(threads.values()), {"endbr64"}, threads)
        # Stripped as dh_strip strips: no symbols, no .comment, no .note.
        sections = run("readelf", "-S", "-W", binary).stdout
        for section in (".symtab", ".comment", ".note ", ".debug_info"):
            self.assertNotIn(section, sections)


if __name__ == "__main__":
    net.run_tests()
