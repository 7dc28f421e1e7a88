// Feeds arbitrary bytes to what reads a scrape's words off the network: the
// query of /probe, the scrape timeout header, and a listen address. A query
// that is taken must order a target of a host name's length, without a
// byte below a blank, by a method there is.
#include "exporter/metrics.h"
#include "exporter/scrape_request.h"

#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const probe_order order = read_probe_query(text);
    if (order.problem.view().empty()) {
        const std::string_view target = order.target.view();
        if (target.empty() || target.size() > longest_target || order.method == nullptr ||
            order.port == 0) {
            __builtin_trap();
        }
        for (const char c : target) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
                __builtin_trap();
            }
        }
    } else if (order.problem.view().find('\n') != std::string_view::npos) {
        __builtin_trap();  // a reason is one line
    }
    if (const auto budget = probe_budget(text); budget && budget->count() < 0) {
        __builtin_trap();
    }
    (void)read_listen_address(text);
    // What failed, as a probe's process may say it, stays one comment line.
    probe_outcome failed;
    failed.why.append(order.problem.view());
    const metrics_text metrics = probe_metrics(failed);
    if (metrics.view().find("\n# HELP probe_success") == std::string_view::npos) {
        __builtin_trap();
    }
    return 0;
}
