// Confinement once setup is done: while the tool reads what anyone on the
// network can send, it can do no more than probe and print its line.
#pragma once

#ifdef __linux__
#include "process/confined.h"

#include <linux/filter.h>

#include <array>
#include <cstddef>
#endif

// True where this build confines the process: Linux (seccomp) on an
// architecture whose calls confined.h numbers, FreeBSD
// (capability mode), OpenBSD (pledge). Elsewhere, or built with
// -DPMTU6_SANDBOX=OFF, confine does nothing.
extern const bool confinement_built;

// From here on the process cannot open a file, create, bind or connect a
// socket, execute a program, fork, or regain a privilege. On Linux the probe
// socket only sends, is asked for its pending error, is told which MTU to
// check a probe against and which hop limit it has, and is read for the
// MTU of a refused probe; the listeners, and the socket the target answers
// on (-1: none), are only read. Every other call fails with EPERM. If the confinement cannot be
// installed: perror("sandbox"), exit 1.
void confine(int probe_socket, int listener, int ipv4_listener, int answer_socket = -1);

// The same for the server test: it only sends on its raw TCP socket (its
// request and reset) and its raw ICMPv6 socket (the Packet Too Big), and
// reads the packets it captures.
void confine_server_test(int raw_tcp, int capture, int icmp6);

#ifdef __linux__
// A seccomp program: the filter for one architecture, built for any of them
// so that each can be judged here.
struct seccomp_program {
    std::array<sock_filter, 255> code{};
    std::size_t length = 0;
};
// The program that confine installs, for the architecture in column `arch`
// of confined.h's table.
seccomp_program confinement_program(std::size_t arch, int probe_socket, int listener,
                                    int ipv4_listener, int answer_socket = -1);
seccomp_program server_confinement_program(std::size_t arch, int raw_tcp, int capture, int icmp6);
#endif
