/*
 * Runs pmtu6: it takes the host from the first argument, sets up and runs one discovery from its
 * first state, and writes the result line to standard output, returning the exit status.
 */
#include "pmtu6/driver.h"

#include "process/startup.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

int write_result(std::string_view line, int fd)
{
    const int error = write_text(line, fd);
    // A reader that has gone wanted nothing more; scripts rely on that.
    if (error == 0 || error == EPIPE) {
        return 0;
    }
    errno = error;
    perror("write");
    return 1;
}

int run_discovery(int argc, char** argv)
{
    open_standard_descriptors();
    ignore_broken_pipe();
    if (argc < 2) {
        // Only argv[1] is read; any further words are ignored.
        fprintf(stderr, "Usage: %s <host>\n", argc > 0 && argv[0] != nullptr ? argv[0] : "pmtu6");
        return 1;
    }
    const discovery setup = set_up_discovery(open_raw_sockets(), argv[1]);
    const probe_state found = discover(setup, first_state(setup));

    const int status = write_result(result_line(found).view(), STDOUT_FILENO);
    free(setup.filter);
    return status;
}
