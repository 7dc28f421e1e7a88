"""check_pmtu6 run by a real Icinga 2: a master and an agent in network
namespaces, each from a temporary directory with its own certificates. The
master holds the configuration, includes the shipped CheckCommand itself,
and has the agent run the checks (command_endpoint); the results are read
from the master's REST API. The machine's own Icinga 2, its service and
/etc/icinga2 are never used.

The agent's namespace is the client of a path 1500-1400-1500 whose first
router reports Packet Too Big for every host but the last, whose own flows
it drops without a word.
"""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "lab"))
import netlab  # noqa: E402
import servers  # noqa: E402
from netlab import PREFIX, Path, link_address as at, needs_namespaces  # noqa: E402

BINARY = SOURCE = None
PASSWORD = "pmtu6-test"
UNRESOLVABLE = "unlisted.pmtu6.example"


def black_hole_for(path, host):
    """Router 1 drops its Packet Too Big about packets to `host` alone: the
    quoted destination lies 32 bytes into the ICMPv6 message."""
    quoted = "0x" + socket.inet_pton(socket.AF_INET6, host).hex()
    path.exec(path.router(1), "nft", "add table inet pmtu6; add chain inet pmtu6 out "
              "{ type filter hook output priority 0; }; add rule inet pmtu6 out "
              f"icmpv6 type packet-too-big @th,256,128 {quoted} drop")


TCP_ONLY = "2001:db8:2::3"  # router 2's, behind a firewall that lets TCP 443 alone through


def tcp_only(path):
    path.exec(path.router(2), "ip", "-6", "addr", "add", f"{TCP_ONLY}/64", "dev",
              path.interfaces[(2, "right")], "nodad")
    to = f"ip6 daddr {TCP_ONLY}"
    path.exec(path.router(2), "nft", "add table inet fw; add chain inet fw in { type filter hook "
              f"input priority 0; {to} tcp dport 443 accept; {to} icmpv6 type "
              f"{{ nd-neighbor-solicit, nd-neighbor-advert }} accept; {to} drop; }}")


# name, target, state, the first line of the output, the performance data,
# the host's own variables; every service warns below 1450 bytes. Router n
# is at(n, 2).
SERVICES = [
    ("ok", at(2, 1), 0, f"PMTU6 OK - 1500 ({at(2, 1)} reached)",
     ["pmtu=1500B;1450:;1280:;1280;1500"]),
    ("warning", at(2, 2), 1, f"PMTU6 WARNING - 1400 ({at(1, 2)} 1400, {at(2, 2)} reached)",
     ["pmtu=1400B;1450:;1280:;1280;1500"]),
    ("black-hole", at(3, 2), 2, "PMTU6 CRITICAL - black hole: packets above 1400 bytes to "
     f"{at(3, 2)} vanish without a Packet Too Big after hop 1 ({at(1, 2)})",
     ["pmtu=1400B;1450:;1280:;1280;1500", "hop=1"]),
    ("unresolvable", UNRESOLVABLE, 3, f"PMTU6 UNKNOWN - Unknown host {UNRESOLVABLE}", []),
    ("tcp-only", TCP_ONLY, 1, f"PMTU6 WARNING - 1400 ({at(1, 2)} 1400, {TCP_ONLY} reached)",
     ["pmtu=1400B;1450:;1280:;1280;1500"], 'vars.pmtu6_probe = "tcp"; vars.pmtu6_port = 443'),
    # The server test, through the command's own variables: router 2 serves
    # 300 bytes on port 8080, behind its link of 1400.
    ("server-test", at(2, 2), 3, f"PMTU6 UNKNOWN - {at(2, 2)} port 8080 sent too little to "
     "test: 300 bytes in packets of 1280 or less, though its MSS is 1340; try -u with a larger "
     "file", [], "vars.pmtu6_server = true; vars.pmtu6_port = 8080"),
]

CONSTANTS = ("ConfigDir=etc", "ZonesDir=etc/zones.d", "DataDir=lib", "LogDir=log",
             "CacheDir=cache", "SpoolDir=spool", "InitRunDir=run")


