#pragma once
// The log target every line of the user daemon is written under.

#include <string_view>

namespace zembric::user {

inline constexpr std::string_view kUserLogTarget = "zembric_daemon::mode::user";

}  // namespace zembric::user
