/*
 * Reads and writes RFC 3339 text for a 64-bit count of nanoseconds. Parsing moves a Reader over
 * the text from left to right, then checks the date and time ranges, subtracts the offset and lets
 * to_timestamp join seconds and fraction with overflow checks. Writing goes the other way:
 * split_seconds divides the count into whole seconds and a fraction that is never negative,
 * format_rfc3339_fixed prints them, and format_rfc3339 only chooses the number of digits.
 */
#include "util/time.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <utility>

#include "util/error.hpp"
#include "util/text_excerpt.hpp"

namespace zembric::util {
namespace {

using namespace std::chrono;

// A cursor over the text that moves forward only. Failures leave through fail(), which throws, so
// callers need no error checks.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  [[noreturn]] void fail(std::string_view detail) const {
    throw Error(fmt::format("invalid RFC 3339 timestamp `{}`: {}", text_excerpt(text_), detail));
  }

  bool at_end() const { return pos_ >= text_.size(); }
  // The end reads as '\0', which is neither a digit nor a separator of the format, so truncated
  // text fails in the ordinary checks.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // Exactly `count` digits, as a number.
  int digits(int count, std::string_view what) {
    int value = 0;
    for (int i = 0; i < count; ++i) {
      if (!is_digit(peek())) fail(fmt::format("expected {} digits of the {}", count, what));
      value = value * 10 + (text_[pos_++] - '0');
    }
    return value;
  }

  void expect(char c, std::string_view what) {
    if (peek() != c) fail(fmt::format("expected `{}` {}", c, what));
    ++pos_;
  }

  // After the point: at least one digit; the first nine give nanoseconds.
  std::int64_t fraction() {
    if (!is_digit(peek())) fail("expected digits after the decimal point");
    std::int64_t nanos = 0;
    int count = 0;
    for (; is_digit(peek()); ++pos_) {
      // Digits past the ninth are still consumed, so they don't count as trailing characters.
      if (count < 9) nanos = nanos * 10 + (text_[pos_] - '0'), ++count;
    }
    // Scales a short fraction up to nanoseconds: ".5" gives 5, then 500000000.
    for (; count < 9; ++count) nanos *= 10;
    return nanos;
  }

  // Has no bounds check: call it only after peek() or at_end() has shown that a character is left.
  char take() { return text_[pos_++]; }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// seconds * 1e9 + nanos, when it fits a Timestamp.
bool to_timestamp(std::int64_t seconds, std::int64_t nanos, Timestamp* out) {
  // Near the lower end seconds * 1e9 alone would overflow although the sum
  // fits: borrow the fraction from the next second instead.
  if (seconds < 0 && nanos > 0) {
    // For the earliest Timestamp, -9223372037 s and 145224192 ns become -9223372036 s and
    // -854775808 ns, whose product and sum both fit.
    seconds += 1;
    nanos -= 1'000'000'000;
  }
  std::int64_t total = 0;
  if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return false;
  }
  *out = Timestamp(nanoseconds(total));
  return true;
}

// The whole seconds (rounded down) and the nanoseconds past them. Done on the
// count itself: converting the floored seconds back to nanoseconds would
// overflow near the earliest Timestamp.
std::pair<sys_seconds, std::int64_t> split_seconds(Timestamp ts) {
  const std::int64_t count = ts.time_since_epoch().count();
  std::int64_t whole = count / 1'000'000'000;
  std::int64_t nanos = count % 1'000'000'000;
  // Division truncates toward zero, so a count before 1970 is moved down a second: -1 ns becomes
  // -1 s and 999999999 ns.
  if (nanos < 0) {
    whole -= 1;
    nanos += 1'000'000'000;
  }
  return {sys_seconds(seconds(whole)), nanos};
}

}  // namespace

Timestamp now_utc() noexcept {
  return time_point_cast<nanoseconds>(system_clock::now());
}

