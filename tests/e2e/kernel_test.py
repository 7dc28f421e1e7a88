"""pmtu6 on paths that only Debian's full kernel builds: real VRFs, GRE,
GENEVE and IPsec. The table runs in one VM (vm.py) booted for all of it;
--inside runs it where the VM is.

Every expected line follows from the topology and the encapsulation's size:
on a 1400 underlay, GRE over IPv4 carries 1376 (20 + 4 bytes), sit 1380
(20), VXLAN and GENEVE over IPv4 1350 (50), ip6gre 1348
(40 + 4 + 8 of encapsulation limit), ip6ip6 in FOU 1344 (40 + 8 of
encapsulation limit + 8) and in GUE 1340 (4 more), GENEVE over IPv6 1330
(70), ESP tunnel
mode with AES-GCM 1326 (40 + 8 + 8 of IV, 16 of ICV, trailer padded to 4).
ESP transport mode on a 1500 link carries 1466 with AES-GCM and 1446 with
AES-CBC and SHA-256 (IV 16, padded to 16), and 1366 or 1350 on a 1400 link.
"""

import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab"))
import netlab  # noqa: E402
import vm  # noqa: E402
from netlab import INNER, Path, link_address as at, needs_namespaces, run_tool  # noqa: E402

BINARY = PLUGIN = None
GCM = ("aead", "rfc4106(gcm(aes))", "0x" + "11" * 20, "128")
CBC = ("enc", "cbc(aes)", "0x" + "22" * 16, "auth-trunc", "hmac(sha256)", "0x" + "33" * 32, "128")


def vrf(route_mtu=None):
    """The client's first link, whose path is 1500 then 1400, is enslaved to
    a VRF and the tool runs in it; the main table reaches the host by a direct
    link of 1280."""
    def setup(path):
        path.add_link(9, path.client, path.host, 1280)
        path.wait_until_up()
        path.route(path.client, f"{path.host_address}/128", "via", at(9, 2))
        path.exec(path.client, "ip", "link", "add", "vrf0", "type", "vrf", "table", "10")
        path.exec(path.client, "ip", "link", "set", "vrf0", "up")
        dev = path.interfaces[(1, "left")]
        path.exec(path.client, "ip", "link", "set", dev, "master", "vrf0")
        # Enslaving takes the device down, and its global address with it.
        path.exec(path.client, "ip", "-6", "addr", "add", f"{at(1, 1)}/64", "dev", dev, "nodad")
        path.route(path.client, "2001:db8:2::/64", "via", at(1, 2), "table", "10",
                   *(("mtu", route_mtu) if route_mtu else ()))
        return ("ip", "vrf", "exec", "vrf0"), path.host_address
    return setup


def tunnel(kind, a, ipv4=None):
    def setup(path):
        netlab.tunnel(path, kind, a, ipv4=kind in ("gre", "sit") if ipv4 is None else ipv4)
        return (), INNER[1] if a == len(path.nodes) - 3 else path.host_address
    return setup


def udp_tunnel(encapsulation):
    """ip6ip6 in FOU or GUE over IPv6 between the client (A) and node 2 (B):
    the tunnel's encapsulation limit option comes before its UDP header."""
    def setup(path):
        receive = ("gue",) if encapsulation == "gue" else ("ipproto", "41")
        for ns in (path.client, path.nodes[2]):
            path.exec(ns, "modprobe", "-q", "-a", "fou", "fou6", "ip6_tunnel", check=False)
            path.exec(ns, "ip", "fou", "add", "port", "5555", *receive, "-6")
        netlab.tunnel(path, "ip6tnl-" + encapsulation, 0)
        return (), INNER[1]
    return setup


def states(path, nodes, ends, mode, algorithm, extra=()):
    """ESP states both ways between the addresses `ends`, on `nodes`."""
    for ns in nodes:
        for (src, dst), spi in ((ends, "0x100"), (ends[::-1], "0x200")):
            path.exec(ns, "ip", "xfrm", "state", "add", "src", src, "dst", dst, "proto", "esp",
                      "spi", spi, "reqid", "1", "mode", mode, *algorithm, *extra)


def policy(path, ns, direction, src, dst, tmpl, mode, extra=()):
    path.exec(ns, "ip", "xfrm", "policy", "add", "src", src, "dst", dst, *extra,
              "dir", direction, "tmpl", "src", tmpl[0], "dst", tmpl[1], "proto", "esp",
              "reqid", "1", "mode", mode)


