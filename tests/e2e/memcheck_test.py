"""A whole run of pmtu6, and of check_pmtu6 by its TCP and Echo probes, under
valgrind: every byte handed to the system is set."""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import netlab  # noqa: E402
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


if __name__ == "__main__":
    plugin_at = sys.argv.index("--plugin")
    PLUGIN = os.path.abspath(sys.argv.pop(plugin_at + 1))
    sys.argv.pop(plugin_at)
    BINARY = netlab.main_binary()
    unittest.main(argv=[sys.argv[0], *netlab.rest_args], verbosity=2)
