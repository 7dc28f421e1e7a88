"""check_pmtu6, the monitoring plugin, on namespace paths: its status word,
exit status and performance data for each thing a path can do."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import netlab  # noqa: E402
from netlab import Path, link_address as at, needs_namespaces, run_tool  # noqa: E402

BINARY = None
EXIT = {"OK": 0, "WARNING": 1, "CRITICAL": 2, "UNKNOWN": 3}
USAGE = ("Usage: check_pmtu6 -H host [-w range] [-c range] [-P udp|tcp|icmp] [-p port] "
         "[-t seconds]\n")
HINT = "; try -P tcp -p 443 or -P icmp"


class Start:
    """How a row's plugin is started, towards what target (the host unless
    given), and what the row checks once it ran: `after(path)` returns what
    is wrong, or None."""

    def __init__(self, binary=None, prefix=(), after=None, target=None):
        self.binary, self.prefix, self.after = binary or BINARY, prefix, after
        self.target = target


def silent_router(n):
    """Router n's Packet Too Big never leaves it."""
    def setup(path):
        netlab.require_tools("nft")
        path.exec(path.router(n), "nft", "add table inet pmtu6; add chain inet pmtu6 out "
                  "{ type filter hook output priority 0; }; "
                  "add rule inet pmtu6 out icmpv6 type packet-too-big drop")
    return setup


def rate_limited_host(path):
    """The target limits its errors as the kernel does by default: a burst of
    six, then one a second towards this client."""
    silent_router(1)(path)
    path.sysctl(path.host, "net.ipv6.icmp.ratelimit=1000")
    path.route(path.host, f"{path.client_address}/128", "via", at(len(path.mtus), 1))


def stops_answering(after):
    """Router 1 drops its Packet Too Big; the host takes `after` probes of
    each kind, then drops every one."""
    def setup(path):
        silent_router(1)(path)
        netlab.stops_answering(path, after)
    return setup


def host_route(kind):
    def setup(path):
        path.route(path.router(1), kind, f"{path.host_address}/128")
    return setup


def as_nobody(path, capability=False):
    """A copy of the plugin, which a copy leaves without its capability
    unless given cap_net_raw=p again, run by nobody."""
    folder = tempfile.mkdtemp(prefix="pmtu6-plugin-")
    path.at_close(lambda: shutil.rmtree(folder))
    os.chmod(folder, 0o755)
    copy = shutil.copy(BINARY, folder)
    if capability:
        netlab.require_tools("setcap")
        subprocess.run(["setcap", "cap_net_raw=p", copy], check=True)
    return Start(copy, netlab.AS_NOBODY)


def nft(path, ns, ruleset):
    netlab.require_tools("nft")
    path.exec(ns, "nft", ruleset)


# The target's input firewall, as ufw, firewalld and a cloud's security
# group set it up: ICMPv6 and TCP 22 and 443 allowed, the rest dropped or
# refused; or neighbour discovery and TCP 443 alone.
ALLOWED = "ct state established,related accept; iif lo accept; "
FIREWALLS = {
    "ufw": ALLOWED + "meta l4proto ipv6-icmp accept; tcp dport { 22, 443 } accept; ",
    "firewalld": ALLOWED + "meta l4proto ipv6-icmp accept; tcp dport { 22, 443 } accept; "
                 "reject with icmpv6 type admin-prohibited; ",
    "security group": ALLOWED + "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept; "
                      "tcp dport 443 accept; ",
}


def target_firewall(kind):
    def setup(path):
        policy = "accept" if kind == "firewalld" else "drop"
        nft(path, path.host, f"add table inet fw; add chain inet fw in {{ type filter hook input "
                             f"priority 0; policy {policy}; {FIREWALLS[kind]}}}")
    return setup


def own_firewall(path):
    """The checker's own: default-deny input, what it started accepted, and
    neighbour discovery."""
    nft(path, path.client, "add table inet fw; add chain inet fw in { type filter hook input "
                           "priority 0; policy drop; " + ALLOWED +
                           "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept; }")


