#include "log/level.hpp"

#include <array>

#include "util/utf8.hpp"

namespace zembric::log {

namespace {

constexpr std::array<std::string_view, 6> kFilterNames = {"trace", "debug", "info",
                                                          "warn",  "error", "off"};

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace:
      return "TRACE";
    case Level::debug:
      return "DEBUG";
    case Level::info:
      return "INFO";
    case Level::warn:
      return "WARN";
    case Level::error:
      return "ERROR";
  }
  return "ERROR";
}

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  for (std::size_t i = 0; i < kFilterNames.size(); ++i) {
    if (util::equals_ignoring_ascii_case(text, kFilterNames[i])) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

}  // namespace zembric::log
