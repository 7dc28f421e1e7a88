#include "process/failure.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Set once, before any setup step, by a front end that is not the tool's.
const char* plugin_prefix = nullptr;
int plugin_status = 0;

}  // namespace

void tell_failures_after(const char* prefix, int status)
{
    plugin_prefix = prefix;
    plugin_status = status;
}

void fail_setup(const char* subject, int status)
{
    if (plugin_prefix == nullptr) {
        perror(subject);
        exit(status);
    }
    const int error = errno;
    printf("%s%s: %s\n", plugin_prefix, subject, strerror(error));
    exit(plugin_status);
}

void fail_lookup(const char* host)
{
    if (plugin_prefix == nullptr) {
        fprintf(stderr, "Unknown host %s\n", host);
        exit(1);
    }
    printf("%sUnknown host %s\n", plugin_prefix, host);
    exit(plugin_status);
}
