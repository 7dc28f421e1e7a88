"""pmtu6_exporter on namespace paths, run as nobody from a copy with
cap_net_raw=p: each thing a path can do as /probe says it, the scrape's
timeout, bad requests, many probes at once, its privileges and its
children's, SIGTERM, and clients that misbehave."""

import concurrent.futures
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import netlab  # noqa: E402
import servers  # noqa: E402
from netlab import Path, link_address as at, needs_namespaces  # noqa: E402

BINARY = None
PORT = 9796


# As a systemd unit gives it: cap_net_raw in the ambient set, effective at
# once, of a file that has none.
AMBIENT = ("--inh-caps=+net_raw", "--ambient-caps=+net_raw")


class Exporter:
    """The exporter in the client's namespace, as nobody, listening on
    [::1]:PORT, from a copy with cap_net_raw=p (or with `ambient`, the
    capability in the ambient set); stopped with the path."""

    def __init__(self, path, *flags, ambient=False, root=False, port=PORT):
        netlab.require_tools("setcap")
        self.path, self.port = path, port
        folder = tempfile.mkdtemp(prefix="pmtu6-exporter-")
        path.at_close(lambda: shutil.rmtree(folder))
        os.chmod(folder, 0o755)
        copy = shutil.copy(BINARY, folder)
        if not ambient and not root:
            subprocess.run(["setcap", "cap_net_raw=p", copy], check=True)
        self.log = tempfile.TemporaryFile()
        path.at_close(self.log.close)
        # AddressSanitizer keeps freed memory aside a while, which memory
        # that stays flat must not count.
        sanitized = any(lib.startswith("libasan") for lib in netlab.needed(BINARY))
        quarantine = ("env", "ASAN_OPTIONS=" + os.environ.get("ASAN_OPTIONS", "") +
                      ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0")
        self.process = path.daemon(path.client, *(quarantine if sanitized else ()),
                                   *(() if root else netlab.AS_NOBODY),
                                   *(AMBIENT if ambient else ()), copy,
                                   f"--web.listen-address=[::1]:{port}", *flags, output=self.log)
        deadline = time.monotonic() + 10
        while f":{port}" not in path.exec(path.client, "ss", "-Htln", f"sport = :{port}").stdout:
            if time.monotonic() > deadline or self.process.poll() is not None:
                raise RuntimeError(f"the exporter did not listen: {self.said()}")
            time.sleep(0.02)

    def said(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace")

    def connect(self):
        with netlab.in_namespace(self.path.client):
            return socket.create_connection(("::1", self.port), timeout=30)

    def get(self, target, headers=(), verb="GET"):
        """Status, body and seconds of one GET."""
        started = time.monotonic()
        with self.connect() as s:
            s.sendall(f"{verb} {target} HTTP/1.1\r\nHost: [::1]:{self.port}\r\n".encode() +
                      b"".join(h.encode() + b"\r\n" for h in headers) +
                      b"Connection: close\r\n\r\n")
            answer = read_all(s)
        head, _, body = answer.partition(b"\r\n\r\n")
        return int(head.split()[1]), body.decode(), time.monotonic() - started

    def status(self):
        with open(f"/proc/{self.process.pid}/status") as f:
            return dict(line.split(":", 1) for line in f)

    def probe_running(self, pool, target, headers=()):
        """A scrape of `target` started in `pool`, and its probe's process
        once it runs."""
        scrape = pool.submit(self.get, f"/probe?target={target}", headers)
        deadline = time.monotonic() + 2
        while not self.children() and time.monotonic() < deadline:
            time.sleep(0.01)
        [child] = self.children()
        return scrape, child

    def children(self):
        try:
            with open(f"/proc/{self.process.pid}/task/{self.process.pid}/children") as f:
                return [int(pid) for pid in f.read().split()]
        except OSError:
            return []


def read_all(s):
    chunks = []
    while chunk := s.recv(65536):
        chunks.append(chunk)
    return b"".join(chunks)


def series(body):
    """A scrape's samples, by name with labels; "#", the comment that says
    what was found."""
    said = body.split("\n", 1)[0]
    return {**({"#": said[2:]} if said.startswith("# ") and not said.startswith("# HELP") else {}),
            **{line.rsplit(" ", 1)[0]: line.rsplit(" ", 1)[1]
               for line in body.splitlines() if line and not line.startswith("#")}}


def silent_router(path, n=1):
    path.exec(path.router(n), "nft", "add table inet t; add chain inet t out { type filter "
              "hook output priority 0; }; add rule inet t out icmpv6 type packet-too-big drop")


def tcp_only(path):
    path.exec(path.host, "nft", "add table inet t; add chain inet t in { type filter hook input "
              "priority 0; policy drop; ct state established,related accept; icmpv6 type "
              "{ nd-neighbor-solicit, nd-neighbor-advert } accept; tcp dport 443 accept; }")


def host_route(kind):
    def setup(path):
        path.route(path.router(1), kind, f"{path.host_address}/128")
    return setup


def stops_answering(after):
    """The first router drops its Packet Too Big, and the host takes `after`
    probes of each kind, then drops every one."""
    def setup(path):
        silent_router(path)
        netlab.stops_answering(path, after)
    return setup


# name, link MTUs, setup, the query after ?target=H ({h}), the series
# expected (those named; "absent" for none; "#" what the comment says), and
# optionally the scrape timeout Prometheus sends (4 s unless given), within
# which the probe is answered with time to spare.
ROWS = [
    ("a path that reports", [1500, 1400], None, "{h}",
     {"probe_success": "1", "probe_path_mtu_bytes": "1400", "probe_path_mtu_black_hole": "0",
      f'probe_path_mtu_too_big_bytes{{reporter="{at(1, 2)}"}}': "1400",
      "probe_path_mtu_black_hole_hop": "absent"}),
    ("a black hole", [1500, 1400, 1500], silent_router, "{h}",
     {"probe_success": "1", "probe_path_mtu_bytes": "1400", "probe_path_mtu_black_hole": "1",
      "probe_path_mtu_black_hole_hop": "1",
      "#": "black hole: packets above 1400 bytes to {h} vanish without a Packet Too Big after "
           f"hop 1 ({at(1, 2)})"}),
    ("a silent host", [1500, 1500], host_route("blackhole"), "{h}",
     {"probe_success": "0", "probe_path_mtu_bytes": "absent", "probe_path_mtu_black_hole": "0",
      "#": "no answer from {h} at any size, 1280 included; try probe=tcp&port=443 or probe=icmp"}),
    ("unreach-admin", [1500, 1500], host_route("prohibit"), "{h}",
     {"probe_success": "0", "probe_path_mtu_bytes": "absent"}),
    ("a name that does not resolve", [1500], None, "unlisted.example",
     {"probe_success": "0", "probe_path_mtu_bytes": "absent"}),
    ("a TCP-only target by TCP", [1500, 1400], tcp_only, "{h}&probe=tcp&port=443",
     {"probe_success": "1", "probe_path_mtu_bytes": "1400"}),
    ("a TCP-only target by Echo", [1500, 1400], tcp_only, "{h}&probe=icmp",
     {"probe_success": "0", "#": f"no answer from {{h}} at any size, 1280 included ({at(1, 2)} "
                                 "1400)"}),
    *[(f"a host that stops answering after {passed} passed, {method}", [1500, 1400, 1500],
       stops_answering(after), f"{{h}}&probe={method}",
       {"probe_success": "0", "probe_path_mtu_black_hole": "0",
        "#": f"{{h}} stopped answering after {passed} passed"})
      for after, passed in ((1, 1280), (2, 1400)) for method in ("udp", "tcp", "icmp")],
    # A round trip of 300 ms: the top lost, 1400 passed, then the scrape's
    # time is up before 1401 is known lost twice.
    ("a black hole cut short by the scrape's time", [(1500, 0.15), 1400, 1500], silent_router,
     "{h}&probe=icmp",
     {"probe_success": "1", "probe_path_mtu_bytes": "1400", "probe_path_mtu_black_hole": "1",
      "#": "black hole: packets above 1400 bytes to {h} vanish without a Packet Too Big; "
           "search cut short: 1500 vanished"}, "1.4"),
]


class Probe(unittest.TestCase):
    @needs_namespaces
    def test_rows(self):
        def row(r):
            name, mtus, setup, query, expected, timeout = (*r, "4")[:6]
            with Path(mtus) as path:
                netlab.private_names(path, "", "::1")
                if setup:
                    setup(path)
                exporter = Exporter(path)
                code, body, seconds = exporter.get(
                    "/probe?target=" + query.format(h=path.host_address),
                    [f"X-Prometheus-Scrape-Timeout-Seconds: {timeout}"])
                found = series(body)
                wrong = {k: found.get(k, "absent") for k, v in expected.items()
                         if found.get(k, "absent") != v.format(h=path.host_address)}
                if code != 200 or wrong or "probe_duration_seconds" not in found:
                    return f"{code} {wrong}\n{body}"
                most = float(timeout) * 0.975
                return f"{seconds:.2f} s, not below {most}" if seconds >= most else None
        netlab.each_row(self, ROWS, row, 4)

    @needs_namespaces
    def test_scrape_timeout_on_a_silent_host(self):
        """The probe ends within the timeout Prometheus sends, less a
        margin; without one, within 10 s. A host silent for a whole reply's
        wait by then is no answer; one silent for less, not yet."""
        with Path([1500, 1500]) as path:
            host_route("blackhole")(path)
            exporter = Exporter(path)
            for header, least, most, said in (("1.5", 1.0, 1.5, "nothing sized towards"),
                                              ("3", 2.4, 3.0, "no answer from"),
                                              (None, 9.0, 10.0, "no answer from")):
                with self.subTest(header):
                    headers = [f"X-Prometheus-Scrape-Timeout-Seconds: {header}"] if header else []
                    code, body, seconds = exporter.get(f"/probe?target={path.host_address}",
                                                       headers)
                    self.assertEqual((code, series(body)["probe_success"]), (200, "0"))
                    self.assertTrue(least <= seconds < most, f"{seconds:.2f} s")
                    self.assertTrue(series(body)["#"].startswith(said), body)
            counted = series(exporter.get("/metrics")[1])
            self.assertEqual([counted[f'pmtu6_exporter_probes_total{{outcome="{outcome}"}}']
                              for outcome in ("timed_out", "no_answer")], ["1", "2"])

    @needs_namespaces
    def test_bad_requests_and_then_a_probe(self):
        with Path([1500, 1400]) as path:
            exporter = Exporter(path)
            host = path.host_address
            for target, code, reason in [
                    ("/probe", 400, "no target: ?target=HOST is required"),
                    (f"/probe?target={host}&probe=sctp", 400,
                     "unknown probe method: sctp (udp, tcp or icmp)"),
                    (f"/probe?target={host}&port=70000", 400,
                     "port out of range: 70000 (1 to 65535)"),
                    (f"/probe?target={host}%zz", 400, "malformed target"),
                    (f"/probe?target={host}&target={host}", 400, "target given twice"),
                    ("/nothing", 404, "not found: try /probe?target=HOST")]:
                with self.subTest(target):
                    self.assertEqual(exporter.get(target)[:2], (code, reason + "\n"))
            code, body, _ = exporter.get(f"/probe?target={host}",
                                         ["X-Prometheus-Scrape-Timeout-Seconds: 2s"])
            self.assertEqual((code, body), (400, "X-Prometheus-Scrape-Timeout-Seconds is not a "
                                                 "number of seconds\n"))
            # HEAD asks about the query alone: no probe runs, none is counted.
            self.assertEqual(exporter.get(f"/probe?target={host}", verb="HEAD")[:2], (200, ""))
            self.assertEqual(exporter.children(), [])
            code, body, _ = exporter.get(f"/probe?target={host}")
            self.assertEqual((code, series(body)["probe_path_mtu_bytes"]), (200, "1400"))
            code, body, _ = exporter.get("/metrics")
            self.assertEqual(series(body)['pmtu6_exporter_probes_total{outcome="reached"}'], "1")
            self.assertEqual(series(body)["pmtu6_exporter_probes_in_flight"], "0")
            self.assertIn('pmtu6_exporter_build_info{version="0.1"} 1', body)
            self.assertIn('href="metrics"', exporter.get("/")[1])

    @needs_namespaces
    def test_many_probes_at_once(self):
        """Forty probes at once, to two addresses of one target that report
        different sizes, by every method: none takes another's answers. A
        fourth probe beyond --probe.max-concurrent=3 is refused."""
        with Path([1500, 1500]) as path:
            sizes = {"2001:db8:2::20": "1400", "2001:db8:2::21": "1300"}
            for address, mtu in sizes.items():
                path.exec(path.host, "ip", "-6", "addr", "add", f"{address}/64", "dev",
                          path.interfaces[(2, "right")], "nodad")
                path.route(path.router(1), f"{address}/128", "via", at(2, 2), "mtu", mtu)
            exporter = Exporter(path)
            asked = [(target, method) for _ in range(7) for target in sizes
                     for method in ("udp", "tcp", "icmp")][:40]
            with concurrent.futures.ThreadPoolExecutor(len(asked)) as pool:
                got = list(pool.map(lambda a: exporter.get(f"/probe?target={a[0]}&probe={a[1]}"),
                                    asked))
            for (target, method), (code, body, _) in zip(asked, got):
                self.assertEqual((code, series(body).get("probe_path_mtu_bytes")),
                                 (200, sizes[target]), f"{target} {method}")
        with Path([1500, 1500]) as path:
            host_route("blackhole")(path)
            exporter = Exporter(path, "--probe.max-concurrent=3")
            timeout = ["X-Prometheus-Scrape-Timeout-Seconds: 4"]
            with concurrent.futures.ThreadPoolExecutor(4) as pool:
                slow = [pool.submit(exporter.get, f"/probe?target={path.host_address}", timeout)
                        for _ in range(3)]
                deadline = time.monotonic() + 3
                while len(exporter.children()) < 3 and time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertEqual(exporter.get(f"/probe?target={path.host_address}")[:2],
                                 (503, "too many probes at once (--probe.max-concurrent)\n"))
                self.assertEqual([f.result()[0] for f in slow], [200] * 3)

    @needs_namespaces
    def test_privileges_and_confinement(self):
        """The listening process never holds an effective capability, nor an
        ambient one a unit gave it; a probe's process holds none at all, as
        nobody, confined."""
        with Path([1500, 1400]) as path:
            exporter = Exporter(path, ambient=True)
            status = exporter.status()
            self.assertEqual([status[k].split() for k in ("CapEff", "CapPrm", "CapAmb")],
                             [["0000000000000000"], ["0000000000002000"], ["0000000000000000"]])
            code, body, _ = exporter.get(f"/probe?target={path.host_address}")
            self.assertEqual((code, series(body)["probe_path_mtu_bytes"]), (200, "1400"))
        with Path([1500, 1500]) as path:
            host_route("blackhole")(path)
            exporter = Exporter(path)
            status = exporter.status()
            self.assertEqual((status["CapEff"].split(), status["CapPrm"].split()),
                             (["0000000000000000"], ["0000000000002000"]))
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                probe, child = exporter.probe_running(pool, path.host_address,
                                                      ["X-Prometheus-Scrape-Timeout-Seconds: 5"])
                # Past its setup: confined, where the build confines.
                seccomp = "2" if netlab.CONFINED else "0"
                deadline = time.monotonic() + 3
                while True:
                    with open(f"/proc/{child}/status") as f:
                        fields = dict(line.split(":", 1) for line in f)
                    if (fields["Seccomp"].split() == [seccomp] and
                            fields["CapPrm"].split() == ["0000000000000000"]) or \
                            time.monotonic() > deadline:
                        break
                    time.sleep(0.01)
                self.assertEqual(exporter.status()["CapEff"].split(), ["0000000000000000"])
                # Standard input on /dev/null, the pipe, standard error (the
                # exporter's log), and the probe's two sockets: nothing of
                # the exporter's own.
                held = sorted(os.readlink(f"/proc/{child}/fd/{fd}")
                              for fd in os.listdir(f"/proc/{child}/fd"))
                probe.result()
            self.assertEqual([name.split(":")[0] if ":" in name else name[:5] for name in held],
                             ["/dev/", "/tmp/", "pipe", "socket", "socket"], held)
            # Seccomp 2: a filter, unless built without confinement.
            self.assertEqual([fields[k].split() for k in ("CapEff", "CapPrm", "Seccomp", "Uid")],
                             [["0000000000000000"], ["0000000000000000"],
                              ["2" if netlab.CONFINED else "0"], ["65534"] * 4])
            if not any(lib.startswith("libasan") for lib in netlab.needed(BINARY)):
                self.assertEqual([lib.split(".so")[0] for lib in netlab.needed(BINARY)],
                                 ["libmicrohttpd", "libc"])

    @needs_namespaces
    def test_server_probes(self):
        """probe=server, as nobody: a server that acts on a Packet Too Big,
        and one whose firewall drops it, judged when the scrape's time is up."""
        for drops, expected in (
                (False, {"probe_success": "1", "probe_server_ptb_honoured": "1",
                         "probe_server_packet_bytes": "1500"}),
                (True, {"probe_success": "0", "probe_server_ptb_honoured": "0",
                        "probe_server_packet_bytes": "1500"})):
            with self.subTest(drops=drops), Path([1500, 1500]) as path:
                servers.http(path)
                if drops:
                    path.exec(path.host, "nft", "add table inet fw; add chain inet fw in { type "
                              "filter hook input priority 0; icmpv6 type packet-too-big drop; }")
                exporter = Exporter(path)
                code, body, seconds = exporter.get(
                    f"/probe?target={path.host_address}&probe=server&port=80&path=/big",
                    ["X-Prometheus-Scrape-Timeout-Seconds: 3"])
                found = series(body)
                self.assertEqual((code, {k: found.get(k, "absent") for k in expected}),
                                 (200, expected), body)
                self.assertLess(seconds, 3)
                self.assertEqual("probe_server_ptb_delay_seconds" in found, not drops)

    @needs_namespaces
    def test_started_as_root(self):
        """Root binds a port only root may, then runs as nobody with
        cap_net_raw permitted alone, and probes as before; a user that does
        not exist ends it."""
        with Path([1500, 1400]) as path:
            exporter = Exporter(path, root=True, port=80)
            status = exporter.status()
            self.assertEqual([status[k].split() for k in ("Uid", "Gid", "Groups", "CapEff",
                                                          "CapPrm", "CapAmb", "NoNewPrivs")],
                             [["65534"] * 4, ["65534"] * 4, [], ["0000000000000000"],
                              ["0000000000002000"], ["0000000000000000"], ["1"]])
            code, body, _ = exporter.get(f"/probe?target={path.host_address}")
            self.assertEqual((code, series(body)["probe_path_mtu_bytes"]), (200, "1400"))
            run = path.exec(path.client, BINARY, "--web.listen-address=[::1]:81",
                            "--user=pmtu6-nobody-such", check=False)
            self.assertEqual((run.returncode, run.stderr.splitlines()[-1]),
                             (1, "pmtu6_exporter: running as pmtu6-nobody-such: no such user"))

    @needs_namespaces
    def test_a_probe_that_crashes_costs_its_scrape(self):
        with Path([1500, 1400]) as path:
            host_route("blackhole")(path)
            exporter = Exporter(path)
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                probe, child = exporter.probe_running(pool, path.host_address)
                os.kill(child, signal.SIGSEGV)
                code, body, seconds = probe.result()
            self.assertEqual((code, series(body)["probe_success"]), (200, "0"))
            # A sanitizer catches the fault, and aborts.
            self.assertRegex(body, r"^# failed: the probe's process died of signal (11|6)\n")
            self.assertLess(seconds, 5)
            path.exec(path.router(1), "ip", "-6", "route", "del", f"{path.host_address}/128")
            code, body, _ = exporter.get(f"/probe?target={path.host_address}")
            self.assertEqual((code, series(body)["probe_path_mtu_bytes"]), (200, "1400"))
            self.assertIn('pmtu6_exporter_probes_total{outcome="failed"} 1',
                          exporter.get("/metrics")[1])

    @needs_namespaces
    def test_sigterm_ends_it_cleanly(self):
        """SIGTERM ends it with its probes; SIGHUP, a reload, changes
        nothing, for it reads no configuration."""
        with Path([1500, 1500]) as path:
            host_route("blackhole")(path)
            exporter = Exporter(path)
            os.kill(exporter.process.pid, signal.SIGHUP)
            self.assertEqual(exporter.get("/metrics")[0], 200)
            with concurrent.futures.ThreadPoolExecutor(1) as pool:
                probe, child = exporter.probe_running(pool, path.host_address)
                os.kill(exporter.process.pid, signal.SIGTERM)
                self.assertEqual(exporter.process.wait(timeout=5), 0)
                self.assertEqual(probe.result()[0], 200)
            self.assertFalse(os.path.exists(f"/proc/{child}"))

    @needs_namespaces
    def test_clients_that_misbehave(self):
        """Half-sent and malformed requests held open, an oversized request
        line and a client that never reads hold up nobody: a probe beside
        them is right, at once."""
        with Path([1500, 1400]) as path:
            exporter = Exporter(path)
            held = []
            for opening in (b"GET /probe?target=", b"BLAH\r\n\r\n", b"GET / HTTP/1.1\r\nHost: x"):
                s = exporter.connect()
                s.sendall(opening)
                held.append(s)
            stalled = exporter.connect()
            stalled.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            stalled.sendall(b"".join(b"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"
                                     for _ in range(2000)))
            held.append(stalled)
            code, _, _ = exporter.get("/probe?target=" + "a" * 40000)
            self.assertIn(code, (414, 431))
            code, body, seconds = exporter.get(f"/probe?target={path.host_address}")
            self.assertEqual((code, series(body)["probe_path_mtu_bytes"]), (200, "1400"))
            self.assertLess(seconds, 1)
            for s in held:
                s.close()

    @needs_namespaces
    def test_memory_stays_flat(self):
        with Path([1500, 1400]) as path:
            exporter = Exporter(path)
            target = f"/probe?target={path.host_address}"

            def probes(count):
                with concurrent.futures.ThreadPoolExecutor(8) as pool:
                    for code, _, _ in pool.map(lambda _: exporter.get(target), range(count)):
                        self.assertEqual(code, 200)
                return int(exporter.status()["VmRSS"].split()[0])

            settled = probes(100)
            after = probes(400)
            self.assertLess(after - settled, 256, f"{settled} kB, then {after} kB")


if __name__ == "__main__":
    BINARY = netlab.main_binary()
    unittest.main(argv=[sys.argv[0], *netlab.rest_args], verbosity=2)
