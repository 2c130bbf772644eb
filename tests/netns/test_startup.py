"""Start-up of the run form in a namespace: the progress lines, every failure
line that can be provoked from outside, how ports and addresses are read,
and what the kernel then holds for the tunnel socket.

One topology serves every case, and all cases run at the same time:

    [endpoint ns]  lan0 ==veth== abcdefghijklmno   (both ends here, no addresses)
                   wan0 198.18.0.1/24 ==veth== wan0 198.18.0.2/24  [peer ns]
                        2001:2::1/64               2001:2::2/64
                        fe80::1/64                 fe80::2/64

The peer ns holds UDP sockets on the ports the endpoints send to; the
link-status bytes that arrive there show each endpoint's source port.

An address that inet_aton takes is IPv4 as ever; one it refuses is IPv6
when inet_pton takes it, with an interface's name or index as its scope. An
IPv4-mapped address (::ffff:198.18.0.2) is such an IPv6 address, but the
IPv6-only tunnel socket can neither connect to one nor bind one.
"""
import os
import re
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()

ENDPOINT = "198.18.0.1"
PEER = "198.18.0.2"
ENDPOINT6 = "2001:2::1"
PEER6 = "2001:2::2"
NAME15 = "abcdefghijklmno"
NAME16 = NAME15 + "p"  # its first 15 characters name an existing interface
PEER_PORTS = (7000, 4464, 65535)
HELD_PORT = 7150  # bound by the test itself in the endpoint ns
NO_NET_RAW = ("setpriv", "--inh-caps=-all", "--bounding-set=-net_raw")


def bound(addr, port):
    return f"binded to local port {addr} {port}.\n"


def sending(addr, port):
    return f"will send to {addr} {port}.\n"


def opening(name):
    return f"opening interface {name}.\n"


SERVING = "serving others\n"

# Runs that get to "serving others": (label, arguments, expected output up to
# and with "serving others", (local port, peer port) the kernel holds; a
# local port of None means one the kernel chose).
SERVING_CASES = [
    ("plain", ["lan0", "7001", PEER, "7000"],
     bound("0.0.0.0", 7001) + sending(PEER, 7000) + opening("lan0"), (7001, 7000)),
    ("laddr 0.0.0.0 is like none", ["lan0", "7002", PEER, "7000", "0.0.0.0"],
     bound("0.0.0.0", 7002) + sending(PEER, 7000) + opening("lan0"), (7002, 7000)),
    ("short dotted forms", ["lan0", "7003", "198.18.2", "7000", "198.18.1"],
     bound(ENDPOINT, 7003) + sending(PEER, 7000) + opening("lan0"), (7003, 7000)),
    ("hex, octal and one-number forms", ["lan0", "7004", "0xc6120002", "7000", "0306.022.0.01"],
     bound(ENDPOINT, 7004) + sending(PEER, 7000) + opening("lan0"), (7004, 7000)),
    ("a.b form, lport with space and sign", ["lan0", " \t+7005", "198.1179650", "7000", "3323068417"],
     bound(ENDPOINT, 7005) + sending(PEER, 7000) + opening("lan0"), (7005, 7000)),
    ("15-character name used whole", [NAME15, "7006", PEER, "7000"],
     bound("0.0.0.0", 7006) + sending(PEER, 7000) + opening(NAME15), (7006, 7000)),
    ("ports -1 and 70000", ["lan0", "-1", PEER, "70000"],
     bound("0.0.0.0", -1) + sending(PEER, 70000) + opening("lan0"), (65535, 4464)),
    ("ports 70000 and -1", ["lan0", "70000", PEER, "-1"],
     bound("0.0.0.0", 70000) + sending(PEER, -1) + opening("lan0"), (4464, 65535)),
    ("lport 80x", ["lan0", "80x", PEER, "7000x"],
     bound("0.0.0.0", 80) + sending(PEER, 7000) + opening("lan0"), (80, 7000)),
    ("lport abc", ["lan0", "abc", PEER, "7000"],
     bound("0.0.0.0", 0) + sending(PEER, 7000) + opening("lan0"), (None, 7000)),
    ("lport 0x50", ["lan0", "0x50", PEER, "7000"],
     bound("0.0.0.0", 0) + sending(PEER, 7000) + opening("lan0"), (None, 7000)),
]

