"""Installation: the install tree, the man page, the systemd units and the
Debian package.

The tree comes from `cmake --install` of the build that made the binary,
into a scratch DESTDIR; the package from `cpack -G DEB` of the same build,
inspected with dpkg-deb and installed with dpkg into a scratch root (never
into this machine).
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
import orvelin_net as net  # noqa: E402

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
}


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
        for path, source in INSTALLED.items():
            if source:
                self.assertEqual(read(os.path.join(destdir, path)), read(source), path)
        self.assertEqual(gzip.decompress(read(os.path.join(destdir, "usr/share/man/man8/orvelin.8.gz"))),
                         read(MAN_PAGE))
        binary = os.path.join(destdir, "usr/sbin/orvelin")
        self.assertTrue(os.access(binary, os.X_OK))
        done = subprocess.run([binary, "-v"], stdout=subprocess.PIPE, timeout=10)
        self.assertEqual((done.returncode, done.stdout), (1, b"Orvelin v1.0\n\n"))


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
        os.makedirs(os.path.join(root, "etc/orvelin"))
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


class DebianPackage(unittest.TestCase):
    def test_package_contents_dependencies_and_install(self):
        net.need_tools("cpack", "dpkg-deb", "dpkg", "dpkg-shlibdeps")
        if os.geteuid() != 0:
            self.skipTest("dpkg installs into a scratch root only as root")
        if not os.path.exists(os.path.join(BUILD_DIR, "CPackConfig.cmake")):
            self.skipTest(f"no CPack configuration in {BUILD_DIR}")
        out = tempfile.mkdtemp(prefix="orvelin-cpack-")
        self.addCleanup(shutil.rmtree, out, True)
        done = run("cpack", "-G", "DEB", "-B", out, cwd=BUILD_DIR)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        deb = os.path.join(out, "orvelin_1.0_amd64.deb")
        self.assertTrue(os.path.exists(deb), os.listdir(out))

        field = lambda name: run("dpkg-deb", "-f", deb, name).stdout.strip()  # noqa: E731
        self.assertEqual((field("Package"), field("Version")), ("orvelin", "1.0"))
        depends = [d.strip() for d in field("Depends").split(",")]
        self.assertTrue(any(re.match(r"liburing2( |$)", d) for d in depends), depends)
        # Every dependency is met on this machine, which runs the binary.
        for dependency in depends:
            name = dependency.split()[0]
            state = run("dpkg-query", "-W", "-f=${Status} ${Version}", name).stdout
            self.assertTrue(state.startswith("install ok installed"), f"{dependency}: {state}")

        listing = run("dpkg-deb", "-c", deb).stdout
        files = {line.split()[-1].lstrip(".").lstrip("/") for line in listing.splitlines()
                 if not line.startswith("d")}
        self.assertEqual(files, set(INSTALLED))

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
        binary = os.path.join(root, "usr/sbin/orvelin")
        done = subprocess.run([binary, "-v"], stdout=subprocess.PIPE, timeout=10)
        self.assertEqual((done.returncode, done.stdout), (1, b"Orvelin v1.0\n\n"))

        done = run(*dpkg, "--purge", "orvelin")
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        for path in INSTALLED:
            self.assertFalse(os.path.exists(os.path.join(root, path)), path)


if __name__ == "__main__":
    net.run_tests()
