"""pmtu6_exporter scraped by a real Prometheus (Debian's), with the README's
scrape configuration and alert rules as they stand: the multi-target
relabelling, by UDP and by TCP, on a path 1500-1400-1500 whose first router
drops its Packet Too Big about the host, and a job of the test's own for a
host that answers nothing. Both run in the client's namespace, Prometheus
from a temporary directory on a port of the test's own; the results and the
alert are read from its HTTP API. The machine's own Prometheus is never
used."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab"))
import netlab  # noqa: E402
from netlab import Path, link_address as at, needs_namespaces  # noqa: E402
import exporter_test  # noqa: E402

PROMETHEUS_PORT = 9490
SILENT = "2001:db8:3::5"  # routed to a black hole by router 1: nothing answers


def black_hole_for(path, host):
    quoted = "0x" + socket.inet_pton(socket.AF_INET6, host).hex()
    path.exec(path.router(1), "nft", "add table inet t; add chain inet t out { type filter hook "
              "output priority 0; }; add rule inet t out icmpv6 type packet-too-big "
              f"@th,256,128 {quoted} drop")


README = os.path.join(HERE, "..", "..", "README.md")
# The test's own around the README's: scrapes and rules every two seconds,
# and a job for the silent host.
GLOBAL = """global:
  scrape_interval: 2s
  scrape_timeout: 2s
  evaluation_interval: 2s
rule_files: [rules.yml]
"""
SILENT_JOB = f"""  - job_name: silent
    metrics_path: /probe
    static_configs:
      - targets: ["{SILENT}"]
    relabel_configs:
      - source_labels: [__address__]
        target_label: __param_target
      - source_labels: [__param_target]
        target_label: instance
      - target_label: __address__
        replacement: "[::1]:{exporter_test.PORT}"
"""


def readme_block(first_line):
    """The README's indented block that begins with `first_line`, unindented."""
    with open(README) as f:
        lines = f.read().splitlines()
    start = lines.index("    " + first_line)
    block = []
    for line in lines[start:]:
        if line and not line.startswith("    "):
            break
        block.append(line[4:])
    return "\n".join(block).strip() + "\n"


class Prometheus(unittest.TestCase):
    @needs_namespaces
    def test_scraped_by_prometheus(self):
        netlab.require_tools("prometheus", "promtool", "nft")
        started = time.monotonic()
        with Path([1500, 1400, 1500]) as path:
            black_hole_for(path, path.host_address)
            path.route(path.router(1), "blackhole", f"{SILENT}/128")
            exporter_test.Exporter(path)
            # The README's targets: behind the 1400 link, and behind the hole.
            ok, hole = at(2, 2), path.host_address
            self.assertEqual((ok, hole), ("2001:db8:2::2", "2001:db8:3::2"))
            folder = tempfile.mkdtemp(prefix="pmtu6-prometheus-")
            path.at_close(lambda: shutil.rmtree(folder, ignore_errors=True))
            with open(os.path.join(folder, "prometheus.yml"), "w") as f:
                f.write(GLOBAL + readme_block("scrape_configs:") + SILENT_JOB)
            with open(os.path.join(folder, "rules.yml"), "w") as f:
                f.write(readme_block("groups:"))
            checked = subprocess.run(["promtool", "check", "config",
                                      os.path.join(folder, "prometheus.yml")],
                                     capture_output=True, text=True)
            self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
            log = open(os.path.join(folder, "prometheus.log"), "w")
            server = path.daemon(path.client, "prometheus",
                                 f"--config.file={folder}/prometheus.yml",
                                 f"--storage.tsdb.path={folder}/data",
                                 f"--web.listen-address=[::1]:{PROMETHEUS_PORT}", output=log)
            log.close()

            def api(query):
                url = (f"http://[::1]:{PROMETHEUS_PORT}/api/v1/query?"
                       + urllib.parse.urlencode({"query": query}))
                with netlab.in_namespace(path.client):
                    with urllib.request.urlopen(url, timeout=5) as answer:
                        result = json.load(answer)["data"]["result"]
                return result[0]["value"][1] if result else None

            expected = {f'probe_path_mtu_bytes{{instance="{ok}"}}': "1400",
                        f'probe_path_mtu_black_hole{{instance="{ok}"}}': "0",
                        f'probe_path_mtu_bytes{{job="pmtu6",instance="{hole}"}}': "1400",
                        f'probe_path_mtu_black_hole{{job="pmtu6",instance="{hole}"}}': "1",
                        f'probe_success{{job="pmtu6",instance="{hole}"}}': "1",
                        f'probe_path_mtu_black_hole{{job="pmtu6-https",instance="{hole}"}}': "1",
                        f'probe_success{{instance="{SILENT}"}}': "0",
                        f'up{{instance="{SILENT}"}}': "1",
                        'count(ALERTS{alertname="PathMtuBlackHole"})': "2",
                        'count(ALERTS{alertname="PathMtuNarrow"})': None}
            found = {}
            deadline = time.monotonic() + 60
            while found != expected:
                self.assertIsNone(server.poll(), self.log(folder))
                self.assertLess(time.monotonic(), deadline, f"{found}\n{self.log(folder)}")
                time.sleep(0.5)
                try:
                    found = {query: api(query) for query in expected}
                except OSError:
                    found = {}  # not ready yet
        self.assertLess(time.monotonic() - started, 90)

    @staticmethod
    def log(folder):
        with open(os.path.join(folder, "prometheus.log"), errors="replace") as f:
            return f.read()[-3000:]


if __name__ == "__main__":
    exporter_test.BINARY = netlab.main_binary()
    unittest.main(argv=[sys.argv[0], *netlab.rest_args], verbosity=2)
