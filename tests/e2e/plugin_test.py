"""check_pmtu6, the monitoring plugin, on namespace paths: its status word,
exit status and performance data for each thing a path can do."""

import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import netlab  # noqa: E402
from netlab import Path, link_address as at, needs_namespaces, run_tool  # noqa: E402

BINARY = None
EXIT = {"OK": 0, "WARNING": 1, "CRITICAL": 2, "UNKNOWN": 3}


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


def host_route(kind):
    def setup(path):
        path.route(path.router(1), kind, f"{path.host_address}/128")
    return setup


def as_nobody(path):
    """A copy of the plugin, which a copy leaves without its capability, run
    by nobody."""
    folder = tempfile.mkdtemp(prefix="pmtu6-plugin-")
    path.at_close(lambda: shutil.rmtree(folder))
    os.chmod(folder, 0o755)
    return shutil.copy(BINARY, folder), netlab.AS_NOBODY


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
     "PMTU6 CRITICAL - no answer from {h} at any size, 1280 included | time=Ts\n"),
    ("no privilege", [1500], as_nobody, [],
     "PMTU6 UNKNOWN - socket: Operation not permitted\n"),
    ("a bad range", [1500], None, ["-w", "1400:1300"],
     "PMTU6 UNKNOWN - invalid value for -w: 1400:1300\n"
     "Usage: check_pmtu6 -H host [-w range] [-c range] [-t seconds]\n"),
    ("an expired -t", [1500, 1500], host_route("blackhole"), ["-t", "1"],
     "PMTU6 UNKNOWN - timed out after 1 s\n"),
    ("an unresolvable name", [1500], unresolvable, [],
     "PMTU6 UNKNOWN - Unknown host {h}\n"),
    # Black holes: the size found with probes alone.
    ("a router's Packet Too Big dropped", [1500, 1400, 1500], silent_router(1), [],
     "PMTU6 CRITICAL - black hole: packets above 1400 bytes to {h} vanish without a Packet "
     "Too Big | pmtu=1400B;;;1280;1500 time=Ts\n"),
    ("behind a router that did report", [1500, 1480, 1400, 1500], silent_router(2),
     ["-w", "1400:"],
     "PMTU6 CRITICAL - black hole: packets above 1400 bytes to {h} vanish without a Packet "
     f"Too Big ({at(1, 2)} 1480) | pmtu=1400B;1400:;;1280;1500 time=Ts\n"),
    ("the target's rate limit at the kernel's default", [1500, 1496, 1500], rate_limited_host, [],
     "PMTU6 CRITICAL - black hole: packets above 1496 bytes to {h} vanish without a Packet "
     "Too Big | pmtu=1496B;;;1280;1500 time=Ts\n"),
    # The edges of the search: a path no wider than every IPv6 path must
    # be, and a host whose answers come after the first size's whole budget.
    ("a path of the IPv6 minimum, its Packet Too Big dropped", [1500, 1280, 1500],
     silent_router(1), [],
     "PMTU6 CRITICAL - black hole: packets above 1280 bytes to {h} vanish without a Packet "
     "Too Big | pmtu=1280B;;;1280;1500 time=Ts\n"),
    ("a host that answers 7 s late", [1500, (1500, 3.5)], None, [],
     "PMTU6 OK - 1500 ({h} reached) | pmtu=1500B;;;1280;1500 time=Ts\n"),
]


class Plugin(unittest.TestCase):
    @needs_namespaces
    def test_rows(self):
        for name, mtus, setup, args, expected in ROWS:
            with self.subTest(name), Path(mtus) as path:
                binary, prefix = (setup(path) if setup else None) or (BINARY, ())
                host = "unlisted.example" if setup is unresolvable else path.host_address
                run = run_tool(path, binary, "-H", host, *args, prefix=prefix)
                out = re.sub(r"time=[0-9]+\.[0-9]{6}s", "time=Ts", run.out)
                # Only the first line is the status; the search's probes follow.
                if "black hole" in out:
                    out = out.split("\n")[0] + "\n"
                line = expected.format(h=host, c=path.client_address)
                self.assertEqual((out, run.err), (line, ""))
                self.assertEqual(run.status, EXIT[line.split()[1]])
                if "-t" in args:
                    self.assertLess(run.seconds, 2)


if __name__ == "__main__":
    BINARY = netlab.main_binary()
    unittest.main(argv=[sys.argv[0], *netlab.rest_args], verbosity=2)
