// pmtu6's front end: the command line, one discovery, and the result line.
#pragma once

#include "path/discovery.h"
#include "path/result_line.h"

#include <string_view>

// Writes the result line: 0 when it was written or its reader has gone, 1
// after saying why when it was lost (a full disk, an I/O error): a lost
// measurement is no success.
int write_result(std::string_view line, int fd);

int run_discovery(int argc, char** argv);
