"""The confined tool on a real s390x kernel: Debian's, booted under
qemu-system-s390x from an initramfs that holds busybox and the statically
linked s390x build. qemu-user refuses seccomp for its guest, so only here
does the filter judge the calls an s390x C library makes.

    s390x_test.py --binary S390X_PMTU6 --debs FOLDER

FOLDER holds linux-image-*-s390x and busybox-static .debs of s390x, as
`apt-get download` gives them after `dpkg --add-architecture s390x`.
"""

import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "..", "lab"))
import netlab  # noqa: E402
import vm  # noqa: E402

BINARY = DEBS = None

# name, setup in the guest, host, expected line, most seconds. Busybox's ip
# builds no veth pair; a route with an MTU on the loopback device makes the
# system refuse the first probe and ask the confined tool what it met.
ROWS = [
    ("loopback", "", "::1", "1500 (::1 reached)\n", 1.0),
    ("a route with an MTU", "ip -6 route add 2001:db8::/64 dev lo mtu 1400", "2001:db8::5",
     "1400 (::1 1400, ::1 unreach-noroute)\n", 1.0),
]

_INIT = """#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev
ip link set lo up
{rows}
poweroff -f
"""

_ROW = """{setup}
read start _ </proc/uptime
/pmtu6 {host} >/out 2>/err
status=$?
read end _ </proc/uptime
echo "<<{number}"; cat /out; echo ">>{number} $status $start $end $(cat /err)"
"""


def _guest(folder):
    """The kernel and busybox from the .debs, or a line that says what is
    missing."""
    debs = {kind: sorted(glob.glob(os.path.join(folder, pattern)))
            for kind, pattern in (("kernel", "linux-image-*-s390x_*_s390x.deb"),
                                  ("busybox", "busybox-static_*_s390x.deb"))}
    missing = [kind for kind, found in debs.items() if not found]
    if not shutil.which("qemu-system-s390x"):
        missing.append("qemu-system-s390x (qemu-system-misc)")
    return debs, missing


def _run_guest(rows):
    debs, missing = _guest(DEBS)
    if missing:
        message = f"not found in {DEBS} or installed: " + ", ".join(missing)
        if netlab.must_run_privileged():
            raise AssertionError(message)
        raise unittest.SkipTest(message)
    with tempfile.TemporaryDirectory(prefix="pmtu6-s390x-") as tmp:
        for deb in (debs["kernel"][-1], debs["busybox"][-1]):
            subprocess.run(["dpkg-deb", "-x", deb, tmp], check=True)
        kernel = glob.glob(os.path.join(tmp, "boot", "vmlinuz-*"))[0]
        script = _INIT.format(rows="".join(
            _ROW.format(number=n, setup=setup, host=host)
            for n, (_, setup, host, _, _) in enumerate(rows)))
        entries = [(d, 0o40755, b"") for d in ("bin", "proc", "sys", "dev")]
        for name, path in (("bin/busybox", os.path.join(tmp, "bin", "busybox")),
                           ("pmtu6", BINARY)):
            with open(path, "rb") as f:
                entries.append((name, 0o100755, f.read()))
        entries.append(("init", 0o100755, script.encode()))
        initrd = os.path.join(tmp, "initrd")
        with open(initrd, "wb") as f:
            f.write(vm._cpio(entries))
        # A timeout kills QEMU; the folder goes with the with-block.
        done = subprocess.run(["qemu-system-s390x", "-machine", "s390-ccw-virtio", "-cpu", "max",
                               "-m", "512", "-nographic", "-no-reboot", "-kernel", kernel,
                               "-initrd", initrd, "-append", "console=ttysclp0 quiet panic=-1"],
                              capture_output=True, text=True, timeout=300)
    return done.stdout.replace("\r", "")


class S390x(unittest.TestCase):
    def test_confined_tool_on_an_s390x_kernel(self):
        out = _run_guest(ROWS)
        for number, (name, _, _, expected, most) in enumerate(ROWS):
            with self.subTest(name):
                m = re.search(rf"<<{number}\n(.*?)>>{number} (\d+) ([\d.]+) ([\d.]+) ?([^\n]*)\n", out,
                              re.S)
                self.assertIsNotNone(m, out[-2000:])
                line, status, start, end, err = m.groups()
                self.assertEqual((line, int(status), err), (expected, 0, ""))
                self.assertLess(float(end) - float(start), most)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--debs", required=True)
    options, rest = parser.parse_known_args()
    BINARY, DEBS = os.path.abspath(options.binary), options.debs
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
