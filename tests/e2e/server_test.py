"""check_pmtu6 -S against real Linux TCP servers in namespaces: does a
Packet Too Big sent towards the server reach the one that holds the
connection, and does it resend smaller? Each status, the server's own
route afterwards, TSO and GRO, firewalls, privileges, and checks at once."""

import concurrent.futures
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import netlab  # noqa: E402
import servers  # noqa: E402
from netlab import Path, link_address as at, needs_namespaces, run_tool  # noqa: E402

BINARY = None
T = r"[0-9]+\.[0-9]{6}"


def nft(path, ns, ruleset):
    netlab.require_tools("nft")
    path.exec(ns, "nft", ruleset)


def drops_too_big(path, ns=None):
    """The server's input firewall drops every Packet Too Big."""
    nft(path, ns or path.host, "add table inet fw; add chain inet fw in { type filter hook input "
                               "priority 0; icmpv6 type packet-too-big drop; }")


def extra_host(path, link):
    """A host of its own behind router 1, on link number `link`: router 1 is
    at(link, 1), the host at(link, 2); removed with the path."""
    ns = f"{netlab.PREFIX}-{path.tag}-x{link}"
    netlab.ip("netns", "add", ns)
    path.nodes.append(ns)
    path.sysctl(ns, "net.ipv6.icmp.ratelimit=0", "net.ipv6.conf.all.accept_dad=0",
                "net.ipv6.conf.default.accept_dad=0")
    path.exec(ns, "ip", "link", "set", "lo", "up")
    path.add_link(link, path.router(1), ns, 1500)
    path.wait_until_up()
    path.route(ns, "default", "via", at(link, 1))
    path.route(path.client, f"2001:db8:{link:x}::/64", "via", at(1, 2))
    return ns


class Start:
    """A row's target and plugin, and what it checks once it ran."""

    def __init__(self, target=None, binary=None, prefix=(), after=None):
        self.target, self.binary, self.prefix, self.after = target, binary, prefix, after


def honouring(path):
    servers.http(path)

    def after(path):
        route = path.exec(path.host, "ip", "-6", "route", "get", path.client_address).stdout
        return None if " mtu 1280 " in route else f"the server's route: {route}"
    return Start(after=after)


def tls_by_name(path):
    names = servers.tls(path)
    netlab.private_names(path, f"{path.host_address} server.example\n", "::1")

    def after(path):
        with open(names) as f:
            asked = f.read().split()
        return None if asked == ["server.example"] else f"server names asked: {asked}"
    return Start(target="server.example", after=after)


def anycast(path):
    """Two servers share the address behind router 1, which sends TCP to
    the host and ICMPv6 to the other."""
    servers.http(path)
    other = extra_host(path, 3)
    path.exec(other, "ip", "-6", "addr", "add", f"{path.host_address}/128", "dev", "lo")
    path.route(path.router(1), f"{path.host_address}/128", "via", at(3, 2), "table", "100")
    path.exec(path.router(1), "ip", "-6", "rule", "add", "ipproto", "ipv6-icmp", "table", "100")


def probing_on_its_own(path):
    servers.http(path)
    drops_too_big(path)
    path.sysctl(path.host, "net.ipv4.tcp_mtu_probing=1")


def clamped(path):
    """Router 1 clamps the MSS of every SYN to 1220."""
    servers.http(path)
    nft(path, path.router(1), "add table inet clamp; add chain inet clamp through { type filter "
                              "hook forward priority 0; tcp flags syn tcp option maxseg size set "
                              "1220; }")


def checked_twice(path):
    """Right after a check that read OK, the server remembers the Packet
    Too Big: the second reads OK too."""
    servers.http(path)
    first = run_tool(path, BINARY, "-H", path.host_address, "-S", "-p", "80", "-u", "/big")
    assert first.out.startswith("PMTU6 OK - "), first.out


def dropped_syn(path):
    nft(path, path.host, "add table inet fw; add chain inet fw in { type filter hook input "
                         "priority 0; tcp dport 80 drop; }")


