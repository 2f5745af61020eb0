#pragma once
// Instants in UTC with nanosecond precision and their RFC 3339 text.
//
// A Timestamp spans what 64-bit nanoseconds since 1970 can hold,
// 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z; text
// outside that span is refused when read, so every Timestamp can be written
// back and writing never fails.
//
// Leap seconds: a second of 60 is accepted only where RFC 3339 allows one,
// at 23:59:60 UTC (after applying the offset). The system clock does not count
// leap seconds, so it is read as the first instant of the following second
// (23:59:60.5Z is 00:00:00.5Z of the next day).

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace zembric::util {

using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

Timestamp now_utc() noexcept;

// Whole milliseconds on the steady clock since `since`, for durations that
// are reported.
inline std::uint64_t milliseconds_since(std::chrono::steady_clock::time_point since) noexcept {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - since);
  return elapsed.count() > 0 ? static_cast<std::uint64_t>(elapsed.count()) : 0;
}

// Reads a full RFC 3339 date-time: YYYY-MM-DD, `T`, `t` or a space,
// hh:mm:ss, an optional fraction of any length (the first nine digits count,
// further digits are ignored), then `Z`, `z` or a numeric offset ±hh:mm,
// which is applied to give UTC. Out-of-range fields (13th month, 30 February,
// hour 24, ...), a missing offset or trailing characters throw util::Error
// "invalid RFC 3339 timestamp `...`: <what is wrong>".
Timestamp parse_rfc3339(std::string_view text);

// How the UTC offset is spelled when written.
enum class UtcSuffix { z, plus_zero };  // "Z" or "+00:00"

// UTC with no fraction when the nanoseconds are zero, else 3, 6 or 9 fraction
// digits, the fewest that show the value exactly.
std::string format_rfc3339(Timestamp ts, UtcSuffix suffix = UtcSuffix::z);

// UTC with exactly `digits` fraction digits (0 to 9; larger counts as 9),
// cut off, not rounded, so the text never names a later instant.
std::string format_rfc3339_fixed(Timestamp ts, int digits, UtcSuffix suffix = UtcSuffix::z);

// UTC to the whole second, no fraction.
inline std::string format_rfc3339_seconds(Timestamp ts, UtcSuffix suffix = UtcSuffix::z) {
  return format_rfc3339_fixed(ts, 0, suffix);
}

}  // namespace zembric::util
