"""The operator console: words on standard input and the exact text they give.

Every word is answered behind its own prompt "> ". The prompt has no line
end, so on a pipe it shows only together with the next line that is written;
the text compared here is everything after "serving others", as it stands
once the process has ended.
"""
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()

PROMPT = "> "
HELP = ("commands:\n"
        "h - this help\n"
        "q - exit process\n"
        "d - display counters\n"
        "c - clear counters\n"
        "\n")
HEADER = " " * 22 + "packets" + " " * 16 + "bytes"
ZEROS = ("iface counters:\n"
         "                      packets                bytes\n"
         "received                    0                    0\n"
         "sent                        0                    0\n"
         "\n")
CLEARED = "counters cleared.\n\n"


def display(rx_packets, rx_bytes, tx_packets, tx_bytes):
    def row(label, packets, nbytes):
        line = f"{label:<9}{packets:>20} {nbytes:>20}"
        assert len(line) == 50
        return line + "\n"
    return ("iface counters:\n" + HEADER + "\n" + row("received", rx_packets, rx_bytes)
            + row("sent", tx_packets, tx_bytes) + "\n")


def unknown(word):
    return f"unknown command '{word}', try ?\n\n"


# Frames the LAN host sends in, datagrams the peer sends: sizes known.
LAN_FRAMES = [net.test_frame(size, i) for i, size in enumerate((60, 100, 1514))]
PEER_DATAGRAMS = [net.test_frame(size, 10 + i) for i, size in enumerate((64, 1000))]
AFTER_TRAFFIC = display(3, 60 + 100 + 1514, 2, 64 + 1000)

# A word longer than the 1023 bytes that one read takes: the rest is the next word.
LONG_HEAD = "x" + "a" * 1022
LONG_REST = "d" + "b" * 976

TRAFFIC = object()

# What goes in, line by line, and what comes out for it, prompts included.
SESSION = [
    ("d\n", PROMPT + ZEROS),
    ("?\n", PROMPT + HELP),
    ("h\n", PROMPT + HELP),
    ("H\n", PROMPT + HELP),
    ("help\n", PROMPT + HELP),
    ("hello\n", PROMPT + HELP),
    ("exit\n", PROMPT + unknown("exit")),
    ("v\n", PROMPT + unknown("v")),
    # Blank lines are no words: no answer, and no new prompt either.
    ("\n", ""),
    ("  \t  \n", ""),
    # A word whose first byte is zero: nothing at all, then the next prompt.
    (b"\0abc\n", PROMPT),
    (LONG_HEAD + LONG_REST + "\n", PROMPT + unknown(LONG_HEAD) + PROMPT + ZEROS),
    TRAFFIC,
    ("D\n", PROMPT + AFTER_TRAFFIC),
    # Two words, two prompts: "counters cleared." stands on the second one.
    ("dump C\n", PROMPT + AFTER_TRAFFIC + PROMPT + CLEARED),
    ("d1\n", PROMPT + ZEROS),
    ("c\n", PROMPT + CLEARED),
    ("quit\n", PROMPT + "exiting\n"),
]


class Console(unittest.TestCase):
    maxDiff = None

    def send_traffic(self, site):
        for f in LAN_FRAMES:
            site.lan.send(f)
        # A frame is counted before it is sent on, a datagram before it is
        # handed to the interface: seeing them all means all are counted.
        self.assertEqual(site.frames_at_peer(quiet=0.3), LAN_FRAMES)
        for d in PEER_DATAGRAMS:
            site.peer.send(d)
        self.assertEqual(site.frames_on_lan(quiet=0.3), PEER_DATAGRAMS)

    def test_session(self):
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY)
            endpoint = site.endpoint
            base = endpoint.wait_for("serving others\n")
            expected = ""
            # Lines go in a batch at a time; each batch's answers are awaited
            # before the traffic is sent that the next batch displays.
            batches = [[]]
            for step in SESSION:
                if step is TRAFFIC:
                    batches.append(TRAFFIC)
                    batches.append([])
                else:
                    batches[-1].append(step)
            for batch in batches:
                if batch is TRAFFIC:
                    self.send_traffic(site)
                    continue
                endpoint.send(b"".join(l if isinstance(l, bytes) else l.encode() for l, _ in batch))
                answer = "".join(out for _, out in batch)
                endpoint.wait_for(answer, start=base + len(expected))
                expected += answer
                self.assertEqual(endpoint.output[base:], expected)
            self.assertEqual(endpoint.wait_exit(), 1)
            self.assertEqual(endpoint.output[base:], expected)
            self.assertEqual(endpoint.sanitizer_report(), "")

    def test_quit_words(self):
        with netns.Topology() as topo:
            site = net.Site(topo, BINARY, start=False)
            for word in ("q", "Q", "queue"):
                with self.subTest(word):
                    endpoint = site.start()
                    base = endpoint.wait_for("serving others\n")
                    # The process ends at the quit: the display is never read.
                    endpoint.send(word + "\nd\n")
                    self.assertEqual(endpoint.wait_exit(), 1)
                    self.assertEqual(endpoint.output[base:], PROMPT + "exiting\n")
                    self.assertEqual(endpoint.sanitizer_report(), "")

    def test_input_closed_forwarding_goes_on(self):
        for how in ("devnull", "pipe closed"):
            with self.subTest(how), netns.Topology() as topo:
                site = net.Site(topo, BINARY, start=False)
                if how == "devnull":
                    endpoint = net.start_orvelin(site.topo, BINARY, site.endpoint_ns, "lan0", site.LPORT,
                                                 site.PEER_ADDR, site.RPORT,
                                                 stdin=subprocess.DEVNULL)
                    first = ""
                else:
                    endpoint = site.start()
                    endpoint.send("v\n")
                    endpoint.proc.stdin.close()
                    first = PROMPT + unknown("v")
                base = endpoint.wait_for("serving others\n")
                began = time.monotonic()
                time.sleep(1.5)
                for marker in (1, 2):
                    sent = net.test_frame(200, marker)
                    site.lan.send(sent)
                    self.assertEqual(site.frames_at_peer(quiet=0.3), [sent])
                    site.peer.send(net.test_frame(300, marker))
                    self.assertEqual(site.frames_on_lan(quiet=0.3), [net.test_frame(300, marker)])
                self.assertTrue(endpoint.alive())
                # The prompts written at end of input stay in the stream's
                # buffer until a line follows; removing lan0 writes one.
                netns.sh("ip", "-n", site.endpoint_ns, "link", "del", "lan0")
                elapsed = time.monotonic() - began
                self.assertEqual(endpoint.wait_exit(), 1)
                text = endpoint.output[base:]
                self.assertTrue(text.startswith(first), text)
                rest = text[len(first):]
                # The console may write one more prompt while the process
                # ends; err's flush then puts it after the stop line.
                stop = re.fullmatch(r"((?:> )*)stat thread exited\n(> )?", rest)
                self.assertTrue(stop, f"unexpected output {rest!r}")
                prompts = stop[1].count(PROMPT)
                # One prompt, then one more after each second of sleep.
                self.assertTrue(elapsed - 1 <= prompts <= elapsed + 3,
                                f"{prompts} prompts in {elapsed:.1f} s")
                self.assertEqual(endpoint.sanitizer_report(), "")


if __name__ == "__main__":
    net.run_tests()