def listening_host(path):
    """A server listening on TCP 443; afterwards it holds no half-open
    connection from the probes."""
    path.daemon(path.host, sys.executable, "-c",
                "import socket, time\n"
                "s = socket.socket(socket.AF_INET6)\n"
                "s.bind(('::', 443))\n"
                "s.listen(64)\n"
                "time.sleep(600)\n")
    deadline = time.monotonic() + 10
    while ":443" not in path.exec(path.host, "ss", "-Htln", "sport = :443").stdout:
        if time.monotonic() > deadline:
            raise RuntimeError("the server did not listen")
        time.sleep(0.02)

    def after(path):
        left = path.exec(path.host, "ss", "-Htn", "state", "syn-recv").stdout
        return f"half-open: {left}" if left.strip() else None
    return Start(after=after)


def tcp_443_routed_narrower(path):
    """A policy rule of the client's sends TCP to port 443 by a route whose
    MTU is 1400; the rest of the traffic takes the main table's."""
    path.exec(path.client, "ip", "-6", "rule", "add", "ipproto", "tcp", "dport", "443",
              "table", "100")
    path.route(path.client, "2001:db8:2::/64", "via", at(1, 2), "mtu", "1400", "table", "100")


def own_vxlan(path):
    """The client is a VXLAN endpoint over an IPv6 underlay of 1400: its
    probes to the peer's inner address leave by this host's own tunnel."""
    netlab.tunnel(path, "vxlan", 0)
    return Start(target=netlab.INNER[1])


def without_dev_null(path):
    """Standard input closed, and no /dev/null to open in its place."""
    return Start(prefix=("unshare", "--mount", "--propagation", "private", "sh", "-c",
                         'mount -t tmpfs none /dev && exec "$0" "$@" <&-'))


def unresolvable(path):
    netlab.private_names(path, "", "::1")


