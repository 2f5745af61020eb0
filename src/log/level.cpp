#include "log/level.hpp"

#include <array>
#include <cctype>

namespace zembric::log {

namespace {

constexpr std::array<std::string_view, 6> kFilterNames = {"trace", "debug", "info",
                                                          "warn",  "error", "off"};

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != static_cast<unsigned char>(b[i])) {
      return false;
    }
  }
  return true;
}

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
    if (equals_ignoring_case(text, kFilterNames[i])) return static_cast<LevelFilter>(i);
  }
  return std::nullopt;
}

}  // namespace zembric::log
