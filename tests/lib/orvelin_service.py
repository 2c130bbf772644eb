"""The service unit, run the way systemd would run it, for the tests of the
unit, the installed tree and orvelin-console.

No service manager runs here, so the tests do its part: they read the unit
and the socket unit, expand the ExecStart line with the unit's Environment=
and an instance file under the rules of systemd.service(5), give the process
the console FIFO as the socket unit would (opened for reading and writing,
blocking), and start it as an unprivileged user holding only the unit's
capabilities (setpriv). Journal puts a private systemd-journald in a mount
namespace of its own, for the service's standard output; a service started
there also gets the unit's environment, UMask= and runtime directory, as
/run/orvelin in that namespace is its own.
"""
import contextlib
import os
import re
import shlex
import subprocess
import time
import unittest

PACKAGING = os.path.normpath(os.path.join(os.path.dirname(__file__), "..", "..", "packaging"))
NOBODY = 65534
JOURNALD = "/lib/systemd/systemd-journald"


def read_unit(name, unit_dir=PACKAGING):
    """A unit file as {(section, key): [values]}; keys may repeat."""
    entries = {}
    section = None
    with open(os.path.join(unit_dir, name)) as f:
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


def unit_environment(unit, instance, conf_text):
    """The variables that the unit sets: its Environment= lines, then the
    instance file's (EnvironmentFile=), which win."""
    env = {}
    for assignment in unit.get(("Service", "Environment"), []):
        key, _, value = specifiers(assignment, instance).partition("=")
        env[key] = value
    env.update(environment_file(conf_text))
    return env


def exec_start(unit, instance, conf_text):
    """The argument vector that systemd makes of ExecStart: ${VAR} is one
    argument (empty when unset), a word that is just $VAR splits into
    words at white space and vanishes when empty."""
    env = unit_environment(unit, instance, conf_text)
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


