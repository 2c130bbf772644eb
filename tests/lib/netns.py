"""Network namespaces with no tunnel in them, for the tests and the
benchmark: Topology (namespaces, veth pairs and the processes started there,
all removed when it closes, also on failure or on a signal; every name
carries a per-run prefix, so parallel runs never collide), SharedTopology,
sh, inside (a block run with the calling thread in a namespace: a socket
made there stays there), wait_until, and the kernel probes (require_root,
require_netns, which reads tests/netns/config, and kernel_has_option).

Namespaces start without IPv6; a caller that wants it turns it on per
interface (Topology.enable_ipv6, or an IPv6 address given to veth).
"""

import contextlib
import ctypes
import errno
import gzip
import os
import signal
import socket
import subprocess
import sys
import time
import unittest
import uuid

NETNS_CONFIG = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "netns", "config"))

# From linux/sched.h and the system call table.
CLONE_NEWNET = 0x40000000
SYS_io_uring_setup = 425  # the same number on x86-64 and arm64

_libc = ctypes.CDLL(None, use_errno=True)


def require_root(why="needs root to create network namespaces and packet sockets"):
    if os.geteuid() != 0:
        raise unittest.SkipTest(why)


def _script_name():
    main = sys.modules.get("__main__")
    return os.path.splitext(os.path.basename(getattr(main, "__file__", "") or ""))[0]


def needed_kernel_options(script):
    """The options of tests/netns/config that every namespace test needs,
    and those of the blocks that name script."""
    needed = []
    block = set()
    with open(NETNS_CONFIG) as f:
        for line in f:
            line = line.strip()
            if line.startswith("# needed by:"):
                block = set(line.split(":", 1)[1].split())
            elif line.startswith("CONFIG_") and ("all" in block or script in block):
                needed.append(line.split("=", 1)[0])
    return needed


def _kernel_config():
    """The running kernel's configuration as {option: value}, or None where
    neither /proc/config.gz nor /boot/config-<release> is there."""
    for path in ("/proc/config.gz", f"/boot/config-{os.uname().release}"):
        try:
            opener = gzip.open if path.endswith(".gz") else open
            with opener(path, "rt") as f:
                return dict(line.strip().split("=", 1) for line in f if line.startswith("CONFIG_"))
        except OSError:
            continue
    return None


def kernel_has_option(option):
    """Whether the running kernel has option, built in or as a module: True
    or False, or None where the kernel publishes no configuration (the
    caller then tries out what it needs)."""
    config = _kernel_config()
    if config is None:
        return None
    return config.get(option) in ("y", "m")


def _probe_kernel():
    """What the kernel cannot do of what every namespace test does, tried
    out: [(option, what failed)]. Cheap: two short processes and a socket."""
    failed = []
    if sh("unshare", "--net", "true", check=False).returncode != 0:
        failed.append(("CONFIG_NET_NS", "unshare --net failed"))
    else:
        done = sh("unshare", "--net", "ip", "link", "add", "probe0", "type", "veth",
                  "peer", "name", "probe1", check=False)
        if done.returncode != 0:
            failed.append(("CONFIG_VETH", f"no veth pair: {done.stderr.strip()}"))
    try:
        socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0).close()
    except OSError as e:
        failed.append(("CONFIG_PACKET", f"no packet socket: {e.strerror}"))
    if not os.path.isdir("/proc/sys/net/ipv6"):
        failed.append(("CONFIG_IPV6", "no /proc/sys/net/ipv6"))
    # With no parameters the call fails at once: ENOSYS when the kernel has
    # no io_uring, EPERM when it is turned off (kernel.io_uring_disabled).
    ctypes.set_errno(0)
    _libc.syscall(SYS_io_uring_setup, 0, None)
    error = ctypes.get_errno()
    if error == errno.ENOSYS:
        failed.append(("CONFIG_IO_URING", "io_uring_setup is not there"))
    elif error == errno.EPERM:
        failed.append(("CONFIG_IO_URING", "io_uring is turned off (sysctl kernel.io_uring_disabled)"))
    return failed


_kernel_lacks = None


