"""A link that holds every packet for a while: two TUN devices, one in each
of two namespaces, and this process between them, which hands each packet
from one to the other once `--seconds` have passed. The kernel here has no
netem; a path's round trip, or a host that answers late, is made of this.

Run inside the left namespace; it opens the right one's device by entering
that namespace. It prints "ready" once both devices exist, and stops when its
standard input closes or it is killed; the devices go with it.
"""

import argparse
import ctypes
import fcntl
import heapq
import os
import select
import struct
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN, IFF_NO_PI = 0x0001, 0x1000
CLONE_NEWNET = 0x40000000


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def enter(namespace):
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(f"/run/netns/{namespace}", os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            raise OSError(ctypes.get_errno(), f"setns {namespace}")
    finally:
        os.close(fd)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--left", required=True, help="the device here")
    parser.add_argument("--right", required=True, help="the device in --namespace")
    parser.add_argument("--namespace", required=True)
    parser.add_argument("--seconds", type=float, required=True)
    options = parser.parse_args()
    left = open_tun(options.left)
    enter(options.namespace)
    right = open_tun(options.right)
    print("ready", flush=True)
    other = {left: right, right: left}
    held = []  # (when, order, device, packet): packets leave in the order they came
    order = 0
    while True:
        wait = max(0.0, held[0][0] - time.monotonic()) if held else None
        ready, _, _ = select.select([left, right, sys.stdin], [], [], wait)
        if sys.stdin in ready and not sys.stdin.buffer.read1(1):
            return
        for fd in (left, right):
            if fd in ready:
                try:
                    while True:
                        packet = os.read(fd, 65536)
                        heapq.heappush(held, (time.monotonic() + options.seconds, order,
                                              other[fd], packet))
                        order += 1
                except BlockingIOError:
                    pass
        while held and held[0][0] <= time.monotonic():
            _, _, fd, packet = heapq.heappop(held)
            try:
                os.write(fd, packet)
            except OSError:
                pass  # a device going down, or a packet it will not take


if __name__ == "__main__":
    main()
