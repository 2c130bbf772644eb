"""One site behind NAT: endpoint A sits behind a router that masquerades
its address with nftables, B has a public address, and each names the
other's address and port (B names the router's public address and A's port):

    [host_a] eth0 == lan0 [end_a] wan0 ======= lan0 [nat] wan0 ======= wan0 [end_b] lan0 == eth0 [host_b]
                       198.18.1.2:7001   198.18.1.1  masquerade  198.18.0.1    198.18.0.2:7002

Whichever end starts first, the tunnel must come up: with the router's
rules that the README and the man page give (a port forward to A and its
fixed source port), and with ORVELIN_PEER_PORT=learn at B behind a plain
masquerade. Without either, B's datagrams that reach the router before A's
first one hold A's port in its connection tracking, A's datagrams leave from
another port, and B (which takes in only the configured port) drops them:
that case must stay as it is with the setting unset. A router that gives A
a new port while both run (its connection tracking flushed, a new
masquerade range) is followed by the learning end alone.
"""
import os
import re
import socket
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "lib"))
import netns  # noqa: E402
import orvelin_net as net  # noqa: E402

BINARY = net.binary_from_argv()
ROOT = os.path.join(os.path.dirname(__file__), "..", "..")

PORT_A = 7001
PORT_B = 7002
LEARN = {"ORVELIN_PEER_PORT": "learn"}
# The documents' example address of A; the test's own goes in its place.
DOCUMENTED_ADDRESS = "192.168.1.2"
UP_WITHIN = 10.0    # seconds from the later start (or the router's change) until a ping crosses
DOWN_FOR = 6.0      # seconds of pings that must all fail where the tunnel is to stay down


def documented_rules():
    """The router's ruleset as the README shows it, checked against the
    man page's copy of it, line for line."""
    with open(os.path.join(ROOT, "README.md")) as readme:
        block = re.search(r"```nft\n(.*?)```", readme.read(), re.S).group(1)
    readme_lines = [line.strip() for line in block.splitlines() if line.strip()]
    with open(os.path.join(ROOT, "man", "orvelin.8")) as page:
        man = page.read()
    start = man.index("table ip nat {")
    man_lines = [line.strip() for line in man[start:man.index(".fi", start)].splitlines() if line.strip()]
    if readme_lines != man_lines:
        raise AssertionError(f"README and man page differ:\n{readme_lines}\n{man_lines}")
    return "\n".join(readme_lines) + "\n"


PLAIN_MASQUERADE = """table ip nat {
chain postrouting {
type nat hook postrouting priority srcnat;
oifname "wan0" masquerade
}
}
"""

PLAIN_MASQUERADE6 = PLAIN_MASQUERADE.replace("table ip nat", "table ip6 nat")


