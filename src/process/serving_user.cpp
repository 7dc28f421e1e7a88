#include "process/serving_user.h"

#include "process/privileges.h"

#include <sys/types.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>

#ifdef __linux__
#include <sys/prctl.h>
#endif

int run_as([[maybe_unused]] const char* user)
{
#ifdef __linux__
    errno = 0;
    const passwd* entry = getpwnam(user);
    if (entry == nullptr) {
        return errno != 0 ? errno : ENOENT;
    }
    const uid_t uid = entry->pw_uid;
    const gid_t gid = entry->pw_gid;
    // The capabilities stay permitted across the change of ids, until the
    // set is cut down to CAP_NET_RAW.
    if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setgroups(0, nullptr) != 0 ||
        setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 ||
        prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0) {
        return errno;
    }
    // No saved id may lead back.
    if (uid != 0 && setuid(0) == 0) {
        return EPERM;
    }
    keep_raw_socket_capability_permitted();
#endif
    return 0;
}
