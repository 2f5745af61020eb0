#include "log/filter.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "util/utf8.hpp"
#include "util/variant_text.hpp"

namespace zembric::log {

namespace {

constexpr std::array<std::string_view, 6> kLevelSpellings = {"trace", "debug", "info",
                                                             "warn",  "error", "off"};

// Only spaces, tabs and line ends count as blanks around a directive.
std::string_view trim(std::string_view text) {
  return util::trim_ascii(text, " \t\r\n");
}

bool is_segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Non-empty segments of letters, digits, '_' and '-' joined by "::".
bool is_module_path(std::string_view target) {
  std::size_t segment_length = 0;
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (is_segment_char(target[i])) {
      ++segment_length;
    } else if (target.substr(i, 2) == "::" && segment_length > 0) {
      segment_length = 0;
      ++i;
    } else {
      return false;
    }
  }
  return segment_length > 0;
}

// `prefix` names `target` itself or a module above it.
bool covers(std::string_view prefix, std::string_view target) {
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

struct ParsedDirective {
  std::optional<std::string> target;  // none for a bare level
  LevelFilter level = LevelFilter::error;
  std::string error;  // set when the directive is invalid
};

ParsedDirective parse_directive(std::string_view directive) {
  ParsedDirective parsed;
  std::string_view level_text = directive;
  if (const auto equals = directive.find('='); equals != std::string_view::npos) {
    const auto target = trim(directive.substr(0, equals));
    level_text = trim(directive.substr(equals + 1));
    if (target.empty()) {
      parsed.error = "missing target before `=`";
      return parsed;
    }
    if (!is_module_path(target)) {
      parsed.error = fmt::format(
          "invalid target `{}`, expected a module path such as `zembric_daemon::mode`", target);
      return parsed;
    }
    if (level_text.empty()) {
      parsed.error = "missing level after `=`";
      return parsed;
    }
    parsed.target = std::string(target);
  }
  const auto level = parse_level_filter(level_text);
  if (!level) {
    parsed.error = fmt::format("invalid level `{}`, expected {}", level_text,
                               util::expected_variants_text(kLevelSpellings));
    return parsed;
  }
  parsed.level = *level;
  return parsed;
}

// Calls `each(directive)` for every non-empty directive of `text`, trimmed.
template <class F>
void for_each_directive(std::string_view text, F&& each) {
  while (true) {
    const auto comma = text.find(',');
    const auto directive = trim(text.substr(0, comma));
    if (!directive.empty()) each(directive);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<Filter> Filter::parse_strict(std::string_view text) {
  bool valid = true;
  Filter filter = parse_lenient(text, [&](std::string_view, std::string_view) { valid = false; });
  if (!valid) return std::nullopt;
  return filter;
}

Filter Filter::parse_lenient(std::string_view text, const SkipReport& skipped) {
  Filter filter;
  for_each_directive(text, [&](std::string_view directive) {
    auto parsed = parse_directive(directive);
    if (!parsed.error.empty()) {
      if (skipped) skipped(directive, parsed.error);
    } else if (parsed.target) {
      filter.directives_.push_back({std::move(*parsed.target), parsed.level});
    } else {
      filter.bare_level_ = parsed.level;
    }
  });
  return filter;
}

bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // Later directives win ties, so ">=".
    if (covers(directive.target, target) &&
        (best == nullptr || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  if (best != nullptr) return passes(level, best->level);
  return passes(level, bare_level_.value_or(LevelFilter::error));
}

LevelFilter Filter::most_verbose() const {
  LevelFilter lowest = bare_level_.value_or(LevelFilter::error);
  for (const auto& directive : directives_) {
    if (directive.level < lowest) lowest = directive.level;
  }
  return lowest;
}

std::string ignoring_notice(std::string_view directive, std::string_view reason) {
  return fmt::format("ignoring `{}`: {}", directive, reason);
}

Filter choose_filter(const std::optional<std::string>& variable, std::string_view log_text,
                     const std::function<void(std::string_view line)>& notice) {
  // An empty variable is treated as unset rather than as "errors only": an
  // exported but blank variable should not silence the `--log` choice.
  if (variable && !trim(*variable).empty() && util::is_valid_utf8(*variable)) {
    if (auto filter = Filter::parse_strict(*variable)) return std::move(*filter);
  }
  return Filter::parse_lenient(log_text, [&](std::string_view directive, std::string_view reason) {
    if (notice) notice(ignoring_notice(directive, reason));
  });
}

std::optional<std::string> filter_variable_from_environment() {
  const char* value = std::getenv(std::string(kFilterVariable).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace zembric::log
