#pragma once
// The JSON line of one log event:
//   {"timestamp":"2025-01-02T03:04:05.123456Z","level":"INFO",
//    "fields":{"message":"...",<fields in order>},"target":"zembric_daemon::x"}
// followed by "\n".

#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "log/field.hpp"
#include "log/level.hpp"

namespace zembric::log {

// UTC with exactly six fraction digits: "2025-01-02T03:04:05.123456Z".
std::string format_timestamp(std::chrono::system_clock::time_point when);

std::string format_line(std::chrono::system_clock::time_point when, Level level,
                        std::string_view target, std::string_view message,
                        std::span<const Field> fields);

}  // namespace zembric::log
