#pragma once
// The donor banner on standard error: what the donor serves, where, how many
// tasks at once and its weekly budget.

#include <string>
#include <vector>

#include "core/daemon_config.hpp"

namespace zembric::donor {

// The panel's lines (no line feeds), painted as paint_styled decides.
std::vector<std::string> donor_banner_lines(const core::DaemonConfig& config);

// An empty line, the panel, an empty line.
void print_donor_banner(const core::DaemonConfig& config);

}  // namespace zembric::donor
