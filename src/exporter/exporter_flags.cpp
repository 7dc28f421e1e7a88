/*
 * Turns the exporter's argv into an exporter_command_line. It starts from the default listen
 * address and options, reads the flags with getopt_long, and stops at the first unknown flag, bad
 * value or stray argument with a one-line reason. Help and version only record what was asked;
 * acting on it is left to the caller.
 */
#include "exporter/exporter_flags.h"

#include "process/words.h"

#include <getopt.h>

namespace {

constexpr option long_options[] = {{"web.listen-address", required_argument, nullptr, 'l'},
                                   {"probe.max-concurrent", required_argument, nullptr, 'm'},
                                   {"user", required_argument, nullptr, 'u'},
                                   {"version", no_argument, nullptr, 'V'},
                                   {"help", no_argument, nullptr, 'h'},
                                   {nullptr, 0, nullptr, 0}};

// Takes the line by value and returns it marked nothing_valid, keeping whatever options were read
// before the failure, with the words joined into problem.
exporter_command_line refuse(exporter_command_line line,
                             std::initializer_list<std::string_view> words)
{
    line.what = exporter_asked::nothing_valid;
    for (const std::string_view word : words) {
        line.problem.append(word);
    }
    return line;
}

}  // namespace

exporter_command_line read_exporter_command_line(int argc, char** argv)
{
    exporter_command_line line;
    // The default goes through the same parser as a given address, so a later --web.listen-address
    // replaces host and port whole.
    line.options.address = *read_listen_address(default_listen);
    start_options_anew();
    // The leading '+' stops at the first word that is not a flag, and the ':' makes a missing
    // value come back as ':' rather than '?', with getopt printing nothing itself.
    for (int letter = 0; (letter = getopt_long(argc, argv, "+:Vh", long_options, nullptr)) != -1;) {
        if (letter == '?' || letter == ':') {
            return refuse(line, {letter == ':' ? "a flag needs a value: " : "unknown flag: ",
                                 argv[optind - 1]});
        }
        // Both flags set the same field, so of -V and -h the one given last wins, and the flags
        // after it are still read and checked.
        if (letter == 'V' || letter == 'h') {
            line.what = letter == 'h' ? exporter_asked::help : exporter_asked::version;
        } else if (letter == 'l') {
            const auto address = read_listen_address(optarg);
            if (!address) {
                return refuse(line, {"not [HOST]:PORT: ", optarg});
            }
            line.options.address = *address;
        } else if (letter == 'u') {
            line.options.user = optarg;
        } else {
            const auto most = whole_number(optarg, 4096);
            if (!most) {
                return refuse(line, {"--probe.max-concurrent is 1 to 4096, not ", optarg});
            }
            line.options.max_concurrent = *most;
        }
    }
    // Because of the '+', the first non-flag word ends the loop; it and anything after it are
    // refused here.
    if (optind < argc) {
        return refuse(line, {"unexpected argument: ", argv[optind]});
    }
    return line;
}
