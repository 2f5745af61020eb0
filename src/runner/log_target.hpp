#pragma once

#include <string_view>

namespace zembric::runner {

inline constexpr std::string_view kRunnerLogTarget = "zembric_daemon::runner";

}  // namespace zembric::runner
