#pragma once
// The level filter: which events are written, decided from their target and
// level.
//
// A filter text is a comma-separated list of directives:
//   - a bare level ("trace", "debug", "info", "warn", "error", "off"; any letter
//     case) that applies to every target;
//   - "target=level", where target is a module path such as
//     `zembric_daemon::mode`. It applies to that target and to everything below
//     it, matched by whole path segments: `zembric_daemon` covers
//     `zembric_daemon::mcp_bridge` but not `zembric_daemonic`.
// White space around directives and around their parts is ignored, and so are
// empty directives ("info,,"). A bare target without a level is not accepted.
//
// An event's threshold comes from the longest target directive that covers its
// target, else from the bare level, else it is "error": a filter without a bare
// level (an empty text included) still lets errors through, and only an
// explicit "off" silences them. Of two directives for the same target the later
// one wins.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/level.hpp"

namespace zembric::log {

// The environment variable that, when set and valid, replaces the `--log` text.
inline constexpr std::string_view kFilterVariable = "ZEMBRIC_LOG_FILTER";

class Filter {
 public:
  // No directives: errors only.
  Filter() = default;

  // The filter of `text` when every directive in it is valid, else nothing.
  static std::optional<Filter> parse_strict(std::string_view text);

  // The valid directives of `text`; each invalid one is skipped and handed to
  // `skipped` with the reason.
  using SkipReport = std::function<void(std::string_view directive, std::string_view reason)>;
  static Filter parse_lenient(std::string_view text, const SkipReport& skipped);

  bool enabled(Level level, std::string_view target) const;

  // The most verbose threshold any target can have under this filter, so that
  // events below it are rejected without looking at their target.
  LevelFilter most_verbose() const;

 private:
  struct Directive {
    std::string target;
    LevelFilter level;
  };

  std::optional<LevelFilter> bare_level_;
  std::vector<Directive> directives_;
};

// The line reported for a skipped directive: "ignoring `{directive}`: {reason}".
std::string ignoring_notice(std::string_view directive, std::string_view reason);

// The filter of a starting process. The environment variable's value is used
// when it is present, not blank, valid UTF-8 and every directive in it parses;
// otherwise the whole variable is ignored without a word and the `--log` text
// applies, parsed leniently, with one `notice` line per skipped directive.
Filter choose_filter(const std::optional<std::string>& variable, std::string_view log_text,
                     const std::function<void(std::string_view line)>& notice);

// The value of ZEMBRIC_LOG_FILTER, or nothing when it is unset.
std::optional<std::string> filter_variable_from_environment();

}  // namespace zembric::log
