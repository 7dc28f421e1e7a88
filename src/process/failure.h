// How a setup step that failed is told. The tool tells it as the system's
// message on standard error and exits with the step's own status; a
// monitoring plugin prints it in its one status line on standard output,
// which is all an engine reads, and exits with its own status.
#pragma once

// From here on a failed setup step prints `prefix`, then the message, on
// standard output, and the process exits with `status`.
void tell_failures_after(const char* prefix, int status);

// A step that failed with errno set: "subject: the system's error text".
[[noreturn]] void fail_setup(const char* subject, int status);

// The host has no IPv6 address: "Unknown host NAME", exit status 1.
[[noreturn]] void fail_lookup(const char* host);