class NatSites:
    """The five namespaces above; the router's rules are loaded from text
    (its public interface is wan0, A's address is the documents'). With
    family AF_INET6 the WAN and A's side are IPv6 alone: A 2001:2:1::2,
    the router 2001:2:1::1 and 2001:2::1, B 2001:2::2."""

    def __init__(self, topo, rules, family=socket.AF_INET):
        self.topo = topo
        self.ha, self.ea, self.nat, self.eb, self.hb = (topo.netns(n) for n in ("ha", "ea", "nat", "eb", "hb"))
        topo.veth(self.ha, "eth0", self.ea, "lan0", addr1="198.18.10.1/24")
        topo.veth(self.hb, "eth0", self.eb, "lan0", addr1="198.18.10.2/24")
        if family == socket.AF_INET6:
            self.a_addr, inner, self.public, self.b_addr, prefix = (
                "2001:2:1::2", "2001:2:1::1", "2001:2::1", "2001:2::2", 64)
            self.topo.run(self.nat, "sysctl", "-qw", "net.ipv6.conf.all.forwarding=1")
        else:
            self.a_addr, inner, self.public, self.b_addr, prefix = (
                "198.18.1.2", "198.18.1.1", "198.18.0.1", "198.18.0.2", 24)
            self.topo.run(self.nat, "sysctl", "-qw", "net.ipv4.ip_forward=1")
        topo.veth(self.ea, "wan0", self.nat, "lan0", addr1=f"{self.a_addr}/{prefix}", addr2=f"{inner}/{prefix}")
        topo.veth(self.nat, "wan0", self.eb, "wan0", addr1=f"{self.public}/{prefix}",
                  addr2=f"{self.b_addr}/{prefix}")
        topo.run(self.ea, "ip", "route", "add", "default", "via", inner)
        self.load(rules)
        self.a = None
        self.b = None

    def nft(self, text):
        """Runs an nft script in the router."""
        with tempfile.NamedTemporaryFile("w", suffix=".nft") as script:
            script.write(text)
            script.flush()
            self.topo.run(self.nat, "nft", "-f", script.name)

    def load(self, rules):
        self.nft(rules.replace(DOCUMENTED_ADDRESS, self.a_addr))

    def start_a(self, env=None):
        self.a = net.start_orvelin(self.topo, BINARY, self.ea, "lan0", PORT_A, self.b_addr, PORT_B, env=env)

    def start_b(self, env=None):
        self.b = net.start_orvelin(self.topo, BINARY, self.eb, "lan0", PORT_B, self.public, PORT_A, env=env)

    def tracked(self):
        """The router's UDP connection tracking entries, one text each."""
        family = "ipv6" if ":" in self.public else "ipv4"
        done = self.topo.run(self.nat, "conntrack", "-L", "-f", family, "-p", "udp", check=False)
        return [line for line in done.stdout.splitlines() if "sport=" in line]

    def holds_b_entry(self):
        """Whether B's datagrams to the router's port are tracked there, as
        they are once they reached it before any of A's."""
        return any(line.split()[3:7] == [f"src={self.b_addr}", f"dst={self.public}", f"sport={PORT_B}",
                                         f"dport={PORT_A}"] for line in self.tracked())

    def a_mapped_port(self):
        """The port that the router gives A's datagrams, or None."""
        for line in self.tracked():
            words = line.split()
            if f"src={self.a_addr}" in words and f"sport={PORT_A}" in words:
                # The reply direction's destination port, the last one.
                return int([w for w in words if w.startswith("dport=")][-1].split("=")[1])
        return None

    def crosses(self):
        return self.topo.run(self.ha, "ping", "-c", "1", "-W", "1", "198.18.10.2", check=False).returncode == 0

    def up_within(self, seconds):
        """Seconds until a ping crossed from host A to host B, or None."""
        begun = time.monotonic()
        while time.monotonic() - begun < seconds:
            if self.crosses():
                return time.monotonic() - begun
        return None

    def down_for(self, seconds):
        """Whether no ping crossed for that long."""
        begun = time.monotonic()
        while time.monotonic() - begun < seconds:
            if self.crosses():
                return False
        return True


