#pragma once
// Event levels and the thresholds a filter sets per target.

#include <cstdint>
#include <optional>
#include <string_view>

namespace zembric::log {

// Ordered from the most verbose to the most severe.
enum class Level : std::uint8_t { trace, debug, info, warn, error };

// A threshold: events at this level or more severe pass; `off` lets nothing pass.
enum class LevelFilter : std::uint8_t { trace, debug, info, warn, error, off };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR": the form written in log lines.
std::string_view level_name(Level level);

constexpr bool passes(Level level, LevelFilter filter) {
  return static_cast<std::uint8_t>(level) >= static_cast<std::uint8_t>(filter);
}

// "trace", "debug", "info", "warn", "error" or "off", in any letter case.
std::optional<LevelFilter> parse_level_filter(std::string_view text);

}  // namespace zembric::log
