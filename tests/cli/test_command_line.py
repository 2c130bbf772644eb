"""The command line without a network: the usage text, the version text, the
unknown-command line and the early failure lines of the run form, byte for
byte on a pipe, with status 1 on every path and nothing on standard error.

No root needed. The few run-form cases that get as far as a socket bind an
ephemeral UDP port on loopback and send nothing.
"""
import ctypes
import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TIMEOUT = 30


def usage(name):
    name = name.encode() if isinstance(name, str) else name
    return (b"using: " + name + b" <iface> <lport> <raddr> <rport> [laddr]\n"
            b"   or: " + name + b" <command>\n"
            b"commands: v=version\n"
            b"          h=this help\n")


VERSION = b"Orvelin v1.0\n\n"
UNKNOWN = b"unknown command, try -h\n"


def run(args, argv0=BINARY, stdout=subprocess.PIPE):
    """Runs orvelin with argv = [argv0, *args]; returns (status, stdout, stderr)."""
    done = subprocess.run([argv0, *args], executable=BINARY, stdin=subprocess.DEVNULL,
                          stdout=stdout, stderr=subprocess.PIPE, timeout=TIMEOUT)
    return done.returncode, done.stdout, done.stderr


def run_without_argv():
    """Runs orvelin with an empty argument vector (no program name at all).
    Python refuses an empty argv, so the child calls execve itself."""
    libc = ctypes.CDLL(None, use_errno=True)
    argv = (ctypes.c_char_p * 1)(None)
    env = [f"{k}={v}".encode() for k, v in os.environ.items()]
    envp = (ctypes.c_char_p * (len(env) + 1))(*env, None)
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.dup2(out_w, 1)
            os.dup2(err_w, 2)
            libc.execve(BINARY.encode(), argv, envp)
        finally:
            os._exit(127)
    os.close(out_w)
    os.close(err_w)
    with os.fdopen(out_r, "rb") as f:
        out = f.read()
    with os.fdopen(err_r, "rb") as f:
        err = f.read()
    _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out, err


LONG = 100000  # one argument of this many bytes (the kernel allows 128 KiB)

# (arguments, expected standard output); argv[0] is the binary's path.
COMMAND_FORM = [
    ([], usage(BINARY)),
    *(([a], usage(BINARY)) for a in ("-h", "/h", "h", "H", "?", "-?", "/?", "help", "-hello")),
    *(([a], VERSION) for a in ("-v", "/V", "v", "V", "version", "-verbose")),
    *(([a], UNKNOWN) for a in ("--h", "-", "/", "", "x", "q", "//v", "-/h", "-x", "1")),
    # Two and three arguments: only the first one is read.
    (["eth0", "5000", "198.18.0.2"], UNKNOWN),
    (["-v", "eth0"], VERSION),
    (["h", "x", "y"], usage(BINARY)),
    (["x", "-h"], UNKNOWN),
    (["", "-v", "-h"], UNKNOWN),
    # Four or more arguments are the run form, whatever the first one is.
    (["-h", "0", "localhost", "0"], b"bad raddr address\n"),
    (["-v", "0", "256.1.1.1", "0", "127.0.0.1"], b"bad raddr address\n"),
    (["h", "0", "1.2.3.4.5", "0", "bad", "-h", "-v"], b"bad raddr address\n"),
    (["?", "0", "127.0.0.1", "0", "127.0.0.256"], b"bad laddr address\n"),
    # IPv6 where inet_aton refuses and inet_pton takes the text; laddr of
    # raddr's family.
    (["?", "0", "::1", "0", "127.0.0.1"], b"bad laddr address\n"),
    (["?", "0", "127.0.0.1", "0", "::1"], b"bad laddr address\n"),
    (["?", "0", "[::1]", "0"], b"bad raddr address\n"),
    (["?", "0", "fe80::1%no-such-if", "0"], b"bad raddr address\n"),
]

# argv[0] is shown unchanged; an empty one counts as no name.
PROGRAM_NAMES = [
    ("orvelin-test", usage("orvelin-test")),
    ("/some where/else", usage("/some where/else")),
    ("%s%n%p%x", usage("%s%n%p%x")),
    (b"\xff\xfe\xc3(", usage(b"\xff\xfe\xc3(")),
    ("n" * LONG, usage("n" * LONG)),
    ("", usage("orvelin")),
]

LOOP = "127.0.0.1"
INVALID_UTF8 = b"\xc3\x28\xa0\xa1\xff\xfe\xe2\x82"  # broken sequences, 8 bytes


def interface_failure():
    """The last line of a run that cannot find or open its interface."""
    return b"unable to get ifcidx\n" if os.geteuid() == 0 else b"unable to raw open socket\n"


