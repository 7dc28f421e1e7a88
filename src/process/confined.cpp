/*
 * Wraps the system calls that probing makes so that each maps to one known call: on Linux the
 * socket calls go through syscall() by number, and elsewhere through the C library. send becomes
 * sendto with no address, and recv becomes recvfrom with null address pointers. On Linux,
 * therefore, these wrappers make only sendto, recvfrom, recvmsg, getsockopt and setsockopt for
 * sockets.
 */
#include "process/confined.h"

#include <ctime>
#include <unistd.h>

#ifdef __linux__
#include <sys/syscall.h>
#endif

// syscall() returns long; the calls' results fit what their wrappers return.
#ifdef __linux__

ssize_t confined_send(int fd, const void* data, std::size_t length)
{
    return syscall(SYS_sendto, fd, data, length, 0, nullptr, 0);
}

ssize_t confined_recv(int fd, void* buffer, std::size_t length, int flags)
{
    // The null address pointers mean the sender's address is not asked for.
    return syscall(SYS_recvfrom, fd, buffer, length, flags, nullptr, nullptr);
}

ssize_t confined_recvfrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* from,
                          socklen_t* from_length)
{
    return syscall(SYS_recvfrom, fd, buffer, length, flags, from, from_length);
}

ssize_t confined_recvmsg(int fd, msghdr* message, int flags)
{
    return syscall(SYS_recvmsg, fd, message, flags);
}

int confined_getsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    // getsockopt returns only 0 or -1, so narrowing the kernel's long result to int loses nothing.
    return static_cast<int>(syscall(SYS_getsockopt, fd, level, name, value, length));
}

int confined_setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    return static_cast<int>(syscall(SYS_setsockopt, fd, level, name, value, length));
}

#else

ssize_t confined_send(int fd, const void* data, std::size_t length)
{
    return send(fd, data, length, 0);
}

ssize_t confined_recv(int fd, void* buffer, std::size_t length, int flags)
{
    return recv(fd, buffer, length, flags);
}

ssize_t confined_recvfrom(int fd, void* buffer, std::size_t length, int flags, sockaddr* from,
                          socklen_t* from_length)
{
    return recvfrom(fd, buffer, length, flags, from, from_length);
}

ssize_t confined_recvmsg(int fd, msghdr* message, int flags)
{
    return recvmsg(fd, message, flags);
}

int confined_getsockopt(int fd, int level, int name, void* value, socklen_t* length)
{
    return getsockopt(fd, level, name, value, length);
}

int confined_setsockopt(int fd, int level, int name, const void* value, socklen_t length)
{
    return setsockopt(fd, level, name, value, length);
}

#endif

// The C library's poll, write and clock are direct calls (or the vDSO)
// everywhere: poll is ppoll where the system has no poll call, and both are
// allowed.
int confined_poll(pollfd* fds, nfds_t count, int milliseconds)
{
    // A negative timeout waits without limit and zero returns at once, as poll defines.
    return poll(fds, count, milliseconds);
}

ssize_t confined_write(int fd, const void* data, std::size_t length)
{
    return write(fd, data, length);
}

// steady_clock's own clock, read without the C++ runtime's call.
std::chrono::steady_clock::time_point confined_clock()
{
    timespec now{};
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    // Sums seconds and nanoseconds into a steady_clock time_point. This lines up with
    // steady_clock::now only where that clock counts CLOCK_MONOTONIC, but run_check only subtracts
    // two readings, so the epoch does not matter there.
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}