def require_netns():
    """Skips the test unless it runs as root on a kernel with the options
    that tests/netns/config lists for its script; the skip names the first
    missing option. The kernel is looked at once a process."""
    global _kernel_lacks
    require_root()
    if _kernel_lacks is None:
        _kernel_lacks = _probe_kernel()
        config = _kernel_config()
        if config is not None:
            _kernel_lacks += [(option, "not in the kernel's configuration")
                              for option in needed_kernel_options(_script_name())
                              if config.get(option) not in ("y", "m")]
    if _kernel_lacks:
        option, what = _kernel_lacks[0]
        raise unittest.SkipTest(f"the kernel lacks {option} ({what}); "
                                f"{NETNS_CONFIG} lists what the namespace tests need")


def sh(*cmd, check=True, timeout=None, stdin=None):
    """Runs a command quietly; raises with its error output when it fails.
    Arguments may be numbers. With timeout, a command that takes longer is
    killed and subprocess.TimeoutExpired raised; stdin is passed on (a
    program that could ask for input gets subprocess.DEVNULL)."""
    cmd = [str(word) for word in cmd]
    done = subprocess.run(cmd, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                          timeout=timeout)
    if check and done.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {done.stderr.strip()}")
    return done


@contextlib.contextmanager
def inside(namespace):
    """Runs the block with the calling thread in the given namespace."""
    target = os.open(f"/var/run/netns/{namespace}", os.O_RDONLY)
    home = os.open("/proc/thread-self/ns/net", os.O_RDONLY)
    try:
        if _libc.setns(target, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), "setns")
        yield
    finally:
        _libc.setns(home, CLONE_NEWNET)
        os.close(target)
        os.close(home)