# Hostile words: (arguments, expected output, or a callable giving it).
HOSTILE = [
    # command form
    (["h" * LONG], usage(BINARY)),
    (["/" + "v" * LONG], VERSION),
    (["x" * LONG], UNKNOWN),
    (["-" * LONG], UNKNOWN),
    ([INVALID_UTF8], UNKNOWN),
    (["\u00e9t\u00e9"], UNKNOWN),
    (["-\u00e9"], UNKNOWN),
    ([b"\xff", "x" * LONG, INVALID_UTF8], UNKNOWN),
    (["", "", ""], UNKNOWN),
    # run form, ending at the addresses
    (["", "", "", ""], b"bad raddr address\n"),
    (["", "", "", "", ""], b"bad raddr address\n"),
    (["x" * LONG, "9" * LONG, "1" * LONG, "9" * LONG], b"bad raddr address\n"),
    ([INVALID_UTF8, INVALID_UTF8, INVALID_UTF8, INVALID_UTF8, INVALID_UTF8], b"bad raddr address\n"),
    (["lan0", "0", "127.0.0.1" + "1" * LONG, "0"], b"bad raddr address\n"),
    (["lan0", "0", "\u00b9.2.3.4", "0"], b"bad raddr address\n"),
    (["lan0", "0", LOOP, "0", ""], b"bad laddr address\n"),
    (["lan0", "0", LOOP, "0", "x" * LONG], b"bad laddr address\n"),
    (["lan0", "0", LOOP, "0", INVALID_UTF8], b"bad laddr address\n"),
    (["lan0", "0", "::1%" + "x" * LONG, "0"], b"bad raddr address\n"),
    (["lan0", "0", "::" + "1" * LONG, "0"], b"bad raddr address\n"),
    (["lan0", "0", "::1", "0", b"::1%" + INVALID_UTF8], b"bad laddr address\n"),
    # run form, ending at the interface; the ports are read by strtol's
    # rules, however long: LONG_MIN keeps 0 in its low 32 bits, LONG_MAX -1.
    (["i" * LONG, "-" + "9" * LONG, LOOP, "9" * LONG, LOOP, "x" * LONG],
     b"binded to local port 127.0.0.1 0.\nwill send to 127.0.0.1 -1.\ninterface name too long\n"),
    ([INVALID_UTF8 * 2, INVALID_UTF8, LOOP, INVALID_UTF8, LOOP],
     b"binded to local port 127.0.0.1 0.\nwill send to 127.0.0.1 0.\ninterface name too long\n"),
    ([INVALID_UTF8, "0", LOOP, "9", LOOP],
     lambda: b"binded to local port 127.0.0.1 0.\nwill send to 127.0.0.1 9.\n"
             b"opening interface " + INVALID_UTF8 + b".\n" + interface_failure()),
    (["", "  \t+0", LOOP, "9", LOOP],
     lambda: b"binded to local port 127.0.0.1 0.\nwill send to 127.0.0.1 9.\n"
             b"opening interface .\n" + interface_failure()),
]


def shown(args):
    """Arguments in a failure message, long ones cut short."""
    def one(a):
        text = a if isinstance(a, str) else a.decode(errors="backslashreplace")
        return text if len(text) < 40 else f"{text[:12]}...({len(text)} chars)"
    return [one(a) for a in args]


class CommandLine(unittest.TestCase):
    def check(self, result, expected):
        status, out, err = result
        self.assertEqual(err, b"", "nothing may go to standard error (a sanitizer report?)")
        self.assertEqual(out, expected)
        self.assertEqual(status, 1)

    def test_forms_and_letters(self):
        for args, expected in COMMAND_FORM:
            with self.subTest(args=args):
                self.check(run(args), expected)

    def test_program_name(self):
        for argv0, expected in PROGRAM_NAMES:
            with self.subTest(argv0=shown([argv0])):
                self.check(run([], argv0=argv0), expected)
                self.check(run(["-?"], argv0=argv0), expected)

    def test_empty_argument_vector(self):
        self.check(run_without_argv(), usage("orvelin"))

    def test_hostile_arguments(self):
        for args, expected in HOSTILE:
            with self.subTest(args=shown(args)):
                self.check(run(args), expected() if callable(expected) else expected)

    def test_the_readmes_fifo_recipe_cannot_hang(self):
        """The README's recipe for a console on a FIFO, run by sh as it
        stands but for the program's path and a peer address that fails at
        once: the command written after the program has ended returns, and
        the log holds the failure line."""
        with open(os.path.join(SOURCE_DIR, "README.md")) as f:
            readme = f.read()
        start = readme.index("mkfifo eth1.in\n")
        recipe = readme[start:readme.index("```", start)]
        self.assertIn("echo d >", recipe)
        script = recipe.replace("orvelin ", f"{BINARY} ", 1).replace("198.18.0.2", "no.such.address")
        with tempfile.TemporaryDirectory() as directory:
            # The program has ended by the time the command is written.
            script = script.replace("echo d", "sleep 0.5; echo d")
            done = subprocess.run(["sh", "-euc", script], cwd=directory, stdin=subprocess.DEVNULL,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
            self.assertEqual((done.returncode, done.stderr), (0, b""))
            with open(os.path.join(directory, "eth1.log")) as f:
                self.assertEqual(f.read(), "bad raddr address\n")

    def test_output_to_a_file_is_complete(self):
        # Not a pipe and not a terminal: the stream would be fully buffered
        # and lines lost at the immediate end, unless they are flushed.
        for args, expected in (([], usage(BINARY)),
                               (["v"], VERSION),
                               (["i" * 16, "0", LOOP, "9", LOOP],
                                b"binded to local port 127.0.0.1 0.\nwill send to 127.0.0.1 9.\n"
                                b"interface name too long\n")):
            with self.subTest(args=shown(args)), tempfile.TemporaryFile() as f:
                status, _, err = run(args, stdout=f)
                f.seek(0)
                self.check((status, f.read(), err), expected)


if __name__ == "__main__":
    net.run_tests()
