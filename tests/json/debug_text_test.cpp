/*
 * Checks the one-line debug rendering of values, driven by the same record descriptions that name
 * a type's members. The local types put one of each kind of member into a single record, and the
 * first test compares its whole rendering with one exact string. The second looks only at how an
 * overlong text is shortened.
 */
#include "json/debug_text.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "json/util_codecs.hpp"

namespace zembric::json {
namespace {

enum class Shade { light, dark };
// The spellings stand in enumerator order, light at index 0 and dark at index 1, so a new or moved
// enumerator needs the same change here.
constexpr std::array<std::string_view, 2> vocabulary_spellings(std::type_identity<Shade>) {
  return {"light", "dark"};
}

struct Inner {
  std::int8_t level = 0;
};
constexpr auto describe_record(std::type_identity<Inner>) {
  return record<Inner>("Inner", field("level", &Inner::level));
}

struct Empty {};
constexpr auto describe_record(std::type_identity<Empty>) {
  return record<Empty>("Empty");
}

struct Outer {
  std::string text;
  std::optional<std::uint64_t> count;
  std::vector<Inner> inners;
  std::map<std::string, bool> flags;
  nlohmann::json value;
  Shade shade = Shade::dark;
  std::optional<util::Uuid> id;
  double ratio = 0.5;
  Empty empty;
};
constexpr auto describe_record(std::type_identity<Outer>) {
  return record<Outer>("Outer", field("text", &Outer::text), field("count", &Outer::count),
                       field("inners", &Outer::inners), field("flags", &Outer::flags),
                       field("value", &Outer::value), field("shade", &Outer::shade),
                       field("id", &Outer::id).skip_if_none(), field("ratio", &Outer::ratio),
                       field("empty", &Outer::empty));
}

TEST(DebugTextTest, RendersEveryMemberInDeclarationOrder) {
  // The flags are given as z, a but expected as a, z because std::map sorts its keys. The empty id
  // is expected as None although its field is marked skip_if_none: debug text does not leave
  // members out.
  Outer outer{"a\"b\n\x01\x7f",
              7,
              {Inner{-3}, Inner{}},
              {{"z", true}, {"a", false}},
              nlohmann::json::parse(R"({"b":[1,2.5],"a":null})"),
              Shade::light,
              std::nullopt,
              1e20,
              {}};
  EXPECT_EQ(
      debug_text(outer),
      R"(Outer { text: "a\"b\n\u{1}\u{7f}", count: Some(7), inners: [Inner { level: -3 }, )"
      R"(Inner { level: 0 }], flags: {"a": false, "z": true}, value: {"a":null,"b":[1,2.5]}, )"
      R"(shade: light, id: None, ratio: 1e20, empty: Empty {} })");
}

TEST(DebugTextTest, LongTextsAreCutAtACharacterBoundary) {
  // Two-byte characters across the limit: the cut never splits one.
  std::string umlauts;
  for (int i = 0; i < 100; ++i) umlauts += "\xC3\xBC";
  const auto rendered = debug_text(std::string("x") + umlauts);
  const auto shown = rendered.substr(1, rendered.find('"', 1) - 1);
  EXPECT_LE(shown.size(), kDebugTextLimit);
  // The lone x shifts each two-byte character to an odd offset, so whole characters give 1 + 2k
  // bytes and an even size means half a character.
  EXPECT_EQ(shown.size() % 2, 1u) << "a character was split";
  EXPECT_TRUE(rendered.ends_with("\"... (201 bytes)"));
}

}  // namespace
}  // namespace zembric::json
