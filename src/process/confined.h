// What the process does once it is confined: the system calls that probing
// and the result line make, and, beside them, the numbers under which the
// seccomp filter allows them on each architecture it knows. A call added to
// the one belongs in the other.
//
// Each call is made directly, never through a multiplexer: the C library of
// s390x (and of i386, for some calls) makes socket calls through
// socketcall(2), whose arguments sit behind a pointer where the filter
// cannot check which descriptor they name.
#pragma once

#include <sys/types.h>
#include <sys/socket.h>
#include <poll.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

ssize_t confined_send(int fd, const void* data, std::size_t length);
ssize_t confined_recv(int fd, void* buffer, std::size_t length, int flags);
ssize_t confined_recvfrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* from,
                          socklen_t* from_length);
ssize_t confined_recvmsg(int fd, msghdr* message, int flags);
int confined_getsockopt(int fd, int level, int name, void* value, socklen_t* length);
int confined_setsockopt(int fd, int level, int name, const void* value, socklen_t length);
int confined_poll(pollfd* fds, nfds_t count, int milliseconds);
ssize_t confined_write(int fd, const void* data, std::size_t length);
// The monotonic clock, as steady_clock reads it (the vDSO, else the call).
std::chrono::steady_clock::time_point confined_clock();

#ifdef __linux__
#include <linux/audit.h>

// The calls the filter allows, by name.
enum class allowed_call : std::uint8_t {
    sendto,
    getsockopt,
    setsockopt,
    recvmsg,
    recvfrom,
    poll,
    ppoll,
    ppoll_time64,
    clock_gettime,
    clock_gettime64,
    restart_syscall,
    write,
    brk,
    mmap,
    mmap2,
    munmap,
    mremap,
    rt_sigreturn,
    exit_group,
    exit,
    count
};

// What the filter needs to know of an architecture besides its numbers.
struct architecture {
    const char* name;
    std::uint32_t audit;  // as seccomp reports it
    bool big_endian;      // which half of a 64-bit argument comes first
    bool x32;             // x86_64: refuse the x32 ABI, which shares its audit value
};

inline constexpr std::size_t architecture_count = 8;
inline constexpr std::array<architecture, architecture_count> architectures = {{
    {"x86_64", AUDIT_ARCH_X86_64, false, true},
    {"i386", AUDIT_ARCH_I386, false, false},
    {"aarch64", AUDIT_ARCH_AARCH64, false, false},
    {"arm", AUDIT_ARCH_ARM, false, false},
    {"riscv64", AUDIT_ARCH_RISCV64, false, false},
    {"ppc64le", AUDIT_ARCH_PPC64LE, false, false},
    {"s390x", AUDIT_ARCH_S390X, true, false},
    {"mips64el", AUDIT_ARCH_MIPSEL64, false, false},
}};

inline constexpr long no_call = -1;

// Each call's number, in the columns of `architectures`; no_call where the
// architecture has no such call. From the kernel's unistd headers.
// mmap is left out where it is old_mmap (i386, s390x): its arguments sit
// behind a pointer, so the check of its protection would read a register
// that holds something else. There malloc has brk, and i386 mmap2.
inline constexpr std::array<std::array<long, architecture_count>, std::size_t(allowed_call::count)>
    call_numbers = {{
        // x86_64, i386, aarch64, arm, riscv64, ppc64le, s390x, mips64el
        {44, 369, 206, 290, 206, 335, 369, 5043},                          // sendto
        {55, 365, 209, 295, 209, 340, 365, 5054},                          // getsockopt
        {54, 366, 208, 294, 208, 339, 366, 5053},                          // setsockopt
        {47, 372, 212, 297, 212, 342, 372, 5046},                          // recvmsg
        {45, 371, 207, 292, 207, 337, 371, 5044},                          // recvfrom
        {7, 168, no_call, 168, no_call, 167, 168, 5007},                   // poll
        {271, 309, 73, 336, 73, 281, 302, 5261},                           // ppoll
        {no_call, 414, no_call, 414, no_call, no_call, no_call, no_call},  // ppoll_time64
        {228, 265, 113, 263, 113, 246, 260, 5222},                         // clock_gettime
        {no_call, 403, no_call, 403, no_call, no_call, no_call, no_call},  // clock_gettime64
        {219, 0, 128, 0, 128, 0, 7, 5213},                                 // restart_syscall
        {1, 4, 64, 4, 64, 4, 4, 5001},                                     // write
        {12, 45, 214, 45, 214, 45, 45, 5012},                              // brk
        {9, no_call, 222, no_call, 222, 90, no_call, 5009},                // mmap
        {no_call, 192, no_call, 192, no_call, no_call, no_call, no_call},  // mmap2
        {11, 91, 215, 91, 215, 91, 91, 5011},                              // munmap
        {25, 163, 216, 163, 216, 163, 163, 5024},                          // mremap
        {15, 173, 139, 173, 139, 172, 173, 5211},                          // rt_sigreturn
        {231, 252, 94, 248, 94, 234, 248, 5205},                           // exit_group
        {60, 1, 93, 1, 93, 1, 1, 5058},                                    // exit
    }};

constexpr long number_of(allowed_call c, std::size_t arch)
{
    return call_numbers[static_cast<std::size_t>(c)][arch];
}

// The column of the architecture this build runs on; architecture_count
// where the filter does not know it.
inline constexpr std::size_t native_architecture =
#if defined(__x86_64__) && !defined(__ILP32__)
    0
#elif defined(__i386__)
    1
#elif defined(__aarch64__) && !defined(__ILP32__)
    2
#elif defined(__arm__) && defined(__ARM_EABI__) && defined(__ARMEL__)
    3
#elif defined(__riscv) && __riscv_xlen == 64
    4
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    5
#elif defined(__s390x__)
    6
#elif defined(__mips__) && _MIPS_SIM == _ABI64 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    7
#else
    architecture_count
#endif
    ;
#endif