# Runs over IPv6 that get to "serving others": (label, arguments, expected
# output up to "serving others", (local address, port) and (peer address,
# port) as ss shows them). WAN0 in an argument is wan0's index.
SERVING6_CASES = [
    ("ipv6", ["lan0", "7020", PEER6, "7000"],
     bound("::", 7020) + sending(PEER6, 7000) + opening("lan0"), (f"[{ENDPOINT6}]", 7020), (f"[{PEER6}]", 7000)),
    ("ipv6 long forms, laddr", ["lan0", "7021", "2001:0002:0000::0002", "7000", "2001:2:0:0:0:0:0:1"],
     bound(ENDPOINT6, 7021) + sending(PEER6, 7000) + opening("lan0"), (f"[{ENDPOINT6}]", 7021),
     (f"[{PEER6}]", 7000)),
    ("laddr :: is like none", ["lan0", "7022", PEER6, "7000", "::"],
     bound("::", 7022) + sending(PEER6, 7000) + opening("lan0"), (f"[{ENDPOINT6}]", 7022), (f"[{PEER6}]", 7000)),
    ("link-local, scope by name", ["lan0", "7023", "fe80::2%wan0", "7000"],
     bound("::", 7023) + sending("fe80::2%wan0", 7000) + opening("lan0"), ("[fe80::1]%wan0", 7023),
     ("[fe80::2]", 7000)),
    ("link-local, scope by index, shown by name", ["lan0", "7024", "fe80::2%WAN0", "7000", "fe80::1%WAN0"],
     bound("fe80::1%wan0", 7024) + sending("fe80::2%wan0", 7000) + opening("lan0"), ("[fe80::1]%wan0", 7024),
     ("[fe80::2]", 7000)),
]

# Runs that end at start-up: (label, command prefix, arguments, whole output).
FAILING_CASES = [
    ("bad raddr", (), ["lan0", "7100", "198.18.0.256", "7000"], "bad raddr address\n"),
    ("bad raddr, a name", (), ["lan0", "7100", "localhost", "7000"], "bad raddr address\n"),
    ("bad laddr", (), ["lan0", "7100", PEER, "7000", "198.18.0.1.1"], "bad laddr address\n"),
    ("both bad: raddr judged first", (), ["lan0", "7100", "198.18.0.2.", "7000", "x"],
     "bad raddr address\n"),
    ("laddr not on this host", (), ["lan0", "7100", PEER, "7000", "198.18.0.9"],
     "failed to bind socket\n"),
    ("local port in use", (), ["lan0", str(HELD_PORT), PEER, "7000"], "failed to bind socket\n"),
    ("local port in use, laddr given", (), ["lan0", str(HELD_PORT), PEER, "7000", ENDPOINT],
     "failed to bind socket\n"),
    ("no route to the peer", (), ["lan0", "7101", "198.19.0.2", "7000"],
     bound("0.0.0.0", 7101) + "failed to connect socket\n"),
    ("unknown interface", (), ["nosuch0", "7102", PEER, "7000"],
     bound("0.0.0.0", 7102) + sending(PEER, 7000) + opening("nosuch0") + "unable to get ifcidx\n"),
    ("no CAP_NET_RAW", NO_NET_RAW, ["lan0", "7103", PEER, "7000"],
     bound("0.0.0.0", 7103) + sending(PEER, 7000) + opening("lan0") + "unable to raw open socket\n"),
    ("16-character name refused", (), [NAME16, "7104", PEER, "7000"],
     bound("0.0.0.0", 7104) + sending(PEER, 7000) + "interface name too long\n"),
    ("bracketed IPv6", (), ["lan0", "7120", f"[{PEER6}]", "7000"], "bad raddr address\n"),
    ("unknown scope name", (), ["lan0", "7120", "fe80::2%nosuch0", "7000"], "bad raddr address\n"),
    ("scope index of no interface", (), ["lan0", "7120", "fe80::2%99999", "7000"], "bad raddr address\n"),
    ("empty scope", (), ["lan0", "7120", "fe80::2%", "7000"], "bad raddr address\n"),
    ("IPv6 raddr, IPv4 laddr", (), ["lan0", "7120", PEER6, "7000", ENDPOINT], "bad laddr address\n"),
    ("IPv4 raddr, IPv6 laddr", (), ["lan0", "7120", PEER, "7000", ENDPOINT6], "bad laddr address\n"),
    ("bad IPv6 laddr", (), ["lan0", "7120", PEER6, "7000", "2001:2::1::1"], "bad laddr address\n"),
    ("IPv6 laddr not on this host", (), ["lan0", "7121", PEER6, "7000", "2001:2::9"], "failed to bind socket\n"),
    ("IPv4-mapped laddr", (), ["lan0", "7122", PEER6, "7000", "::ffff:198.18.0.1"], "failed to bind socket\n"),
    ("IPv4-mapped peer", (), ["lan0", "7123", "::ffff:198.18.0.2", "7000"],
     bound("::", 7123) + "failed to connect socket\n"),
    ("link-local peer without scope", (), ["lan0", "7124", "fe80::2", "7000"],
     bound("::", 7124) + "failed to connect socket\n"),
    ("no IPv6 route to the peer", (), ["lan0", "7125", "2001:2:0:ff::2", "7000"],
     bound("::", 7125) + "failed to connect socket\n"),
    # A worker count that is not one is refused before anything else.
    *((f"ORVELIN_WORKERS={value}", ("env", f"ORVELIN_WORKERS={value}"), ["lan0", "7126", PEER, "7000"],
       "bad ORVELIN_WORKERS value\n") for value in ("0", "abc", "3x", "-2", " 4")),
    ("ORVELIN_WORKERS one over the cap", ("env", "ORVELIN_WORKERS=9"), ["lan0", "7126", PEER, "7000"],
     "ORVELIN_WORKERS above 8\n"),
]

