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

struct Inner {
  std::vector<std::int64_t> numbers{};
  std::map<std::string, double> ratios{};
};

constexpr auto describe_record(std::type_identity<Inner>) {
  return record<Inner>("Inner", field("numbers", &Inner::numbers), field("ratios", &Inner::ratios));
}

struct Outer {
  std::string text{};
  std::uint64_t big = 0;
  std::optional<std::string> absent{};
  std::optional<bool> flag{};
  std::vector<Inner> inner{};
  nlohmann::json free{};
};

constexpr auto describe_record(std::type_identity<Outer>) {
  return record<Outer>("Outer", field("text", &Outer::text), field("big", &Outer::big),
                       field("absent", &Outer::absent).skip_if_none(), field("flag", &Outer::flag),
                       field("inner", &Outer::inner), field("free", &Outer::free));
}

TEST(ValueWriterTest, BuildsTheValueTheTextReadsBackAs) {
  const Outer outer{
      .text = "q\" \n \xc3\xa9",
      .big = std::numeric_limits<std::uint64_t>::max(),
      .flag = std::nullopt,
      .inner = {Inner{.numbers = {-3, 0, 7, std::numeric_limits<std::int64_t>::min()},
                      .ratios = {{"nan", std::nan("")}, {"half", 0.5}, {"whole", 100.0}}},
                Inner{}},
      .free = nlohmann::json::parse(R"({"b":[1,{"z":null,"a":-2.5}],"a":"x"})")};
  const nlohmann::json direct = write_value(outer);
  EXPECT_EQ(direct, nlohmann::json::parse(write_text(outer)));
}

TEST(ValueWriterTest, TextThatIsNotUtf8IsRefused) {
  EXPECT_THROW(write_value(Outer{.text = "\xc3\x28"}), InvalidUtf8Error);
  Outer bad_key;
  bad_key.free = nlohmann::json::object();
  bad_key.free["\xff"] = 1;
  EXPECT_THROW(write_value(bad_key), InvalidUtf8Error);
}

}  // namespace
}  // namespace zembric::json