def esp_tunnel(path):
    """Policies between gateways A and B (the ends of the 9000 and the 1400
    link) carry the client's link to the host's link in ESP tunnel mode."""
    a = path.mtus.index(9000)
    ends = (at(a + 1, 1), at(a + 2, 2))
    ga, gb = path.nodes[a], path.nodes[a + 2]
    left, right = "2001:db8:1::/64", path.host_address.rsplit("::", 1)[0] + "::/64"
    states(path, (ga, gb), ends, "tunnel", GCM)
    for direction in ("in", "fwd"):
        policy(path, ga, direction, right, left, ends[::-1], "tunnel")
        policy(path, gb, direction, left, right, ends, "tunnel")
    policy(path, ga, "out", left, right, ends, "tunnel")
    policy(path, gb, "out", right, left, ends[::-1], "tunnel")
    return (), path.host_address


def xfrm_interface(path):
    """The client (A) reaches the host's link through an xfrm interface whose
    states and policies carry its own address A' to gateway B."""
    ends = (at(1, 1), at(2, 2))
    ga, gb = path.client, path.nodes[2]
    right = path.host_address.rsplit("::", 1)[0] + "::/64"
    path.exec(ga, "ip", "link", "add", "xfrm1", "type", "xfrm", "dev",
              path.interfaces[(1, "left")], "if_id", "7")
    path.exec(ga, "ip", "link", "set", "xfrm1", "mtu", "1500", "up")
    path.exec(ga, "ip", "-6", "addr", "add", f"{INNER[0]}/128", "dev", "xfrm1", "nodad")
    path.route(ga, right, "dev", "xfrm1")
    states(path, (ga,), ends, "tunnel", GCM, ("if_id", "7"))
    states(path, (gb,), ends, "tunnel", GCM)
    policy(path, ga, "out", "::/0", "::/0", ends, "tunnel", ("if_id", "7"))
    policy(path, ga, "in", "::/0", "::/0", ends[::-1], "tunnel", ("if_id", "7"))
    for direction in ("in", "fwd"):
        policy(path, gb, direction, f"{INNER[0]}/128", right, ends, "tunnel")
    policy(path, gb, "out", right, f"{INNER[0]}/128", ends[::-1], "tunnel")
    path.route(gb, f"{INNER[0]}/128", "via", at(2, 1))
    path.route(path.host, f"{INNER[0]}/128", "via", at(3, 1))
    return (), path.host_address


def esp_transport(algorithm, *selector):
    """ESP transport mode between the client and the host only."""
    def setup(path):
        c, h = path.client_address, path.host_address
        states(path, (path.client, path.host), (c, h), "transport", algorithm)
        for ns, out, back in ((path.client, (c, h), (h, c)), (path.host, (h, c), (c, h))):
            policy(path, ns, "out", *out, out, "transport", selector)
            policy(path, ns, "in", *back, back, "transport", selector)
        return (), h
    return setup


def l2tp(encapsulation):
    """An L2TPv3 Ethernet pseudowire between the client (A) and node 2 (B),
    over the 9000 and the 1400 link, at its default MTU (1500 over a 9000
    link)."""
    def setup(path):
        ends = ((path.client, at(1, 1)), (path.nodes[2], at(2, 2)))
        for (ns, local), (_, remote), inner in zip(ends, reversed(ends), INNER):
            path.exec(ns, "modprobe", "-q", "l2tp_eth", "l2tp_ip6", check=False)
            ports = ("udp_sport", "5000", "udp_dport", "5000") if encapsulation == "udp" else ()
            path.exec(ns, "ip", "l2tp", "add", "tunnel", "tunnel_id", "1", "peer_tunnel_id", "1",
                      "encap", encapsulation, "local", local, "remote", remote, *ports)
            path.exec(ns, "ip", "l2tp", "add", "session", "name", "pw0", "tunnel_id", "1",
                      "session_id", "1", "peer_session_id", "1")
            path.exec(ns, "ip", "link", "set", "pw0", "up")
            path.exec(ns, "ip", "-6", "addr", "add", f"{inner}/64", "dev", "pw0", "nodad")
        return (), INNER[1]
    return setup