SS_LINE = re.compile(r"(\S+):(\d+)\s+(\S+):(\d+|\*)\s+users:\(\(.*?pid=(\d+),")


def tunnel_sockets(topo, namespace):
    """{pid: ((local addr, port), (peer addr, port))} of the UDP sockets there."""
    out = topo.run(namespace, "ss", "-H", "-uanp").stdout
    found = {}
    for line in out.splitlines():
        m = SS_LINE.search(line)
        if m and m[4] != "*":
            found[int(m[5])] = ((m[1], int(m[2])), (m[3], int(m[4])))
    return found


def datagram_from(sock, source, timeout=10.0):
    """The first datagram on sock that comes from source (address without
    its scope, port), or None."""
    arrivals = net.arrivals(sock, timeout, lambda s: s.recvfrom(65536))
    return next((data for data, addr in arrivals if (addr[0].split("%")[0], addr[1]) == source), None)


def interface_index(topo, namespace, ifname):
    return int(topo.run(namespace, "cat", f"/sys/class/net/{ifname}/ifindex").stdout)


class StartUp(unittest.TestCase):
    def test_startup_lines_and_kernel_state(self):
        with netns.Topology() as topo:
            endpoint = topo.netns("e")
            peer = topo.netns("p")
            topo.veth(endpoint, "wan0", peer, "wan0", addr1=f"{ENDPOINT}/24", addr2=f"{PEER}/24")
            topo.veth(endpoint, "lan0", endpoint, NAME15)
            for ns, address in ((endpoint, ENDPOINT6), (peer, PEER6)):
                topo.enable_ipv6(ns, "wan0")
                topo.run(ns, "ip", "addr", "add", f"{address}/64", "dev", "wan0", "nodad")
            topo.run(endpoint, "ip", "addr", "add", "fe80::1/64", "dev", "wan0", "nodad")
            topo.run(peer, "ip", "addr", "add", "fe80::2/64", "dev", "wan0", "nodad")
            peers = {port: net.udp_socket(peer, (PEER, port)) for port in PEER_PORTS}
            peer6 = net.udp_socket(peer, ("::", 7000))
            held = net.udp_socket(endpoint, ("0.0.0.0", HELD_PORT))
            wan0 = str(interface_index(topo, endpoint, "wan0"))

            # Everything starts at once; the failing runs end by themselves.
            serving = [(label, expected, kernel, net.Orvelin(topo.start(endpoint, BINARY, *args)))
                       for label, args, expected, kernel in SERVING_CASES]
            serving6 = [(label, expected, ends, net.Orvelin(topo.start(endpoint, BINARY,
                                                                         *(a.replace("WAN0", wan0) for a in args))))
                        for label, args, expected, *ends in SERVING6_CASES]
            failing = [(label, expected, net.Orvelin(topo.start(endpoint, *prefix, BINARY, *args)))
                       for label, prefix, args, expected in FAILING_CASES]

            for label, expected, run in failing:
                with self.subTest(label):
                    code = run.wait_exit(timeout=20)
                    self.assertEqual(run.output, expected)
                    self.assertEqual(run.stderr(), "")
                    self.assertEqual(code, 1)

            for label, _, _, run in serving:
                run.wait_for(SERVING, timeout=20)
            sockets = tunnel_sockets(topo, endpoint)
            for label, expected, (lport, rport), run in serving:
                with self.subTest(label, check="kernel"):
                    self.assertIn(run.pid, sockets, "no UDP socket of this process")
                    (laddr, actual_lport), remote = sockets[run.pid]
                    self.assertEqual(laddr, ENDPOINT)
                    if lport is None:
                        self.assertNotEqual(actual_lport, 0)
                    else:
                        self.assertEqual(actual_lport, lport)
                    self.assertEqual(remote, (PEER, rport))
                    # The link-status byte arrives at the peer from that port.
                    self.assertEqual(datagram_from(peers[rport], (ENDPOINT, actual_lport)), b"\x01")

            for label, _, _, run in serving6:
                run.wait_for(SERVING, timeout=20)
            sockets = tunnel_sockets(topo, endpoint)
            for label, _, (local, remote), run in serving6:
                with self.subTest(label, check="kernel"):
                    self.assertEqual(sockets.get(run.pid), (local, remote))
                    address = local[0].split("]")[0].lstrip("[")
                    self.assertEqual(datagram_from(peer6, (address, local[1])), b"\x01")

            for _, _, _, run in serving + serving6:
                run.send("q\n")  # the console's quit, to all of them at once
            for label, expected, _, run in serving + serving6:
                with self.subTest(label, check="output"):
                    self.assertEqual(run.wait_exit(timeout=20), 1)
                    self.assertEqual(run.output, expected + SERVING + "> exiting\n")
                    self.assertEqual(run.stderr(), "")
            held.close()
            peer6.close()
            for s in peers.values():
                s.close()


if __name__ == "__main__":
    net.run_tests()