class BehindNat(unittest.TestCase):
    def setUp(self):
        net.need_tools("nft", "conntrack")
        self.topo = netns.Topology()
        self.addCleanup(self.topo.close)

    def check_clean(self, sites):
        """Both ends still run and wrote no sanitizer report."""
        for endpoint in (sites.a, sites.b):
            report = endpoint.sanitizer_report()
            self.assertEqual(report, "", f"sanitizer report:\n{report}")
            self.assertTrue(endpoint.alive(), endpoint.stderr())

    def start(self, sites, first, env_b):
        """Starts both ends, B with env_b. With B first, A starts only once
        B's datagrams hold the router's port."""
        if first == "a":
            sites.start_a()
            sites.start_b(env_b)
            return
        sites.start_b(env_b)
        self.assertTrue(netns.wait_until(sites.holds_b_entry, timeout=10.0),
                        f"B's datagrams not tracked at the router: {sites.tracked()}")
        sites.start_a()

    def b_output(self, sites):
        """B's output so far, all that it has written read in."""
        while sites.b._pump(0.1):
            pass
        return sites.b.output

    def check_comes_up(self, sites):
        took = sites.up_within(UP_WITHIN)
        self.assertIsNotNone(took, f"no ping crossed within {UP_WITHIN}s; router: {sites.tracked()}\n"
                             f"B's output:\n{self.b_output(sites)}")
        return took

    def test_either_end_first(self):
        """The race both ways round: the documented rules with the setting
        off, a plain masquerade with it on; a plain masquerade with it off
        comes up only when A starts first."""
        cases = [
            # rules, first, B's environment, whether it comes up
            ("documented", "a", None, True),
            ("documented", "b", None, True),
            ("documented", "b", LEARN, True),
            ("masquerade", "a", None, True),
            ("masquerade", "a", LEARN, True),
            ("masquerade", "b", LEARN, True),
            ("masquerade", "b", {"ORVELIN_PEER_PORT": "learn", "ORVELIN_WORKERS": "1"}, True),
            ("masquerade", "b", None, False),
        ]
        for rules, first, env_b, comes_up in cases:
            with self.subTest(rules=rules, first=first, env=env_b), netns.Topology() as topo:
                sites = NatSites(topo, documented_rules() if rules == "documented" else PLAIN_MASQUERADE)
                self.start(sites, first, env_b)
                if comes_up:
                    self.check_comes_up(sites)
                    self.check_clean(sites)
                    continue
                # The fault as it stands without the setting: A's datagrams
                # leave from another port, which B never takes in.
                self.assertTrue(netns.wait_until(lambda: sites.a_mapped_port() not in (None, PORT_A), timeout=10.0),
                                f"router: {sites.tracked()}")
                self.assertTrue(sites.down_for(DOWN_FOR), "a ping crossed from a port B was not told")
                output = self.b_output(sites)
                self.assertEqual(output.count("will send to"), 1, output)
                self.check_clean(sites)

    def test_either_end_first_over_ipv6(self):
        """B first behind an IPv6 masquerade: the setting learns the port."""
        sites = NatSites(self.topo, PLAIN_MASQUERADE6, family=socket.AF_INET6)
        self.start(sites, "b", LEARN)
        self.check_comes_up(sites)
        self.assertIn(f"will send to {sites.public} {sites.a_mapped_port()}.\n", self.b_output(sites))
        self.check_clean(sites)

    def test_router_gives_a_new_port(self):
        """While both run, the router masquerades A's datagrams from another
        range and forgets its mappings: the learning end follows within
        seconds; without the setting nothing crosses any more."""
        new_range = PLAIN_MASQUERADE.replace('oifname "wan0" masquerade',
                                             'oifname "wan0" meta l4proto { udp, icmp } masquerade to :20000-20099')
        for env_b, follows in ((LEARN, True), (None, False)):
            with self.subTest(env=env_b), netns.Topology() as topo:
                sites = NatSites(topo, PLAIN_MASQUERADE)
                self.start(sites, "a", env_b)
                self.check_comes_up(sites)
                sites.nft("flush ruleset\n" + new_range)
                topo.run(sites.nat, "conntrack", "-F", check=False)
                if follows:
                    self.check_comes_up(sites)
                    self.assertIn(f"will send to {sites.public} {sites.a_mapped_port()}.\n", self.b_output(sites))
                    self.assertIn(sites.a_mapped_port(), range(20000, 20100))
                else:
                    self.assertTrue(sites.down_for(DOWN_FOR), "a ping crossed from a port B was not told")
                self.check_clean(sites)

    def test_router_restarts_while_both_run(self):
        """A router restart, as the race: it forgets its mappings and B's
        datagrams reach it before A's. The documented rules and the setting
        heal it."""
        block = "table inet hold {\nchain forward {\ntype filter hook forward priority filter;\n" \
                'iifname "lan0" drop\n}\n}\n'
        for rules, env_b in (("documented", None), ("masquerade", LEARN)):
            with self.subTest(rules=rules, env=env_b), netns.Topology() as topo:
                sites = NatSites(topo, documented_rules() if rules == "documented" else PLAIN_MASQUERADE)
                self.start(sites, "a", env_b)
                self.check_comes_up(sites)
                # A's datagrams are held back while the router forgets, until
                # B's have come in.
                sites.nft(block)
                topo.run(sites.nat, "conntrack", "-F", check=False)
                self.assertTrue(netns.wait_until(sites.holds_b_entry, timeout=10.0), f"router: {sites.tracked()}")
                sites.nft("delete table inet hold\n")
                self.check_comes_up(sites)
                self.check_clean(sites)

    def test_other_addresses_move_nothing(self):
        """Datagrams from another address than the peer's, from any port, do
        not move the learning end's sends."""
        # The router's own datagrams leave unmasqueraded.
        rules = PLAIN_MASQUERADE.replace('oifname "wan0"', 'oifname "wan0" ip saddr 198.18.1.0/24')
        sites = NatSites(self.topo, rules)
        self.start(sites, "b", LEARN)
        self.check_comes_up(sites)
        self.topo.run(sites.nat, "ip", "addr", "add", "198.18.0.3/24", "dev", "wan0")
        lines = self.b_output(sites).count("will send to")
        with netns.inside(sites.nat):
            other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with other:
            other.bind(("198.18.0.3", 7777))
            for _ in range(5):
                other.sendto(b"\x01", (sites.b_addr, PORT_B))
                time.sleep(0.3)
        time.sleep(1.5)
        output = self.b_output(sites)
        self.assertEqual(output.count("will send to"), lines, output)
        self.assertTrue(sites.crosses())
        self.check_clean(sites)


if __name__ == "__main__":
    net.run_tests()