def srv6(mode):
    """The client's route to the host puts a segment routing header on its
    probes, inline or in an outer header, through node 2 (S) as a segment."""
    def setup(path):
        for (link, side), dev in path.interfaces.items():
            ns = path.links[link][0 if side == "left" else 1]
            if ns in path.nodes[2:]:
                path.sysctl(ns, "net.ipv6.conf.all.seg6_enabled=1",
                            f"net.ipv6.conf.{dev}.seg6_enabled=1")
        path.route(path.client, f"{path.host_address}/128", "encap", "seg6", "mode", mode, "segs",
                   at(2, 2), "via", at(1, 2))
        return (), path.host_address
    return setup


def _stop_daemon(pid):
    """A daemon that detached from us: asked to stop, then killed."""
    try:
        os.kill(pid, signal.SIGTERM)
        deadline = time.monotonic() + 5
        while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def open_vswitch(path, ns):
    """ovsdb-server and ovs-vswitchd in namespace `ns`, from a folder of
    their own, on unix sockets only; stopped by pid and removed with the
    path. Returns a function that runs ovs-vsctl or ovs-ofctl on them."""
    netlab.require_tools("ovsdb-server", "ovs-vswitchd", "ovsdb-tool", "ovs-vsctl", "ovs-ofctl")
    path.exec(ns, "modprobe", "-q", "-a", "openvswitch", "vxlan", "geneve", check=False)
    folder = tempfile.mkdtemp(prefix="pmtu6-ovs-")
    path.at_close(lambda: shutil.rmtree(folder, ignore_errors=True))
    env = {**os.environ, **{f"OVS_{d}DIR": folder for d in ("RUN", "DB", "LOG", "SYSCONF")}}
    db = f"unix:{folder}/db.sock"
    subprocess.run(["ovsdb-tool", "create", f"{folder}/conf.db",
                    "/usr/share/openvswitch/vswitch.ovsschema"], check=True, capture_output=True)

    def control(tool, *args):
        return path.exec(ns, tool, *((f"--db={db}",) if tool == "ovs-vsctl" else ()), *args,
                         env=env)

    for daemon, args in (("ovsdb-server", (f"{folder}/conf.db", f"--remote=p{db}")),
                         ("ovs-vswitchd", (db,))):
        path.exec(ns, daemon, *args, f"--unixctl={folder}/{daemon}.ctl", "--detach",
                  f"--pidfile={folder}/{daemon}.pid", f"--log-file={folder}/{daemon}.log",
                  env=env)
        with open(f"{folder}/{daemon}.pid") as f:
            pid = int(f.read())
        path.at_close(lambda pid=pid: _stop_daemon(pid))
        if daemon == "ovsdb-server":
            control("ovs-vsctl", "--no-wait", "init")
    return control


def ovs_tunnel(kind, a=0):
    """Node a (A) holds an Open vSwitch bridge br0, whose internal port
    carries A', with a tunnel port of `kind` (vxlan, geneve, or vxlan-flow,
    whose remote a flow sets) to node a + 2 (B); B's own device of that kind
    carries B'. With a == 1 the client is a namespace attached to the bridge
    by its link, with an address of the inner link."""
    def setup(path):
        device, flow, _ = kind.partition("-flow")
        na, nb = path.nodes[a], path.nodes[a + 2]
        local, remote = at(a + 1, 1), at(a + 2, 2)
        control = open_vswitch(path, na)
        control("ovs-vsctl", "add-br", "br0", "--", "add-port", "br0", "t0", "--", "set",
                "interface", "t0", f"type={device}", "options:key=42", "options:csum=true",
                f"options:remote_ip={'flow' if flow else remote}")
        if flow:
            control("ovs-ofctl", "add-flow", "br0",
                    f"in_port=LOCAL,actions=set_field:{remote}->tun_ipv6_dst,output:t0")
            control("ovs-ofctl", "add-flow", "br0", "in_port=t0,actions=LOCAL")
        path.exec(na, "ip", "link", "set", "br0", "up")
        path.exec(na, "ip", "-6", "addr", "add", f"{INNER[0]}/64", "dev", "br0", "nodad")
        extra = ("dstport", "4789") if device == "vxlan" else ()
        path.exec(nb, "ip", "link", "add", "tun0", "type", device, "id", "42", "remote", local,
                  *extra)
        path.exec(nb, "ip", "link", "set", "tun0", "mtu", "1500", "up")
        path.exec(nb, "ip", "-6", "addr", "add", f"{INNER[1]}/64", "dev", "tun0", "nodad")
        if a == 1:
            port = path.interfaces[(1, "right")]
            path.exec(na, "ip", "addr", "flush", "dev", port)
            control("ovs-vsctl", "add-port", "br0", port)
            path.exec(path.client, "ip", "-6", "addr", "add", "2001:db8:f0::3/64", "dev",
                      path.interfaces[(1, "left")], "nodad")
        return (), INNER[1]
    return setup