# name, link MTUs, setup (may return the plugin to run and a prefix), the
# plugin's arguments after -H host ({h}), and its expected output, with the
# check's time as T ({h} the host, {c} the client). Router n is at(n, 2).
ROWS = [
    ("OK at 1400", [1500, 1400], None, ["-w", "1400:", "-c", "1280:"],
     f"PMTU6 OK - 1400 ({at(1, 2)} 1400, {{h}} reached) | pmtu=1400B;1400:;1280:;1280;1500 "
     "time=Ts\n"),
    ("WARNING by threshold", [1500, 1400], None, ["-w", "1450:", "-c", "1280:"],
     f"PMTU6 WARNING - 1400 ({at(1, 2)} 1400, {{h}} reached) | pmtu=1400B;1450:;1280:;1280;1500 "
     "time=Ts\n"),
    ("CRITICAL by threshold", [1500, 1400], None, ["--warning=1500:", "--critical", "@1300:1400"],
     f"PMTU6 CRITICAL - 1400 ({at(1, 2)} 1400, {{h}} reached) | "
     "pmtu=1400B;1500:;@1300:1400;1280;1500 time=Ts\n"),
    ("unreach-admin from a router", [1500, 1500], host_route("prohibit"), [],
     f"PMTU6 CRITICAL - unreach-admin from {at(1, 2)} | time=Ts\n"
     f"1500 ({at(1, 2)} unreach-admin)\n"),
    ("a silent host", [1500, 1500], host_route("blackhole"), [],
     f"PMTU6 CRITICAL - no answer from {{h}} at any size, 1280 included{HINT} | time=Ts\n"),
    ("no privilege", [1500], as_nobody, [],
     "PMTU6 UNKNOWN - socket: Operation not permitted\n"),
    ("a bad range", [1500], None, ["-w", "1400:1300"],
     "PMTU6 UNKNOWN - invalid value for -w: 1400:1300\n" + USAGE),
    ("an expired -t", [1500, 1500], host_route("blackhole"), ["-t", "1"],
     "PMTU6 UNKNOWN - timed out after 1 s\n"),
    ("an unresolvable name", [1500], unresolvable, [],
     "PMTU6 UNKNOWN - Unknown host {h}\n"),
    # Black holes: the size found with probes alone.
    ("a router's Packet Too Big dropped", [1500, 1400, 1500], silent_router(1), [],
     "PMTU6 CRITICAL - black hole: packets above 1400 bytes to {h} vanish without a Packet "
     f"Too Big after hop 1 ({at(1, 2)}) | pmtu=1400B;;;1280;1500 hop=1 time=Ts\n"),
    ("behind a router that did report", [1500, 1480, 1400, 1500], silent_router(2),
     ["-w", "1400:"],
     "PMTU6 CRITICAL - black hole: packets above 1400 bytes to {h} vanish without a Packet "
     f"Too Big after hop 2 ({at(2, 2)}) ({at(1, 2)} 1480) | pmtu=1400B;1400:;;1280;1500 hop=2 "
     "time=Ts\n"),
    ("the target's rate limit at the kernel's default", [1500, 1496, 1500], rate_limited_host, [],
     "PMTU6 CRITICAL - black hole: packets above 1496 bytes to {h} vanish without a Packet "
     f"Too Big after hop 1 ({at(1, 2)}) | pmtu=1496B;;;1280;1500 hop=1 time=Ts\n"),
    # The edges of the search: a path no wider than every IPv6 path must
    # be, and a host whose answers come after the first size's whole budget.
    ("a path of the IPv6 minimum, its Packet Too Big dropped", [1500, 1280, 1500],
     silent_router(1), [],
     "PMTU6 CRITICAL - black hole: packets above 1280 bytes to {h} vanish without a Packet "
     f"Too Big after hop 1 ({at(1, 2)}) | pmtu=1280B;;;1280;1500 hop=1 time=Ts\n"),
    ("a host that answers 7 s late", [1500, (1500, 3.5)], None, [],
     "PMTU6 OK - 1500 ({h} reached) | pmtu=1500B;;;1280;1500 time=Ts\n"),
    # A host that answers, then falls silent, is never OK.
    *[(f"a host that stops answering after {passed} passed, {method}", [1500, 1400, 1500],
       stops_answering(after), ["-P", method],
       f"PMTU6 CRITICAL - {{h}} stopped answering after {passed} passed | time=Ts\n")
      for after, passed in ((1, 1280), (2, 1400)) for method in ("udp", "tcp", "icmp")],
    # A round trip of 300 ms: the top lost and 1400 passed, then -t is up
    # before 1401 is known lost twice.
    ("a black hole cut short by -t", [(1500, 0.15), 1400, 1500], silent_router(1),
     ["-P", "tcp", "-t", "1"],
     "PMTU6 CRITICAL - black hole: packets above 1400 bytes to {h} vanish without a Packet "
     "Too Big; search cut short: 1500 vanished | pmtu=1400B;;;1280;1500 time=Ts\n"),
    # Probes that travel as the traffic does, through the firewalls in front
    # of the hosts that are monitored (R: the router that reports 1400).
    *[(f"behind a {kind}-like firewall, {name}", [1500, 1400], target_firewall(kind), args,
       expected)
      for kind, name, args, expected in [
          ("ufw", "UDP", [], f"PMTU6 CRITICAL - no answer from {{h}} at any size, 1280 included "
           f"({at(1, 2)} 1400){HINT} | time=Ts\n"),
          ("ufw", "TCP 443", ["-P", "tcp", "-p", "443"], "OK"),
          ("ufw", "Echo", ["-P", "icmp"], "OK"),
          ("firewalld", "UDP", [], "PMTU6 CRITICAL - unreach-admin from {h} | time=Ts\n"
           f"1400 ({at(1, 2)} 1400, {{h}} unreach-admin)\n"),
          ("firewalld", "TCP 443", ["-P", "tcp"], "OK"),
          ("firewalld", "Echo", ["--probe=icmp"], "OK"),
          ("security group", "UDP", [], "PMTU6 CRITICAL - no answer from {h} at any size, 1280 "
           f"included ({at(1, 2)} 1400){HINT} | time=Ts\n"),
          ("security group", "TCP 443", ["-p", "443"], "OK"),
          ("security group", "Echo", ["-P", "icmp"], "PMTU6 CRITICAL - no answer from {h} at "
           f"any size, 1280 included ({at(1, 2)} 1400) | time=Ts\n")]],
    ("nothing listening on the port: a reset", [1500, 1400], None, ["-P", "tcp", "-p", "8443"],
     "OK"),
    ("a listener on the port, left with nothing half-open", [1500, 1400], listening_host,
     ["-P", "tcp"], "OK"),
    *[(f"the checker's own stateful firewall, {name}", [1500, 1400], own_firewall, args, "OK")
      for name, args in [("UDP", []), ("TCP", ["-P", "tcp"]), ("Echo", ["-P", "icmp"])]],
    *[(f"the capability as nobody, {name}", [1500, 1400], lambda p: as_nobody(p, True), args, "OK")
      for name, args in [("TCP", ["-P", "tcp"]), ("Echo", ["-P", "icmp"])]],
    *[(f"a router's Packet Too Big dropped, {name}", [1500, 1400, 1500], silent_router(1), args,
       "PMTU6 CRITICAL - black hole: packets above 1400 bytes to {h} vanish without a Packet "
       f"Too Big after hop 1 ({at(1, 2)}) | pmtu=1400B;;;1280;1500 hop=1 time=Ts\n")
      for name, args in [("TCP", ["-P", "tcp"]), ("Echo", ["-P", "icmp"])]],
    *[(f"behind a router that did report, {name}", [1500, 1480, 1400, 1500], silent_router(2),
       args, "PMTU6 CRITICAL - black hole: packets above 1400 bytes to {h} vanish without a "
       f"Packet Too Big after hop 2 ({at(2, 2)}) ({at(1, 2)} 1480) | pmtu=1400B;;;1280;1500 "
       "hop=2 time=Ts\n")
      for name, args in [("TCP", ["-P", "tcp"]), ("Echo", ["-P", "icmp"])]],
    # This host's own encapsulation: what its tunnel carries whole.
    *[(f"this host's own VXLAN, {name}", [9000, 1400], own_vxlan, args,
       f"PMTU6 OK - 1330 ({netlab.INNER[0]} 1330, {netlab.INNER[1]} reached) | "
       "pmtu=1330B;;;1280;1500 time=Ts\n")
      for name, args in [("TCP", ["-P", "tcp"]), ("Echo", ["-P", "icmp"])]],
    # The route a TCP connection to the port would take, chosen by a rule.
    ("a rule's route for TCP 443", [1500, 1500], tcp_443_routed_narrower, ["-p", "443"],
     "PMTU6 OK - 1400 ({c} 1400, {h} reached) | pmtu=1400B;;;1280;1500 time=Ts\n"),
    ("the main route for TCP 8443", [1500, 1500], tcp_443_routed_narrower, ["-p", "8443"],
     "PMTU6 OK - 1500 ({h} reached) | pmtu=1500B;;;1280;1500 time=Ts\n"),
    ("an unknown probe method", [1500], None, ["-P", "sctp"],
     "PMTU6 UNKNOWN - invalid value for -P: sctp\n" + USAGE),
    ("a port for Echo probes", [1500], None, ["-P", "icmp", "-p", "22"],
     "PMTU6 UNKNOWN - -p is the port of -P tcp, not of -P icmp\n" + USAGE),
    ("standard descriptors that cannot be opened", [1500], without_dev_null, [],
     "PMTU6 UNKNOWN - /dev/null: No such file or directory\n"),
]
# "OK": the path of the row's first link of 1500 and its second of 1400.
OK = f"PMTU6 OK - 1400 ({at(1, 2)} 1400, {{h}} reached) | pmtu=1400B;;;1280;1500 time=Ts\n"


