#include "ipc/utc_timestamp.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <optional>

#include "util/error.hpp"

namespace zembric::ipc {

namespace chrono = std::chrono;

std::string rfc3339_text(const UtcTimestamp& timestamp) {
  const auto days = chrono::floor<chrono::days>(timestamp.time);
  const chrono::year_month_day date(days);
  const chrono::hh_mm_ss clock(chrono::floor<chrono::nanoseconds>(timestamp.time - days));
  auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                          static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                          clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  const auto nanos = clock.subseconds().count();
  if (nanos % 1'000'000 == 0 && nanos != 0) {
    text += fmt::format(".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0 && nanos != 0) {
    text += fmt::format(".{:06}", nanos / 1'000);
  } else if (nanos != 0) {
    text += fmt::format(".{:09}", nanos);
  }
  return text + "Z";
}

namespace {

class Cursor {
 public:
  explicit Cursor(std::string_view text) : text_(text) {}

  std::optional<int> digits(std::size_t count) {
    if (at_ + count > text_.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[at_ + i];
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + (c - '0');
    }
    at_ += count;
    return value;
  }
  bool accept(char c) {
    if (at_ < text_.size() && text_[at_] == c) {
      ++at_;
      return true;
    }
    return false;
  }
  bool accept_any(std::string_view set) {
    if (at_ < text_.size() && set.find(text_[at_]) != std::string_view::npos) {
      ++at_;
      return true;
    }
    return false;
  }
  bool at_digit() const { return at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9'; }
  bool done() const { return at_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace

UtcTimestamp parse_rfc3339(std::string_view text) {
  const auto fail = [&]() -> UtcTimestamp {
    throw util::Error(fmt::format("invalid RFC 3339 date-time `{}`", text));
  };
  Cursor cursor(text);
  const auto year = cursor.digits(4);
  if (!year || !cursor.accept('-')) return fail();
  const auto month = cursor.digits(2);
  if (!month || !cursor.accept('-')) return fail();
  const auto day = cursor.digits(2);
  if (!day || !cursor.accept_any("Tt ")) return fail();
  const auto hour = cursor.digits(2);
  if (!hour || !cursor.accept(':')) return fail();
  const auto minute = cursor.digits(2);
  if (!minute || !cursor.accept(':')) return fail();
  const auto second = cursor.digits(2);
  if (!second) return fail();
  std::int64_t nanos = 0;
  if (cursor.accept('.')) {
    if (!cursor.at_digit()) return fail();
    std::int64_t scale = 100'000'000;
    while (cursor.at_digit()) {
      nanos += *cursor.digits(1) * scale;
      scale /= 10;
    }
  }
  int offset_minutes = 0;
  if (!cursor.accept_any("Zz")) {
    int sign = 1;
    if (cursor.accept('-')) {
      sign = -1;
    } else if (!cursor.accept('+')) {
      return fail();
    }
    const auto offset_hours = cursor.digits(2);
    if (!offset_hours || !cursor.accept(':')) return fail();
    const auto offset_mins = cursor.digits(2);
    if (!offset_mins || *offset_hours > 23 || *offset_mins > 59) return fail();
    offset_minutes = sign * (*offset_hours * 60 + *offset_mins);
  }
  if (!cursor.done()) return fail();
  const chrono::year_month_day date{chrono::year(*year),
                                    chrono::month(static_cast<unsigned>(*month)),
                                    chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 60) return fail();
  // A leap second is folded into the second before the next minute.
  const auto seconds = std::min(*second, 59);
  const auto time = chrono::sys_days(date) + chrono::hours(*hour) + chrono::minutes(*minute) +
                    chrono::seconds(seconds) + chrono::nanoseconds(nanos) -
                    chrono::minutes(offset_minutes);
  return UtcTimestamp{time};
}

}  // namespace zembric::ipc

namespace zembric::json {

ipc::UtcTimestamp Codec<ipc::UtcTimestamp>::read(Node& node, const ReadContext& context) {
  if (node.kind != Node::Kind::string) fail_invalid_type(node, context, "an RFC 3339 date-time");
  try {
    return ipc::parse_rfc3339(node.string);
  } catch (const util::Error& e) {
    context.fail(e.what(), node.end);
  }
}

}  // namespace zembric::json