def service_environment(unit, instance, conf_text):
    """The environment that systemd gives the service's process: a fixed
    PATH, the unit's variables and RUNTIME_DIRECTORY; no variable of the
    caller's but the sanitizers' options, which the tests' builds need."""
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin"}
    env.update(unit_environment(unit, instance, conf_text))
    names = unit.get(("Service", "RuntimeDirectory"), [])
    if names:
        env["RUNTIME_DIRECTORY"] = ":".join(f"/run/{n}" for n in " ".join(names).split())
    env.update({k: v for k, v in os.environ.items() if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS")})
    return env


def unit_umask(unit):
    (value,) = unit.get(("Service", "UMask"), ["0022"])
    return int(value, 8)


def make_runtime_directories(unit, root, uid=NOBODY, gid=NOBODY):
    """What systemd does for RuntimeDirectory= before the service starts:
    each directory under root/run made if missing, given
    RuntimeDirectoryMode=, and, when it is not the service user's yet,
    handed to that user with all it holds (the console FIFOs too)."""
    (mode,) = unit.get(("Service", "RuntimeDirectoryMode"), ["0755"])
    for name in " ".join(unit.get(("Service", "RuntimeDirectory"), [])).split():
        path = os.path.join(root, "run", name)
        os.makedirs(path, exist_ok=True)
        os.chmod(path, int(mode, 8))
        if (os.stat(path).st_uid, os.stat(path).st_gid) == (uid, gid):
            continue
        for directory, subdirectories, files in os.walk(path):
            os.chown(directory, uid, gid)
            for entry in subdirectories + files:
                os.chown(os.path.join(directory, entry), uid, gid, follow_symlinks=False)


def setpriv(caps):
    """Drops to nobody with exactly caps (inheritable, ambient, bounding),
    and no new privileges, as DynamicUser= with the unit's capability
    settings and NoNewPrivileges= does."""
    listed = ",".join(["-all"] + [f"+{c}" for c in sorted(caps)])
    return ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups", "--no-new-privs",
            f"--inh-caps={listed}", f"--ambient-caps={listed}", f"--bounding-set={listed}"]


class ConsoleFifo:
    """The console FIFO as orvelin@.socket makes it: created, opened for
    reading and writing (so the reader never sees the end of its input), and
    handed to the service as standard input with O_NONBLOCK cleared. It is
    made in directory, or at the socket unit's own path under root."""

    def __init__(self, instance, directory=None, root=None, unit_dir=PACKAGING):
        socket_unit = read_unit("orvelin@.socket", unit_dir)
        (listen,) = socket_unit[("Socket", "ListenFIFO")]
        listen = specifiers(listen, instance)
        if directory is not None:
            self.path = os.path.join(directory, os.path.basename(listen))
        else:
            self.path = os.path.join(root, listen.lstrip("/"))
            os.makedirs(os.path.dirname(self.path), int(socket_unit[("Socket", "DirectoryMode")][0], 8),
                        exist_ok=True)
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


class Journal:
    """A systemd-journald of its own, in a mount namespace of its own: tmpfs
    over /run/systemd, /run/log, /var/log/journal and /run/orvelin there, so
    that nothing reaches the host's journal or /run/orvelin (the host's
    mounts, network namespaces among them, still show inside). Commands run
    inside it with run() and start(); the journal is volatile and goes with
    the namespace. Ended by its process id."""

    MOUNTS = ("/run/systemd", "/run/log", "/var/log/journal", "/run/orvelin")

    def __init__(self):
        if not os.access(JOURNALD, os.X_OK):
            raise unittest.SkipTest(f"no {JOURNALD}")
        mounts = " && ".join(f"mkdir -p {m} && mount -t tmpfs -o mode=0755 tmpfs {m}" for m in self.MOUNTS)
        self.proc = subprocess.Popen(
            ["unshare", "--mount", "--propagation", "slave", "sh", "-c", f"{mounts} && exec {JOURNALD}"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.processes = []
        deadline = time.monotonic() + 10
        while self.run("test", "-S", "/run/systemd/journal/stdout", check=False).returncode != 0:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                output = self.proc.stdout.read().decode(errors="replace") if self.proc.poll() is not None else ""
                self.close()
                raise AssertionError(f"systemd-journald did not come up: {output}")
            time.sleep(0.05)

    def __enter__(self):
        return self

    def __exit__(self, *_exc):
        self.close()

    def command(self, *cmd):
        return ["nsenter", f"--target={self.proc.pid}", "--mount", *cmd]

    def run(self, *cmd, check=True, timeout=30):
        done = subprocess.run(self.command(*cmd), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=timeout)
        if check and done.returncode != 0:
            raise AssertionError(f"{' '.join(cmd)} failed ({done.returncode}): {done.stderr}")
        return done

    def start(self, *cmd, **kwargs):
        proc = subprocess.Popen(self.command(*cmd), **kwargs)
        self.processes.append(proc)
        return proc

    @property
    def root(self):
        """The file system as seen inside, from outside."""
        return f"/proc/{self.proc.pid}/root"

    def messages(self, identifier):
        """The messages logged under a syslog identifier, in order."""
        return self.run("journalctl", "-q", "--no-pager", "-o", "cat", "-t", identifier).stdout.splitlines()

    def wait_for(self, identifier, line, timeout=10):
        """Waits until a message of identifier is line; returns all messages."""
        deadline = time.monotonic() + timeout
        while True:
            messages = self.messages(identifier)
            if line in messages:
                return messages
            if time.monotonic() > deadline:
                raise AssertionError(f"no {line!r} from {identifier} within {timeout}s: {messages}")
            time.sleep(0.05)

    def start_service(self, namespace, unit, instance, conf_text, caps, binary, stdin):
        """An instance of unit as systemd starts it, in a network namespace:
        its runtime directories made (under /run in this namespace), its
        ExecStart from the instance file, run as nobody with caps, the
        unit's environment and UMask=, its standard input stdin (the console
        FIFO), its standard output and error in this journal under the
        unit's SyslogIdentifier=, with the unit's default level prefixes.
        binary stands in for ExecStart's program."""
        argv = exec_start(unit, instance, conf_text)
        (identifier,) = unit[("Service", "SyslogIdentifier")]
        make_runtime_directories(unit, self.root)
        return self.start("ip", "netns", "exec", namespace, "systemd-cat", "-t", specifiers(identifier, instance),
                          *setpriv(caps), binary, *argv[1:], stdin=stdin, stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL, env=service_environment(unit, instance, conf_text),
                          umask=unit_umask(unit))

    def close(self):
        for proc in self.processes + [self.proc]:
            if proc.poll() is None:
                proc.kill()
            with contextlib.suppress(Exception):
                proc.wait(timeout=5)
            if proc.stdout:
                proc.stdout.close()
        self.processes = []
