// pmtu6_exporter's command line: the flags exporters have, read with
// getopt_long.
#pragma once

#include "exporter/scrape_request.h"

#include <string_view>

inline constexpr std::string_view default_listen = ":9796";
inline constexpr unsigned default_max_concurrent = 64;

// Who the exporter runs as once it listens, where it was started as root.
inline constexpr const char* default_user = "nobody";

struct exporter_options {
    listen_address address;
    unsigned max_concurrent = default_max_concurrent;
    const char* user = default_user;
};

enum class exporter_asked { serve, help, version, nothing_valid };
struct exporter_command_line {
    exporter_asked what = exporter_asked::serve;
    exporter_options options;
    reason_text problem;
};
exporter_command_line read_exporter_command_line(int argc, char** argv);