# Where the black hole is. Seven links, the one of 1400 bytes numbered
# `narrow`; the router before it drops its own Packet Too Big, so packets
# above 1400 die after hop narrow - 1. Router n is hop n, at(n, 2).
def seven(narrow):
    return [1400 if link == narrow else 1500 for link in range(1, 8)]


def routers_drop(*rules):
    """Every router of the path drops what it would send of `rules`, where
    a rule names the routers that keep it."""
    def setup(path):
        for n in range(1, len(path.mtus)):
            kept = [rule for rule, routers in rules if n in routers]
            if kept:
                nft(path, path.router(n), "add table inet hops; add chain inet hops out { type "
                    "filter hook output priority 0; }; " +
                    "; ".join(f"add rule inet hops out {rule} drop" for rule in kept))
    return setup


NO_PTB = "icmpv6 type packet-too-big"
NO_TE = "icmpv6 type time-exceeded"


def forwarding_only(kind):
    """Router 1 forwards TCP alone, or Echo alone, and the errors about
    them; router 3 drops its Packet Too Big."""
    allowed = {"tcp": "meta l4proto tcp accept; ",
               "icmp": "icmpv6 type { echo-request, echo-reply } accept; "}[kind]

    def setup(path):
        routers_drop((NO_PTB, {3}))(path)
        nft(path, path.router(1), "add table inet fw; add chain inet fw through { type filter hook "
            "forward priority 0; policy drop; " + allowed + "icmpv6 type { destination-"
            "unreachable, packet-too-big, time-exceeded, parameter-problem } accept; }")
    return setup


