#pragma once

#include <string_view>

namespace zembric::donor {

// The target of the donor daemon's own log lines.
inline constexpr std::string_view kDonorLogTarget = "zembric_daemon::mode::donor";
// The target of the set-up check, the first-run writer and model-tool lookups.
inline constexpr std::string_view kSetupLogTarget = "zembric_daemon::setup";
// The target of the agent-mode sessions' log lines.
inline constexpr std::string_view kAgentModeLogTarget = "zembric_daemon::mode::donor::agent_mode";

}  // namespace zembric::donor