class Instance:
    """One Icinga 2 node from a folder of its own: its -D set, its PKI calls
    and its daemon, run in namespace `ns` as `user`."""

    def __init__(self, path, ns, name, user):
        self.path, self.ns, self.name, self.user = path, ns, name, user
        self.folder = tempfile.mkdtemp(prefix=f"pmtu6-icinga2-{name}-")
        path.at_close(lambda: shutil.rmtree(self.folder, ignore_errors=True))
        os.chmod(self.folder, 0o755)
        for sub in ("etc/zones.d", "lib/certs", "log/icinga2", "cache", "spool", "run", "include"):
            os.makedirs(os.path.join(self.folder, sub))
        self.defines = [arg for c in CONSTANTS
                        for arg in ("-D", c.replace("=", f"={self.folder}/", 1))]
        self.defines += ["-D", f"NodeName={name}", "-D", f"ZoneName={name}",
                         "-D", f"RunAsUser={user}", "-D", f"RunAsGroup={user}"]
        self.daemon = None

    def file(self, name, text):
        with open(os.path.join(self.folder, name), "w") as f:
            f.write(text)

    def pki(self, *args):
        # As root, whoever runs the daemon: it is chowned before it starts.
        root = [d.replace(f"={self.user}", "=root") if d.startswith("RunAs") else d
                for d in self.defines]
        subprocess.run(["icinga2", "pki", *args, *root], check=True, capture_output=True,
                       timeout=120)

    def key_and_request(self):
        certs = os.path.join(self.folder, "lib", "certs", self.name)
        self.pki("new-cert", "--cn", self.name, "--key", f"{certs}.key", "--csr", f"{certs}.csr")
        return certs

    def start(self):
        if self.user != "root":
            subprocess.run(["chown", "-R", f"{self.user}:{self.user}", self.folder], check=True)
        log = open(os.path.join(self.folder, "log", "startup.log"), "w")
        # ip netns exec and the icinga2 wrapper both exec: this is the daemon.
        self.daemon = self.path.daemon(self.ns, "icinga2", "daemon", *self.defines,
                                       "-I", os.path.join(self.folder, "include"),
                                       "-c", os.path.join(self.folder, "etc", "icinga2.conf"),
                                       output=log)
        log.close()

    def log(self):
        text = ""
        for name in ("startup.log", "icinga2/icinga2.log"):
            try:
                with open(os.path.join(self.folder, "log", name), errors="replace") as f:
                    text += f.read()[-3000:]
            except OSError:
                pass
        return text


def _listening(path, ns, port):
    return f":{port}" in path.exec(ns, "ss", "-Htln", f"sport = :{port}").stdout


def _config(instance, plugins, objects):
    return (f'const PluginDir = "{plugins}"\n'
            'include <itl>\ninclude <pmtu6.conf>\n'
            f'object FileLogger "main" {{ path = "{instance.folder}/log/icinga2/icinga2.log" }}\n'
            f'include "{instance.folder}/etc/zones.conf"\n' + objects)