def mismatched_first_link(path):
    """The client sends up to 1500 bytes on link 1, router 1 takes 1400: the
    rest is dropped as it arrives, without a word."""
    path.exec(path.router(1), "ip", "link", "set", path.interfaces[(1, "right")], "mtu", "1400")


def rate_limited_everywhere(path):
    """Routers and target limit their errors as the kernel does by default."""
    routers_drop((NO_PTB, {3}))(path)
    for ns in path.nodes[1:]:
        path.sysctl(ns, "net.ipv6.icmp.ratelimit=1000")
    path.route(path.host, f"{path.client_address}/128", "via", at(7, 1))


OTHER = "2001:db8:ff03::1"


def answers_from_elsewhere(path):
    """Router 3 sends its errors towards the client from another address."""
    routers_drop((NO_PTB, {3}))(path)
    path.exec(path.router(3), "ip", "-6", "addr", "add", f"{OTHER}/128", "dev", "lo")
    path.route(path.router(3), "2001:db8:1::/64", "via", at(3, 1), "src", OTHER)


def after_hop(hop, address=None, size=1400):
    return (f"PMTU6 CRITICAL - black hole: packets above {size} bytes to {{h}} vanish without a "
            f"Packet Too Big after hop {hop} ({address or at(hop, 2)}) | "
            f"pmtu={size}B;;;1280;1500 hop={hop} time=Ts\n")


def hole_line(place, size=1400, hop=""):
    return (f"PMTU6 CRITICAL - black hole: packets above {size} bytes to {{h}} vanish without a "
            f"Packet Too Big{place} | pmtu={size}B;;;1280;1500{hop} time=Ts\n")


# name, link MTUs, setup, expected: each by every method.
HOLES = [
    *[(f"after hop {narrow - 1}", seven(narrow), routers_drop((NO_PTB, {narrow - 1})),
       after_hop(narrow - 1)) for narrow in (2, 4, 6)],
    ("after the last router before the host", seven(7), routers_drop((NO_PTB, {6})),
     after_hop(6)),
    ("an MTU mismatch inside the first link", [1500] * 4, mismatched_first_link,
     hole_line(" before hop 1", 1404, " hop=0")),
    ("a router next to the hole silent", seven(4), routers_drop((NO_PTB, {3}), (NO_TE, {3})),
     hole_line(f" between hop 2 ({at(2, 2)}) and hop 4 ({at(4, 2)})")),
    ("every router silent", seven(4), routers_drop((NO_PTB, {3}), (NO_TE, range(1, 7))),
     hole_line(" (no router answered)")),
    ("routers and target at the default rate limit", seven(4), rate_limited_everywhere,
     after_hop(3)),
    ("a router answering from another address", seven(4), answers_from_elsewhere,
     after_hop(3, OTHER)),
]
HOLE_ROWS = [(f"{name}, {method}", mtus, setup, ["-P", method], expected)
             for name, mtus, setup, expected in HOLES for method in ("udp", "tcp", "icmp")] + [
    (f"the first router forwarding {method} alone", seven(4), forwarding_only(method),
     ["-P", method], after_hop(3)) for method in ("tcp", "icmp")]


def run_row(row):
    """One row on a path of its own: what differs from the expected, or None."""
    name, mtus, setup, args, expected = row
    with Path(mtus) as path:
        start = (setup(path) if setup else None) or Start()
        host = start.target or ("unlisted.example" if setup is unresolvable else
                                path.host_address)
        run = run_tool(path, start.binary, "-H", host, *args, prefix=start.prefix)
        out = re.sub(r"time=[0-9]+\.[0-9]{6}s", "time=Ts", run.out)
        # Only the first line is the status; the search's probes follow.
        if "black hole" in out:
            out = out.split("\n")[0] + "\n"
        line = (OK if expected == "OK" else expected).format(h=host, c=path.client_address)
        if (out, run.err) != (line, ""):
            return f"{(out, run.err)!r}, not {(line, '')!r}"
        if run.status != EXIT[line.split()[1]]:
            return f"exit status {run.status}"
        if "-t" in args and run.seconds >= 2:
            return f"{run.seconds:.2f} s"
        return start.after(path) if start.after else None


