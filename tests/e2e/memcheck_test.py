"""A whole run of pmtu6, and of check_pmtu6 by its TCP and Echo probes, on a
black hole and in its server test, under valgrind: every byte handed to the
system is set."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import netlab  # noqa: E402
import servers  # noqa: E402
from netlab import Path, link_address as at, needs_namespaces, run_tool  # noqa: E402

BINARY = PLUGIN = None
MEMCHECK = ("valgrind", "--quiet", "--error-exitcode=99", "--leak-check=full",
            "--errors-for-leak-kinds=definite")


class Memcheck(unittest.TestCase):
    @needs_namespaces
    def test_narrowing_path(self):
        # A refused probe, a router's Packet Too Big and the host's answer.
        netlab.require_tools("valgrind")
        with Path([1400, 1280]) as path:
            run = run_tool(path, BINARY, path.host_address, prefix=MEMCHECK)
            self.assertEqual(run[:3], (
                f"1280 ({at(1, 1)} 1400, {at(1, 2)} 1280, {path.host_address} reached)\n",
                "", 0))

    @needs_namespaces
    def test_probes_of_the_plugins_own(self):
        netlab.require_tools("valgrind")
        with Path([1400, 1280]) as path:
            for method in ("tcp", "icmp"):
                with self.subTest(method):
                    run = run_tool(path, PLUGIN, "-H", path.host_address, "-P", method,
                                   prefix=MEMCHECK)
                    self.assertEqual((run.out.split(" | ")[0], run.err, run.status), (
                        f"PMTU6 OK - 1280 ({at(1, 1)} 1400, {at(1, 2)} 1280, "
                        f"{path.host_address} reached)", "", 0))

    @needs_namespaces
    def test_a_black_hole_and_its_hop(self):
        # Rounds of sizes, probes with hop limits, Time Exceeded and the
        # hop limit the target's answers came with.
        netlab.require_tools("valgrind", "nft")
        with Path([1500, 1500, 1400, 1500]) as path:
            path.exec(path.router(2), "nft", "add table inet t; add chain inet t out { type "
                      "filter hook output priority 0; icmpv6 type packet-too-big drop; }")
            run = run_tool(path, PLUGIN, "-H", path.host_address, prefix=MEMCHECK)
            self.assertEqual((run.out.split(" | ")[0], run.err, run.status), (
                f"PMTU6 CRITICAL - black hole: packets above 1400 bytes to {path.host_address} "
                f"vanish without a Packet Too Big after hop 2 ({at(2, 2)})", "", 2))

    @needs_namespaces
    def test_the_server_test(self):
        # The capture, the request, the acknowledgements and the Packet Too
        # Big written for a real server.
        netlab.require_tools("valgrind")
        with Path([1500, 1500]) as path:
            servers.http(path)
            run = run_tool(path, PLUGIN, "-H", path.host_address, "-S", "-p", "80", "-u",
                           "/big", prefix=MEMCHECK)
            self.assertEqual((run.out.split(": it resent")[0], run.err, run.status), (
                f"PMTU6 OK - {path.host_address} port 80 acts on a Packet Too Big", "", 0))


if __name__ == "__main__":
    plugin_at = sys.argv.index("--plugin")
    PLUGIN = os.path.abspath(sys.argv.pop(plugin_at + 1))
    sys.argv.pop(plugin_at)
    BINARY = netlab.main_binary()
    unittest.main(argv=[sys.argv[0], *netlab.rest_args], verbosity=2)