def with_gro(path):
    """The checker's interface merges what arrives (GRO), its peer segments
    nothing itself; checked that it took effect."""
    netlab.require_tools("ethtool")
    servers.http(path)
    mine, peer = path.interfaces[(1, "left")], path.interfaces[(1, "right")]
    path.exec(path.router(1), "ethtool", "-K", peer, "tso", "off")
    path.exec(path.client, "ethtool", "-K", mine, "gro", "on")
    shown = path.exec(path.client, "ethtool", "-k", mine).stdout
    if "generic-receive-offload: on" not in shown:
        raise RuntimeError(f"GRO is not on: {shown}")


def own_firewall(path):
    servers.http(path)
    nft(path, path.client, "add table inet fw; add chain inet fw in { type filter hook input "
                           "priority 0; policy drop; ct state established,related accept; "
                           "icmpv6 type { nd-neighbor-solicit, nd-neighbor-advert } accept; }")


def as_nobody(capability):
    def setup(path):
        servers.http(path)
        folder = tempfile.mkdtemp(prefix="pmtu6-server-test-")
        path.at_close(lambda: shutil.rmtree(folder))
        os.chmod(folder, 0o755)
        copy = shutil.copy(BINARY, folder)
        if capability:
            netlab.require_tools("setcap")
            subprocess.run(["setcap", "cap_net_raw=p", copy], check=True)
        return Start(binary=copy, prefix=netlab.AS_NOBODY)
    return setup




def line(template, **values):
    """A row's pattern with the values named in it: {p} the port, {s} the
    size ({h}, the target, is the row's)."""
    for name, value in values.items():
        template = template.replace("{" + name + "}", str(value))
    return template


OK = (f"PMTU6 OK - {{h}} port {{p}} acts on a Packet Too Big: it resent in packets of 1280 "
      f"bytes after {T} s \\| delay={T}s size={{s}}B time={T}s")
IGNORED = (f"PMTU6 CRITICAL - {{h}} port {{p}} ignored a Packet Too Big: [0-9]+ resends of 1500 "
           f"bytes in 3 s \\| size=1500B time={T}s")
REMEMBERED = (f"PMTU6 OK - nothing to test: {{h}} port 80 sends no packet above 1280 bytes; its "
              f"MSS is 1220, clamped on the way or from an earlier Packet Too Big it still "
              f"remembers for this address \\| size=1280B time={T}s")

