// The words of a finding, which every front end says: pmtu6's line for a
// host reached, or the black hole, the error, or the silence.
#pragma once

#include "path/black_hole.h"
#include "path/probe_method.h"
#include "path/result_line.h"

// What probing found, in one line without a status; after a silence of
// probes that firewalls often drop, the way out, as the front end spells
// a method.
using status_text = bounded_text<2 * max_line + 512>;
status_text finding_text(const path_finding& found, const method_spelling& spelling);