Timestamp parse_rfc3339(std::string_view text) {
  Reader r(text);
  const int y = r.digits(4, "year");
  r.expect('-', "after the year");
  const int mo = r.digits(2, "month");
  r.expect('-', "after the month");
  const int d = r.digits(2, "day");
  if (const char sep = r.peek(); sep == 'T' || sep == 't' || sep == ' ') {
    r.take();
  } else {
    r.fail("expected `T` between date and time");
  }
  const int h = r.digits(2, "hour");
  r.expect(':', "after the hour");
  const int mi = r.digits(2, "minute");
  r.expect(':', "after the minute");
  const int s = r.digits(2, "second");
  std::int64_t nanos = 0;
  if (r.peek() == '.') {
    r.take();
    nanos = r.fraction();
  }

  int offset_minutes = 0;
  if (r.at_end()) r.fail("missing UTC offset");
  if (const char c = r.take(); c == '+' || c == '-') {
    const int oh = r.digits(2, "offset hour");
    r.expect(':', "in the offset");
    const int om = r.digits(2, "offset minute");
    if (oh > 23 || om > 59) r.fail("offset out of range");
    // Minutes east of UTC, subtracted further down: 12:00+02:00 has an offset of 120 and is 10:00
    // UTC.
    offset_minutes = (c == '-' ? -1 : 1) * (oh * 60 + om);
  } else if (c != 'Z' && c != 'z') {
    r.fail("expected `Z` or a numeric offset");
  }
  if (!r.at_end()) r.fail("trailing characters");

  const year_month_day date{year{y}, month{static_cast<unsigned>(mo)},
                            day{static_cast<unsigned>(d)}};
  // The date must be valid before sys_days converts it below. The month is tested on its own only
  // to give a more exact message.
  if (!date.month().ok()) r.fail("month out of range");
  if (!date.ok()) r.fail("day out of range for the month");
  if (h > 23) r.fail("hour out of range");
  if (mi > 59) r.fail("minute out of range");
  // 60 passes for now; whether it is a leap second can be told only once the offset is applied.
  if (s > 60) r.fail("second out of range");

  // Seconds since 1970 in UTC; a leap second counts as the next second.
  const std::int64_t seconds = sys_seconds(sys_days(date)).time_since_epoch().count() +
                               std::int64_t{h} * 3600 + mi * 60 + s -
                               std::int64_t{offset_minutes} * 60;
  // `seconds` already counts the leap second as the next one, hence the step back by one. Adding
  // 86400 keeps the remainder from being negative before 1970. 00:59:60+01:00 passes, being
  // 23:59:60 UTC.
  if (s == 60) {
    // Only the last second of a UTC day can be a leap second.
    const std::int64_t utc_second_of_day = ((seconds - 1) % 86400 + 86400) % 86400;
    if (utc_second_of_day != 86399) r.fail("second 60 is only valid at 23:59:60 UTC");
  }
  Timestamp result;
  if (!to_timestamp(seconds, nanos, &result))
    r.fail("outside the supported range 1677-09-21 to 2262-04-11");
  return result;
}

std::string format_rfc3339_fixed(Timestamp ts, int digits, UtcSuffix suffix) {
  const auto [whole, nanos] = split_seconds(ts);
  // Rounds down, not toward zero, so the time of day is not negative before 1970: -1 s falls on
  // 1969-12-31 at 23:59:59.
  const auto day_start = floor<days>(whole);
  const year_month_day date{day_start};
  const hh_mm_ss time{whole - day_start};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int{date.year()},
                                unsigned{date.month()}, unsigned{date.day()}, time.hours().count(),
                                time.minutes().count(), time.seconds().count());
  if (digits > 0) {
    if (digits > 9) digits = 9;
    std::int64_t divisor = 1;
    // Three digits give a divisor of 1000000, so 1999999 ns is written as ".001".
    for (int i = digits; i < 9; ++i) divisor *= 10;
    out += fmt::format(".{:0{}}", nanos / divisor, digits);
  }
  out += suffix == UtcSuffix::z ? "Z" : "+00:00";
  return out;
}

std::string format_rfc3339(Timestamp ts, UtcSuffix suffix) {
  const std::int64_t nanos = split_seconds(ts).second;
  // 250000000 ns needs 3 digits, 1500000 ns needs 6 (".001500") and 1500 ns needs 9.
  const int digits = nanos == 0 ? 0 : nanos % 1'000'000 == 0 ? 3 : nanos % 1'000 == 0 ? 6 : 9;
  return format_rfc3339_fixed(ts, digits, suffix);
}

}  // namespace zembric::util
