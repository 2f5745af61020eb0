#pragma once
// The version this program reports: in --version, heartbeats, enrolment, MCP
// server information, bundle manifests and IPC status.

#include <string_view>

namespace zembric::core {

inline constexpr std::string_view kDaemonVersion = "0.4.15";

}  // namespace zembric::core
