// Values built directly are the values their text reads back as.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "json/io.hpp"

namespace zembric::json {
namespace {

struct WrittenInner {
  std::vector<std::int64_t> numbers{};
  std::map<std::string, double> ratios{};
};

// Neither field has an omission rule, so an empty list and an empty map are still written, as []
// and {}.
constexpr auto describe_record(std::type_identity<WrittenInner>) {
  return record<WrittenInner>("WrittenInner", field("numbers", &WrittenInner::numbers),
                              field("ratios", &WrittenInner::ratios));
}

struct WrittenOuter {
  std::string text{};
  std::uint64_t big = 0;
  std::optional<std::string> absent{};
  std::optional<bool> flag{};
  std::vector<WrittenInner> inner{};
  nlohmann::json free{};
};

// The two optionals differ when empty: absent loses its key, while flag is written as null. The
// value built directly must make the same choice as the text.
constexpr auto describe_record(std::type_identity<WrittenOuter>) {
  return record<WrittenOuter>(
      "WrittenOuter", field("text", &WrittenOuter::text), field("big", &WrittenOuter::big),
      field("absent", &WrittenOuter::absent).skip_if_none(), field("flag", &WrittenOuter::flag),
      field("inner", &WrittenOuter::inner), field("free", &WrittenOuter::free));
}

TEST(ValueWriterTest, BuildsTheValueTheTextReadsBackAs) {
  // The members hold cases where the two routes could part: the largest unsigned and smallest
  // signed 64-bit integers, escapes and non-ASCII text. JSON has no NaN, so the text carries null
  // for it and the direct value must hold null as well, or the comparison fails.
  const WrittenOuter outer{
      .text = "q\" \n \xc3\xa9",
      .big = std::numeric_limits<std::uint64_t>::max(),
      .flag = std::nullopt,
      .inner = {WrittenInner{.numbers = {-3, 0, 7, std::numeric_limits<std::int64_t>::min()},
                             .ratios = {{"nan", std::nan("")}, {"half", 0.5}, {"whole", 100.0}}},
                WrittenInner{}},
      .free = nlohmann::json::parse(R"({"b":[1,{"z":null,"a":-2.5}],"a":"x"})")};
  const nlohmann::json direct = write_value(outer);
  EXPECT_EQ(direct, nlohmann::json::parse(write_text(outer)));
}

TEST(ValueWriterTest, TextThatIsNotUtf8IsRefused) {
  // 0xc3 opens a two-byte character, but 0x28 is not a continuation byte.
  EXPECT_THROW(write_value(WrittenOuter{.text = "\xc3\x28"}), InvalidUtf8Error);
  WrittenOuter bad_key;
  bad_key.free = nlohmann::json::object();
  // The byte 0xff occurs nowhere in UTF-8. Every other text in this record is valid, so the
  // refusal shows that keys inside a free value are checked too.
  bad_key.free["\xff"] = 1;
  EXPECT_THROW(write_value(bad_key), InvalidUtf8Error);
}

}  // namespace
}  // namespace zembric::json
