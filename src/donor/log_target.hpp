#pragma once

#include <string_view>

namespace zembric::donor {

// The target of the donor mode's log lines.
inline constexpr std::string_view kDonorTarget = "zembric_daemon::mode::donor";
// The target of the agent-mode sessions' log lines.
inline constexpr std::string_view kAgentModeTarget = "zembric_daemon::mode::donor::agent_mode";

}  // namespace zembric::donor