def lines(first, rerun=None):
    return first, rerun or first


def by_plugin(setup, *args):
    """The row's target checked by check_pmtu6 with `args`; its status line
    up to the performance data is the row's line."""
    def plugin_setup(path):
        prefix, target = setup(path)
        return prefix, target, args
    return plugin_setup


# name, link MTUs, setup (returns a prefix for the tool and its target),
# expected lines of the first run and of the rerun ({h} the host, {c} the
# client), most seconds each may take. A first run through a tunnel loses a
# probe while the kernel learns the underlay.
TABLE = [
    ("real VRF", [1500, 1400], vrf(),
     lines(f"1400 ({at(1, 2)} 1400, {{h}} reached)\n"), (1.5, 1.5)),
    ("real VRF whose route has an mtu", [1500, 1400], vrf("1300"),
     lines("1300 ({c} 1300, {h} reached)\n"), (1.5, 1.5)),
    ("routed through GRE over IPv4", [1500, 9000, 1400, 1500], tunnel("gre", 1),
     lines(f"1376 ({at(1, 2)} 1376, {{h}} reached)\n"), (3.5, 1.5)),
    # The underlay's ICMP about this host's own encapsulation reaches the
    # tool: at once on the first run too.
    ("on a GRE endpoint", [9000, 1400], tunnel("gre", 0),
     lines(f"1376 ({INNER[0]} 1376, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("on a sit endpoint", [9000, 1400], tunnel("sit", 0),
     lines(f"1380 ({INNER[0]} 1380, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("on a VXLAN endpoint over IPv4", [9000, 1400], tunnel("vxlan", 0, ipv4=True),
     lines(f"1350 ({INNER[0]} 1350, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("on a GENEVE endpoint over IPv4", [9000, 1400], tunnel("geneve", 0, ipv4=True),
     lines(f"1350 ({INNER[0]} 1350, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("routed through ip6gre", [1500, 9000, 1400, 1500], tunnel("ip6gre", 1),
     lines(f"1348 ({at(1, 2)} 1348, {{h}} reached)\n"), (3.5, 1.5)),
    # The underlay's report about this host's own encapsulation reaches the
    # tool: at once on the first run too.
    ("on an ip6gre endpoint", [9000, 1400], tunnel("ip6gre", 0),
     lines(f"1348 ({INNER[0]} 1348, {INNER[1]} reached)\n"), (1.0, 1.0)),
    # TCP probes, whose copy the underlay's report quotes behind the tunnel's
    # headers as it quotes a UDP probe.
    ("TCP probes on an ip6gre endpoint", [9000, 1400], by_plugin(tunnel("ip6gre", 0), "-P", "tcp"),
     lines(f"PMTU6 OK - 1348 ({INNER[0]} 1348, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("on a GENEVE endpoint", [9000, 1400], tunnel("geneve", 0),
     lines(f"1330 ({INNER[0]} 1330, {INNER[1]} reached)\n"), (1.0, 1.0)),
    # A bridge of this host's with a GENEVE port: its own limit on every run,
    # whether the underlay or the bridge itself (in the target's name) told.
    ("on a GENEVE port of this host's bridge", [9000, 1400], tunnel("geneve-bridge", 0),
     lines(f"1330 ({INNER[0]} 1330, {INNER[1]} reached)\n"), (1.0, 1.0)),
    # The same with an Open vSwitch bridge of this host's: its tunnel ports
    # name the datapath as their master, its own device none.
    ("on a VXLAN port of this host's Open vSwitch bridge", [9000, 1400], ovs_tunnel("vxlan"),
     lines(f"1330 ({INNER[0]} 1330, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("on a GENEVE port of this host's Open vSwitch bridge", [9000, 1400], ovs_tunnel("geneve"),
     lines(f"1330 ({INNER[0]} 1330, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("on a VXLAN port whose remote a flow sets", [9000, 1400], ovs_tunnel("vxlan-flow"),
     lines(f"1330 ({INNER[0]} 1330, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("behind an Open vSwitch bridge with a VXLAN port", [1500, 9000, 1400],
     ovs_tunnel("vxlan", 1), lines(f"1330 ({INNER[1]} 1330, {INNER[1]} reached)\n"), (4.6, 1.5)),
    ("on an ip6ip6 in FOU endpoint", [9000, 1400], udp_tunnel("fou"),
     lines(f"1344 ({INNER[0]} 1344, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("on an ip6ip6 in GUE endpoint", [9000, 1400], udp_tunnel("gue"),
     lines(f"1340 ({INNER[0]} 1340, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("on an L2TPv3 endpoint over UDP", [9000, 1400], l2tp("udp"),
     lines(f"1326 ({INNER[0]} 1326, {INNER[1]} reached)\n"), (1.0, 1.0)),
    ("on an L2TPv3 endpoint over IP", [9000, 1400], l2tp("ip"),
     lines(f"1338 ({INNER[0]} 1338, {INNER[1]} reached)\n"), (1.0, 1.0)),
    # A routing header of two segments (40 bytes) inline, or an outer header
    # and one of a segment (64 bytes).
    ("SRv6 inline, the narrow link before the segment", [1500, 1400, 1500], srv6("inline"),
     lines("1360 ({c} 1460, {c} 1360, {h} reached)\n"), (1.0, 1.0)),
    # The segment's error names the host as the destination: the system
    # learns the limit for it, and a rerun's refusal names that at once.
    ("SRv6 inline, the narrow link after the segment", [1500, 1500, 1400], srv6("inline"),
     lines("1360 ({c} 1460, {c} 1360, {h} reached)\n", "1360 ({c} 1360, {h} reached)\n"),
     (1.0, 1.0)),
    ("SRv6 encapsulation, the narrow link before the segment", [1500, 1400, 1500],
     srv6("encap"), lines("1336 ({c} 1436, {c} 1336, {h} reached)\n"), (1.0, 1.0)),
    ("routed through ESP tunnel mode", [1500, 9000, 1400, 1500], esp_tunnel,
     lines(f"1326 ({at(1, 2)} 1326, {{h}} reached)\n"), (3.5, 1.5)),
    ("on an ESP tunnel gateway", [9000, 1400, 1500], esp_tunnel,
     lines("1326 ({c} 1326, {h} reached)\n"), (4.6, 1.5)),
    ("on an xfrm interface", [9000, 1400, 1500], xfrm_interface,
     lines(f"1326 ({INNER[0]} 1326, {{h}} reached)\n"), (3.5, 1.5)),
    # This host's own ESP: what it applies, then what it learns.
    ("ESP transport mode, AES-GCM", [1500, 1400], esp_transport(GCM),
     lines("1366 ({c} 1466, {c} 1366, {h} reached)\n", "1366 ({c} 1366, {h} reached)\n"),
     (4.6, 1.5)),
    ("ESP transport mode, AES-CBC", [1500, 1400], esp_transport(CBC),
     lines("1350 ({c} 1446, {c} 1350, {h} reached)\n", "1350 ({c} 1350, {h} reached)\n"),
     (4.6, 1.5)),
    ("ESP transport mode for UDP only", [1500, 1400], esp_transport(GCM, "proto", "udp"),
     lines("1366 ({c} 1466, {c} 1366, {h} reached)\n", "1366 ({c} 1366, {h} reached)\n"),
     (4.6, 1.5)),
]


# Rows that may not run at once: `ip vrf exec` names its cgroup after the
# VRF alone.
TOGETHER = {"real VRF": "vrf", "real VRF whose route has an mtu": "vrf"}
WORKERS = int(os.environ.get("PMTU6_ROWS_AT_ONCE", "3"))


def run_row(row):
    """One row, its own network: its first run and its rerun. Each may take
    its row's seconds, and as long again as two runs without a wait take
    here and now (a run of ::1 in the same namespace), so that a busy
    machine is no failure, while a wait of two seconds still is one.
    Returns what failed, or None, and how long each run took."""
    name, mtus, setup, expected, seconds = row
    took = []
    with Path(mtus) as path:
        prefix, target, *plugin_args = setup(path)
        pace = run_tool(path, BINARY, "::1").seconds
        took.append(f"::1 {pace:.2f}")
        for run_number, line, most in zip(("first", "rerun"), expected, seconds):
            if plugin_args:
                run = run_tool(path, PLUGIN, "-H", target, *plugin_args[0], prefix=prefix)
                run = run._replace(out=run.out.split(" | ")[0] + "\n")
            else:
                run = run_tool(path, BINARY, target, prefix=prefix)
            took.append(f"{run_number} {run.seconds:.2f}")
            line = line.format(h=path.host_address, c=path.client_address)
            if run[:3] != (line, "", 0):
                return f"{run_number}: {run[:3]!r}, not {(line, '', 0)!r}", took
            if run.seconds >= most + 2 * pace:
                return (f"{run_number}: {run.seconds:.2f} s, not below {most} + 2 x {pace:.2f} s",
                        took)
    return None, took


class Inside(unittest.TestCase):
    """Runs where the full kernel is, several rows at once: a row mostly
    waits, for its commands or for the tool."""

    @needs_namespaces
    def test_table(self):
        groups = {}
        for row in TABLE:
            groups.setdefault(TOGETHER.get(row[0], row[0]), []).append(row)

        def run_group(rows):
            done = []
            for row in rows:
                started = time.monotonic()
                try:
                    failed, took = run_row(row)
                except Exception as e:  # noqa: BLE001: a row's setup failing is its failure
                    failed, took = f"{type(e).__name__}: {e}", []
                done.append((row[0], failed))
                # One line a row, as it ends: the runner outside sees progress.
                print(f"{row[0]}: {time.monotonic() - started:.1f} s ({', '.join(took)} s)"
                      f"{' FAILED' if failed else ''}", file=sys.stderr, flush=True)
            return done

        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = [r for group in pool.map(run_group, groups.values()) for r in group]
        for name, failed in results:
            with self.subTest(name):
                self.assertIsNone(failed)


def full_kernel():
    """Skips without QEMU, busybox or the full kernel, saying which; under
    CI=true that fails."""
    _, missing = vm.kernel()
    if missing and netlab.must_run_privileged():
        raise AssertionError(missing)
    if missing:
        raise unittest.SkipTest(missing)


class FullKernel(unittest.TestCase):
    @needs_namespaces
    def test_table_in_a_vm(self):
        full_kernel()
        # Bound by its own pace: every row says when it ends, and no row,
        # on however busy a machine, takes two minutes. The whole is
        # CTest's to bound.
        out, err, status = vm.run([sys.executable, os.path.abspath(__file__), "--binary", BINARY,
                                   "--plugin", PLUGIN, "--inside", *netlab.rest_args],
                                  timeout=None, quiet=120)
        sys.stderr.write(out + err)
        self.assertEqual(status, 0, "the table failed in the VM")

    @needs_namespaces
    def test_interrupted_run_leaves_nothing(self):
        full_kernel()
        for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            with self.subTest(signal.Signals(stop).name):
                runner = subprocess.Popen([sys.executable, vm.__file__, "sleep", "300"],
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                folder = os.path.join(tempfile.gettempdir(), f"{vm.PREFIX}{runner.pid}-")
                qemu = None
                deadline = time.monotonic() + 120
                while qemu is None or not any(os.path.exists(os.path.join(f, "started"))
                                              for f in _folders(folder)):
                    self.assertLess(time.monotonic(), deadline, "the VM did not come up")
                    time.sleep(0.1)
                    qemu = qemu or _child(runner.pid, "qemu-system-x86_64")
                runner.send_signal(stop)
                runner.wait(timeout=30)
                deadline = time.monotonic() + 10
                while (os.path.exists(f"/proc/{qemu}") or _folders(folder)) and \
                        time.monotonic() < deadline:
                    time.sleep(0.1)
                self.assertFalse(os.path.exists(f"/proc/{qemu}"), "QEMU is still running")
                self.assertEqual(_folders(folder), [])


def _folders(prefix):
    parent = os.path.dirname(prefix)
    return [os.path.join(parent, f) for f in os.listdir(parent)
            if f.startswith(os.path.basename(prefix))]


def _child(pid, name):
    """The pid of a child of `pid` that runs `name`, or None."""
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            children = f.read().split()
    except OSError:
        return None
    for child in children:
        try:
            with open(f"/proc/{child}/comm") as f:
                if f.read().strip() == name[:15]:
                    return int(child)
        except OSError:
            pass
    return None


if __name__ == "__main__":
    plugin_at = sys.argv.index("--plugin")
    PLUGIN = os.path.abspath(sys.argv.pop(plugin_at + 1))
    sys.argv.pop(plugin_at)
    BINARY = netlab.main_binary()
    inside = "--inside" in netlab.rest_args
    if inside:
        netlab.rest_args.remove("--inside")
    suite = "Inside" if inside else "FullKernel"
    unittest.main(argv=[sys.argv[0], *netlab.rest_args], defaultTest=suite, verbosity=2)