# name, link MTUs, setup, the plugin's arguments after -H host -S, the first
# line expected (a pattern: {h} the target, {p} its port, {s} the size).
ROWS = [
    ("an honouring server, HTTP", [1500, 1500], honouring, ["-p", "80", "-u", "/big"],
     line(OK, p=80, s=1500)),
    ("an honouring server, TLS by its address", [1500, 1500], lambda p: servers.tls(p) and None,
     [], line(OK, p=443, s=1500)),
    ("an honouring server, TLS by its name", [1500, 1500], tls_by_name, [],
     line(OK, p=443, s=1500)),
    ("a router on the server's side reporting 1400", [1500, 1400, 1500],
     lambda p: servers.http(p), ["-p", "80", "-u", "/big"], line(OK, p=80, s=1400)),
    ("the server's firewall dropping Packet Too Big", [1500, 1500],
     lambda p: (servers.http(p), drops_too_big(p)) and None,
     ["-p", "80", "-u", "/big", "-t", "3"], line(IGNORED, p=80)),
    ("anycast: the Packet Too Big reaching another server", [1500, 1500], anycast,
     ["-p", "80", "-u", "/big", "-t", "3"], line(IGNORED, p=80)),
    ("a server that shrinks on its own", [1500, 1500], probing_on_its_own,
     ["-p", "80", "-u", "/big"],
     f"PMTU6 WARNING - {{h}} port 80 shrank only on its own: [0-9]+ resends of 1500 bytes, then "
     f"packets of 1096 bytes after {T} s \\| delay={T}s size=1500B time={T}s"),
    ("an MSS clamped to 1220", [1500, 1500], clamped, ["-p", "80", "-u", "/big"],
     REMEMBERED),
    ("a second check right after one that read OK", [1500, 1500], checked_twice,
     ["-p", "80", "-u", "/big"], REMEMBERED),
    ("a closed port", [1500, 1500], None, ["-p", "81"],
     "PMTU6 UNKNOWN - {h} port 81 refused the connection"),
    ("a dropped SYN", [1500, 1500], dropped_syn, ["-p", "80", "-t", "2"],
     "PMTU6 UNKNOWN - no connection to {h} port 80 within 2 s"),
    ("a server that answers 300 bytes and closes", [1500, 1500],
     lambda p: servers.short(p, port=8080), ["-p", "8080"],
     "PMTU6 UNKNOWN - {h} port 8080 sent too little to test: 300 bytes in packets of 1280 or "
     "less, though its MSS is 1440; try -u with a larger file"),
    ("GRO on the checker's interface", [1500, 1500], with_gro, ["-p", "80", "-u", "/big"],
     line(OK, p=80, s=1500)),
    ("the checker's own stateful firewall", [1500, 1500], own_firewall,
     ["-p", "80", "-u", "/big"], line(OK, p=80, s=1500)),
    ("as nobody with cap_net_raw=p", [1500, 1500], as_nobody(True), ["-p", "80", "-u", "/big"],
     line(OK, p=80, s=1500)),
    ("as nobody without the capability", [1500, 1500], as_nobody(False), ["-p", "80"],
     "PMTU6 UNKNOWN - socket: Operation not permitted"),
]
EXIT = {"OK": 0, "WARNING": 1, "CRITICAL": 2, "UNKNOWN": 3}


def run_row(row):
    """One row on a path of its own: what differs from the expected, or None."""
    name, mtus, setup, args, expected = row
    with Path(mtus) as path:
        try:
            start = (setup(path) if setup else None) or Start()
        except AssertionError as failed:
            return f"setting up: {failed}"
        target = start.target or path.host_address
        run = run_tool(path, start.binary or BINARY, "-H", target, "-S", *args,
                       prefix=start.prefix)
        pattern = expected.replace("{h}", re.escape(target)) + "\n"
        if not re.fullmatch(pattern, run.out) or run.err:
            return f"{(run.out, run.err)!r} does not match {pattern!r}"
        if run.status != EXIT[expected.split()[1]]:
            return f"exit status {run.status}"
        if "-t" in args and run.seconds >= int(args[args.index("-t") + 1]) + 1:
            return f"{run.seconds:.2f} s"
        return start.after(path) if start.after else None


class Server(unittest.TestCase):
    @needs_namespaces
    def test_rows(self):
        netlab.each_row(self, ROWS, run_row)

    @needs_namespaces
    def test_six_servers_at_once(self):
        """Six checks at once against six servers behind one router, three
        of which drop every Packet Too Big: each reads its own."""
        with Path([1500, 1500]) as path:
            hosts = [(path.host, path.host_address)]
            for link in range(3, 8):
                hosts.append((extra_host(path, link), at(link, 2)))
            for n, (ns, _) in enumerate(hosts):
                servers.http(path, ns)
                if n % 2:
                    drops_too_big(path, ns)
            with concurrent.futures.ThreadPoolExecutor(len(hosts)) as pool:
                runs = list(pool.map(lambda h: run_tool(path, BINARY, "-H", h[1], "-S", "-p",
                                                        "80", "-u", "/big", "-t", "3"), hosts))
            for n, ((_, address), run) in enumerate(zip(hosts, runs)):
                with self.subTest(address):
                    pattern = line(IGNORED if n % 2 else OK, h=re.escape(address), p=80, s=1500)
                    self.assertRegex(run.out, f"^{pattern}\n$")


if __name__ == "__main__":
    BINARY = netlab.main_binary()
    unittest.main(argv=[sys.argv[0], *netlab.rest_args], verbosity=2)
