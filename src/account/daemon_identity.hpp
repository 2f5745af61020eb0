#pragma once
// How this daemon names itself to the service: the version it reports in
// enrolments and heartbeats, and the platform it runs on.

#include <string_view>

#include "core/version.hpp"

namespace zembric::account {

using core::kDaemonVersion;

// The platform this build runs on, as the service's enrolment and heartbeat
// records name it. One constant, so every record says the same.
inline constexpr std::string_view kPlatformName = "linux";

}  // namespace zembric::account