class Icinga2(unittest.TestCase):
    @needs_namespaces
    def test_master_and_agent(self):
        netlab.require_tools("icinga2", "curl", "nft", "setcap")
        started = time.monotonic()
        with Path([1500, 1400, 1500]) as path:
            black_hole_for(path, at(3, 2))
            tcp_only(path)
            servers.short(path, path.router(2), port=8080)
            netlab.private_names(path, "", "::1")  # nothing resolves on the agent
            master_ns = f"{PREFIX}-{path.tag}-m"
            netlab.ip("netns", "add", master_ns)
            path.at_close(lambda: netlab.ip("netns", "del", master_ns, check=False))
            path.exec(master_ns, "ip", "link", "set", "lo", "up")
            path.add_link(9, path.client, master_ns, 1500)
            path.wait_until_up()
            agent_address, master_address = at(9, 1), at(9, 2)

            master = Instance(path, master_ns, "master", "root")
            agent = Instance(path, path.client, "agent", "nagios")
            master.pki("new-ca")
            for node in (master, agent):
                certs = node.key_and_request()
                master.pki("sign-csr", "--csr", f"{certs}.csr", "--cert", f"{certs}.crt")
                shutil.copy(os.path.join(master.folder, "lib", "ca", "ca.crt"),
                            os.path.join(node.folder, "lib", "certs", "ca.crt"))
            zones = (f'object Endpoint "master" {{ }}\n'
                     f'object Endpoint "agent" {{ host = "{agent_address}" }}\n'
                     'object Zone "master" { endpoints = [ "master" ] }\n'
                     'object Zone "agent" { endpoints = [ "agent" ]; parent = "master" }\n')
            for node in (master, agent):
                node.file("etc/zones.conf", zones)
            # The shipped command, included as users include it: the
            # master's from the tree, the agent's (run as nagios) a copy.
            shutil.copy(os.path.join(SOURCE, "icinga2", "pmtu6.conf"),
                        os.path.join(agent.folder, "include"))
            os.rmdir(os.path.join(master.folder, "include"))
            os.symlink(os.path.join(SOURCE, "icinga2"), os.path.join(master.folder, "include"))

            # Root's, beside the agent's folder: chown would take the capability.
            plugins = tempfile.mkdtemp(prefix="pmtu6-plugins-")
            # Checks run in sessions of their own, which outlive the daemons.
            path.at_close(lambda: (subprocess.run(["pkill", "-KILL", "-f", plugins]),
                                   shutil.rmtree(plugins)))
            os.chmod(plugins, 0o755)
            shutil.copy(BINARY, plugins)
            subprocess.run(["setcap", "cap_net_raw=p", os.path.join(plugins, "check_pmtu6")],
                           check=True)

            agent.file("etc/icinga2.conf", _config(agent, plugins, (
                'object ApiListener "api" { bind_host = "::"; accept_commands = true; '
                'accept_config = false }\n')))
            hosts = "".join(f'object Host "{name}" {{ check_command = "dummy"; '
                            f'enable_active_checks = false; address6 = "{target}"; '
                            f'{"".join(own)} }}\n'
                            for name, target, _, _, _, *own in SERVICES)
            master.file("etc/icinga2.conf", _config(master, plugins, (
                'object CheckerComponent "checker" { }\n'
                'object ApiListener "api" { bind_host = "::" }\n'
                f'object ApiUser "test" {{ password = "{PASSWORD}"; permissions = [ "*" ] }}\n'
                + hosts +
                'apply Service "pmtu6" {\n'
                '  check_command = "pmtu6"\n'
                '  vars.pmtu6_warning = "1450:"\n'
                '  vars.pmtu6_critical = "1280:"\n'
                '  command_endpoint = "agent"\n'
                '  zone = "master"\n'
                '  check_interval = 1s\n'
                '  retry_interval = 1s\n'
                '  assign where host.address6\n'
                '}\n')))

            # A master that met a refused connection retries only every 10 s.
            agent.start()
            deadline = time.monotonic() + 30
            while not _listening(path, path.client, 5665):
                self.assertTrue(time.monotonic() < deadline and agent.daemon.poll() is None,
                                "the agent did not listen\n" + agent.log())
                time.sleep(0.1)
            master.start()
            since = time.time()
            results = self.results(path, master_ns, master, agent, since, deadline=90)
            for name, target, state, first_line, perfdata, *_ in SERVICES:
                with self.subTest(name):
                    result = results[name]
                    self.assertEqual(result["check_source"], "agent")
                    self.assertEqual((result["state"], result["output"].split("\n")[0].strip()),
                                     (state, first_line))
                    self.assertEqual([p for p in result["performance_data"]
                                      if not p.startswith("time=")], perfdata)
        self.assertLess(time.monotonic() - started, 150)

    def results(self, path, master_ns, master, agent, since, deadline):
        """Each service's last check result once every one has one that
        ended after the master started."""
        until = time.monotonic() + deadline
        while True:
            api = path.exec(master_ns, "curl", "-sk", "--max-time", "10", "-u", f"test:{PASSWORD}",
                            "https://[::1]:5665/v1/objects/services?attrs=last_check_result",
                            check=False).stdout
            try:
                found = {service["name"].split("!")[0]: result
                         for service in json.loads(api)["results"]
                         if (result := service["attrs"]["last_check_result"])
                         and result["execution_end"] > since}
            except (ValueError, KeyError, TypeError):
                found = {}
            if len(found) == len(SERVICES):
                return found
            self.assertLess(time.monotonic(), until, f"results so far: {found}\n"
                            f"master:\n{master.log()}\nagent:\n{agent.log()}")
            time.sleep(0.5)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", required=True)
    options, rest = parser.parse_known_args()
    SOURCE = os.path.abspath(options.source)
    sys.argv[1:] = rest
    BINARY = netlab.main_binary()
    unittest.main(argv=[sys.argv[0], *netlab.rest_args], verbosity=2)
