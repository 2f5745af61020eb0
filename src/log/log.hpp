#pragma once
// Emitting log events. Each event has a level, a target (the module path of
// the code that emits it, e.g. "zembric_daemon::mode::user"), a message and
// named fields. A source names its target constant after itself, because the
// sources of a folder are compiled together in batches:
//
//   constexpr std::string_view kRelayLog = "zembric_daemon::relay";
//   ZLOG_INFO(kRelayLog, "relay connected", {"url", url}, {"attempt", attempt});
//   ZLOG_WARN(kRelayLog, fmt::format("retrying in {} s", delay), {"error", text});
//
// The macros test the filter first: the message and the field values of an
// event that is filtered out are never evaluated or formatted.

#include <initializer_list>
#include <span>
#include <string_view>

#include "log/field.hpp"
#include "log/level.hpp"

namespace zembric::log {

// Whether an event of this level and target would be written. False while
// logging is not installed.
bool enabled(Level level, std::string_view target);

// Formats the event and hands it to the installed writer. Does not consult the
// filter again: call it after enabled().
// Events whose fields are only known at run time (some present, some not).
// Callers check enabled() first; the macros below do it for them.
void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields);

inline void emit(Level level, std::string_view target, std::string_view message,
                 std::initializer_list<Field> fields = {}) {
  emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}

}  // namespace zembric::log

#define ZLOG(level, target, message, ...)                                        \
  do {                                                                           \
    const ::zembric::log::Level zlog_level_ = (level);                           \
    const ::std::string_view zlog_target_ = (target);                            \
    if (::zembric::log::enabled(zlog_level_, zlog_target_)) {                    \
      ::zembric::log::emit(zlog_level_, zlog_target_, (message), {__VA_ARGS__}); \
    }                                                                            \
  } while (false)

#define ZLOG_TRACE(target, ...) ZLOG(::zembric::log::Level::trace, target, __VA_ARGS__)
#define ZLOG_DEBUG(target, ...) ZLOG(::zembric::log::Level::debug, target, __VA_ARGS__)
#define ZLOG_INFO(target, ...) ZLOG(::zembric::log::Level::info, target, __VA_ARGS__)
#define ZLOG_WARN(target, ...) ZLOG(::zembric::log::Level::warn, target, __VA_ARGS__)
#define ZLOG_ERROR(target, ...) ZLOG(::zembric::log::Level::error, target, __VA_ARGS__)