class Plugin(unittest.TestCase):
    @needs_namespaces
    def test_rows(self):
        netlab.each_row(self, ROWS, run_row)

    @needs_namespaces
    def test_where_the_hole_is(self):
        netlab.each_row(self, HOLE_ROWS, run_row)

    @needs_namespaces
    def test_concurrent_checks_of_two_holes(self):
        """Six checks at once by every method, to two addresses of one host:
        the way to one narrows after hop 2, to the other after hop 4, where
        the routers drop their Packet Too Big. Each names its own hop."""
        second = "2001:db8:7::b"
        with Path([1500] * 7) as path:
            path.exec(path.host, "ip", "-6", "addr", "add", f"{second}/64", "dev",
                      path.interfaces[(7, "right")], "nodad")
            routers_drop((NO_PTB, {2, 4}))(path)
            holes = {path.host_address: 2, second: 4}
            for address, hop in holes.items():
                path.route(path.router(hop), f"{address}/128", "via", at(hop + 1, 2), "mtu",
                           "1400")
            checks = [(address, method) for address in holes for method in ("udp", "tcp", "icmp")]
            with concurrent.futures.ThreadPoolExecutor(len(checks)) as pool:
                runs = list(pool.map(lambda c: run_tool(path, BINARY, "-H", c[0], "-P", c[1]),
                                     checks))
            for (address, method), run in zip(checks, runs):
                with self.subTest(f"{address} {method}"):
                    self.assertEqual(run.out.split(" | ")[0].split(" Too Big ")[1],
                                     f"after hop {holes[address]} ({at(holes[address], 2)})")

    @needs_namespaces
    def test_version_and_help_are_unknown(self):
        with Path([1500]) as path:
            for args, first_line in [(["-V"], "check_pmtu6 0.1\n"),
                                     (["--help"], "check_pmtu6 0.1: the path MTU towards one "
                                                  "IPv6 host, for a monitoring engine.\n")]:
                with self.subTest(args[0]):
                    run = run_tool(path, BINARY, *args)
                    self.assertEqual((run.out.splitlines(True)[0], run.err, run.status),
                                     (first_line, "", 3))

    @needs_namespaces
    def test_concurrent_checks_of_one_target(self):
        """Checks by every method at once, to eight addresses of one host
        whose router reports a different MTU for each address and each
        protocol: each check names its own address and its own MTU."""
        methods = {"udp": (0, "main"), "tcp": (2, "10"), "icmp": (4, "11")}
        with Path([1500, 1500]) as path:
            router = path.router(1)
            path.exec(router, "ip", "-6", "rule", "add", "ipproto", "tcp", "table", "10")
            path.exec(router, "ip", "-6", "rule", "add", "ipproto", "ipv6-icmp", "table", "11")
            addresses = [f"2001:db8:2::{10 + n:x}" for n in range(8)]
            for n, address in enumerate(addresses):
                path.exec(path.host, "ip", "-6", "addr", "add", f"{address}/64", "dev",
                          path.interfaces[(2, "right")], "nodad")
                for more, table in methods.values():
                    path.route(router, f"{address}/128", "via", at(2, 2), "mtu",
                               str(1300 + 10 * n + more), "table", table)
            checks = [(address, method) for address in addresses for method in methods]
            with concurrent.futures.ThreadPoolExecutor(len(checks)) as pool:
                runs = list(pool.map(lambda c: run_tool(path, BINARY, "-H", c[0], "-P", c[1]),
                                     checks))
            for (address, method), run in zip(checks, runs):
                mtu = 1300 + 10 * addresses.index(address) + methods[method][0]
                with self.subTest(f"{address} {method}"):
                    self.assertEqual(run.out.split(" | ")[0],
                                     f"PMTU6 OK - {mtu} ({at(1, 2)} {mtu}, {address} reached)")


if __name__ == "__main__":
    BINARY = netlab.main_binary()
    unittest.main(argv=[sys.argv[0], *netlab.rest_args], verbosity=2)