class Topology:
    """Namespaces, veth pairs and processes of one test, all removed at the end.

    Every namespace's name is the prefix, a tag unique to the topology, a
    dash and the short name that netns() was given. A caller whose clean-up
    looks for its own namespaces by name after a crash (the benchmark's
    run.sh) passes a prefix of its own."""

    def __init__(self, prefix="orv"):
        require_netns()
        self.prefix = prefix + uuid.uuid4().hex[:8]
        self.namespaces = []
        self.processes = []
        self._groups = set()  # pids of the processes that lead a process group of their own
        self._pending_veths = []  # veths made in our own namespace, not yet moved into theirs
        self._closed = False
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, self._on_signal)

    def _on_signal(self, signum, _frame):
        self.close()
        sys.exit(128 + signum)

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()

    def netns(self, short):
        name = f"{self.prefix}-{short}"
        sh("ip", "netns", "add", name)
        self.namespaces.append(name)
        sh("ip", "-n", name, "link", "set", "lo", "up")
        self.run(name, "sysctl", "-qw", "net.ipv6.conf.all.disable_ipv6=1")
        self.run(name, "sysctl", "-qw", "net.ipv6.conf.default.disable_ipv6=1")
        return name

    def run(self, namespace, *cmd, check=True, timeout=None):
        return sh("ip", "netns", "exec", namespace, *cmd, check=check, timeout=timeout)

    def snmp(self, namespace, group):
        """One group of a namespace's /proc/net/snmp ("Ip", "Udp", ...) as
        {counter name: value}."""
        lines = self.run(namespace, "cat", "/proc/net/snmp").stdout.splitlines()
        names, values = [line.split()[1:] for line in lines if line.startswith(group + ":")]
        return dict(zip(names, map(int, values)))

    def enable_ipv6(self, namespace, *ifnames):
        """Turns IPv6 on for the named interfaces of a namespace alone, or,
        with none named, for every interface there and those made later.
        (Turning it on for all would wake interfaces that a test keeps
        quiet: a bridged one would send its router solicitations into the
        tunnel.)"""
        for conf in ifnames or ("all", "default"):
            self.run(namespace, "sysctl", "-qw", f"net.ipv6.conf.{conf}.disable_ipv6=0")

    def veth(self, ns1, if1, ns2, if2, addr1=None, addr2=None, mtu=None, txqueues=None):
        """A veth pair between two namespaces, both ends up; addresses as CIDR
        texts. An IPv6 address turns IPv6 on for its end and is added
        without duplicate address detection, so that it serves at once.
        txqueues gives each end that many transmit queues (a multi-queue
        NIC's layout; the kernel's default is one)."""
        tmp1 = f"v{uuid.uuid4().hex[:10]}"
        tmp2 = f"v{uuid.uuid4().hex[:10]}"
        queues = ("numtxqueues", str(txqueues)) if txqueues else ()
        # A signal between the pair's making and its move would leave it
        # here; close() removes it then.
        self._pending_veths.append(tmp1)
        sh("ip", "link", "add", tmp1, *queues, "type", "veth", "peer", "name", tmp2, *queues)
        sh("ip", "link", "set", tmp1, "netns", ns1, "name", if1)
        sh("ip", "link", "set", tmp2, "netns", ns2, "name", if2)
        self._pending_veths.remove(tmp1)
        for ns, ifname, addr in ((ns1, if1, addr1), (ns2, if2, addr2)):
            if mtu:
                sh("ip", "-n", ns, "link", "set", ifname, "mtu", str(mtu))
            if addr and ":" in addr:
                self.enable_ipv6(ns, ifname)
                sh("ip", "-n", ns, "addr", "add", addr, "dev", ifname, "nodad")
            elif addr:
                sh("ip", "-n", ns, "addr", "add", addr, "dev", ifname)
            sh("ip", "-n", ns, "link", "set", ifname, "up")
        return if1, if2

    def start(self, namespace, *cmd, stdin=subprocess.PIPE, **kwargs):
        """Starts a process in a namespace; it is ended by its id at close.
        Arguments may be numbers. With start_new_session=True it leads a
        process group of its own, and stop() and close() end that whole
        group (a program that forks its workers leaves them behind else)."""
        proc = subprocess.Popen(["ip", "netns", "exec", namespace, *map(str, cmd)], stdin=stdin,
                                stdout=kwargs.pop("stdout", subprocess.PIPE),
                                stderr=kwargs.pop("stderr", subprocess.PIPE), **kwargs)
        self.processes.append(proc)
        if kwargs.get("start_new_session"):
            self._groups.add(proc.pid)
        return proc

    def _signal(self, proc, sig):
        """Sends sig to a process that this topology started, or to its
        group; False when nothing of it is left."""
        try:
            if proc.pid in self._groups:
                os.killpg(proc.pid, sig)
            elif proc.poll() is None:
                proc.send_signal(sig)
            else:
                return False
        except ProcessLookupError:
            return False
        return True

    def stop(self, proc, sig=signal.SIGTERM, grace=5.0):
        """Ends a process that this topology started, by its id: sig, and
        SIGKILL when it has not ended within grace seconds. For a group
        leader, whatever is left of its group gets sig again every 50 ms
        and SIGKILL in the last second of grace."""
        if proc.poll() is None:
            self._signal(proc, sig)
            try:
                proc.wait(timeout=grace)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        if proc.pid in self._groups:
            deadline = time.monotonic() + grace
            while self._signal(proc, sig if time.monotonic() < deadline - 1 else signal.SIGKILL):
                if time.monotonic() >= deadline:
                    break
                time.sleep(0.05)

    def wait_for_link(self, namespace, ifname, timeout=10.0):
        """Waits until the interface ifname is there in namespace (one that
        a process just started makes: a TAP device, a tunnel interface)."""
        there = lambda: sh("ip", "-n", namespace, "link", "show", ifname, check=False).returncode == 0
        if not wait_until(there, timeout, step=0.05):
            raise RuntimeError(f"{ifname} did not appear in {namespace}")

    def close(self):
        if self._closed:
            return
        self._closed = True
        for proc in self.processes:
            if proc.pid in self._groups:
                self._signal(proc, signal.SIGKILL)
            if proc.poll() is None:
                proc.kill()
            with contextlib.suppress(Exception):
                proc.wait(timeout=5)
            for pipe in (proc.stdin, proc.stdout, proc.stderr):
                if pipe:
                    with contextlib.suppress(Exception):
                        pipe.close()
        for name in reversed(self.namespaces):
            sh("ip", "netns", "del", name, check=False)
        for name in self._pending_veths:
            sh("ip", "link", "del", name, check=False)


class SharedTopology(unittest.TestCase):
    """Test cases that share one topology, which the class set-up makes
    once (it is the slow part) and the class tear-down removes; the cases
    run in any order, each leaving it as it found it. A subclass defines
    build() (a classmethod that fills cls.topo) and may define finish(),
    which runs before the topology goes (to stop what runs there and check
    how it ended; an AssertionError there fails the script)."""

    @classmethod
    def build(cls):
        raise NotImplementedError

    @classmethod
    def finish(cls):
        pass

    @classmethod
    def setUpClass(cls):
        cls.topo = Topology()
        try:
            cls.build()
        except BaseException:
            cls.topo.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.finish()
        finally:
            cls.topo.close()


def wait_until(predicate, timeout=5.0, step=0.02):
    """Whether predicate came true within timeout seconds, asked every step."""
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            return False
        time.sleep(step)
    return True
