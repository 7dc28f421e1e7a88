/*
 * Adjusts the process's ids and Linux capabilities around the opening of a raw socket.
 * raise_raw_socket_capability only makes a permitted CAP_NET_RAW effective, and fails silently.
 * drop_privileges sets every id to the real one, then empties every capability set.
 * keep_raw_socket_capability_permitted keeps CAP_NET_RAW permitted alone and forbids new
 * privileges. Each capability step reads or writes all _LINUX_CAPABILITY_U32S_3 words under a
 * version-3 header, and any drop that cannot be confirmed stops through fail_setup with status 1.
 */
#include "process/privileges.h"

#include "process/failure.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <linux/capability.h>
#endif

namespace {

[[noreturn]] void fail(const char* what)
{
    fail_setup(what, 1);
}

#if defined(__linux__) || defined(__FreeBSD__) || defined(__OpenBSD__) || defined(__DragonFly__)
// setresuid leaves no saved set-user-id behind, whoever owns the binary.
bool set_all_ids(uid_t uid, gid_t gid)
{
    // Both steps must succeed; if the group step fails, && skips the user step and the user ids
    // are left as they were.
    return setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}
#else
bool set_all_ids(uid_t uid, gid_t gid)
{
    return setgid(gid) == 0 && setuid(uid) == 0;
}
#endif

#ifdef __linux__
// Through the system call, so that the tool needs no capability library.
void clear_capabilities()
{
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // Writing all-zero data clears the effective, permitted and inheritable sets in one call;
    // capget then reads them back to confirm it.
    if (syscall(SYS_capset, &header, data) != 0) {
        fail("dropping capabilities");
    }
    if (syscall(SYS_capget, &header, data) != 0) {
        fail("dropping capabilities");
    }
    // A bit still set after a successful capset is reported as EPERM, so that fail_setup prints a
    // permission error.
    for (const auto& word : data) {
        if (word.effective != 0 || word.permitted != 0 || word.inheritable != 0) {
            errno = EPERM;
            fail("dropping capabilities");
        }
    }
}
#endif

}  // namespace

void raise_raw_socket_capability()
{
#ifdef __linux__
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    // Without a readable set there is nothing to raise, and the later raw socket fails as it would
    // have.
    if (syscall(SYS_capget, &header, data) != 0) {
        return;
    }
    auto& word = data[CAP_TO_INDEX(CAP_NET_RAW)];
    const auto bit = CAP_TO_MASK(CAP_NET_RAW);
    if ((word.permitted & bit) != 0 && (word.effective & bit) == 0) {
        word.effective |= bit;
        (void)syscall(SYS_capset, &header, data);
    }
#endif
}

void drop_privileges()
{
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    // Equal ids mean no set-id start, so only the capabilities are cleared.
    if (uid != geteuid() || gid != getegid()) {
        if (!set_all_ids(uid, gid)) {
            fail("dropping privileges");
        }
        // A saved id left behind would let the process take the privilege back.
        if (geteuid() != uid || getegid() != gid || (uid != 0 && setuid(0) == 0)) {
            // The checks themselves set no errno, so one is chosen for fail_setup's message.
            errno = EPERM;
            fail("dropping privileges");
        }
    }
#ifdef __linux__
    clear_capabilities();
#endif
}

void keep_raw_socket_capability_permitted()
{
#ifdef __linux__
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        fail("dropping capabilities");
    }
    // CAP_NET_RAW is 13, so the index is word 0 and the mask is 1 << 13, 0x2000.
    const auto index = CAP_TO_INDEX(CAP_NET_RAW);
    const auto bit = CAP_TO_MASK(CAP_NET_RAW);
    const bool raw = (data[index].permitted & bit) != 0;
    // All words are cleared, and then only the permitted bit is restored, and only where it was
    // held before.
    for (auto& word : data) {
        word = {};
    }
    data[index].permitted = raw ? bit : 0;
    // Clearing the inheritable set lowers the ambient one with it.
    if (syscall(SYS_capset, &header, data) != 0 || prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        fail("dropping capabilities");
    }
#endif
}
