// pmtu6_exporter's front end: a Prometheus exporter in the blackbox
// pattern. GET /probe?target=HOST probes HOST as check_pmtu6 does, each
// probe in a confined process of its own (prober.h), and answers with its
// metrics; /metrics has the exporter's own, / a page with links. One
// thread: libmicrohttpd in its external mode, the probes' pipes and the
// signals that stop it, in one wait.
#pragma once

#include "exporter/exporter_flags.h"

int run_exporter(int argc, char** argv);
