/*
 * Checks how records are read from JSON text and from parsed values, and how they are written
 * back. Two small records carry the rules through their descriptions: a member may be required,
 * optional or defaulted. The tests feed them the object form and the positional array form, then
 * compare members, written text or exact error messages. Text reading reports a line and column,
 * while value reading has no positions to report.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/io.hpp"

namespace zembric::json {
namespace {

// Small records with one member of each reading rule and value kind.
struct Tool {
  std::string name;
  std::optional<std::string> description;
  nlohmann::json input_schema;
};

// The description drives both directions: its order is the order of writing and of positional
// elements. Without a description the member is left out on writing, and without an input_schema
// reading keeps the member's default.
constexpr auto describe_record(std::type_identity<Tool>) {
  return record<Tool>("Tool", field("name", &Tool::name),
                      field("description", &Tool::description).skip_if_none(),
                      field("input_schema", &Tool::input_schema).defaulted());
}

struct Server {
  std::string name;
  std::string transport = "stdio";
  std::vector<Tool> tools;
  std::optional<std::uint32_t> timeout_ms;
  std::uint8_t priority = 7;
  std::int16_t offset = 0;
  double weight = 1.0;
};

// Only name must be present in object form. A missing timeout_ms reads as none because it is
// optional, yet it is not marked defaulted, which matters in positional form, where it is the
// fourth element and cannot be left off.
constexpr auto describe_record(std::type_identity<Server>) {
  return record<Server>(
      "Server", field("name", &Server::name), field("transport", &Server::transport).defaulted(),
      field("tools", &Server::tools).defaulted(), field("timeout_ms", &Server::timeout_ms),
      field("priority", &Server::priority).defaulted(),
      field("offset", &Server::offset).defaulted(), field("weight", &Server::weight).defaulted());
}

TEST(RecordReadingTest, ObjectFormAppliesEachRule) {
  // The input has leading and trailing spaces and a nested unknown member, which is skipped. 255
  // and -32768 are the outermost values that u8 and i16 hold, the integer 2 is accepted for a
  // double, and an explicit null empties the optional.
  const auto server = read_text<Server>(
      R"( {"name":"fs","unknown":{"deep":[[[1]]]},"tools":[{"name":"read","input_schema":{"b":1,"a":[true,null]}}],"timeout_ms":null,"priority":255,"offset":-32768,"weight":2} )");
  EXPECT_EQ(server.name, "fs");
  EXPECT_EQ(server.transport, "stdio");
  ASSERT_EQ(server.tools.size(), 1u);
  EXPECT_EQ(server.tools[0].name, "read");
  EXPECT_EQ(server.tools[0].description, std::nullopt);
  EXPECT_EQ(server.tools[0].input_schema, nlohmann::json::parse(R"({"a":[true,null],"b":1})"));
  EXPECT_EQ(server.timeout_ms, std::nullopt);
  EXPECT_EQ(server.priority, 255);
  EXPECT_EQ(server.offset, -32768);
  EXPECT_EQ(server.weight, 2.0);
}

TEST(RecordReadingTest, WritesInDeclarationOrderWithOmissionRules) {
  Server server;
  server.name = "fs";
  // Without a description the key disappears, but the empty timeout_ms is expected as null because
  // its field lacks skip_if_none. Untouched members are written with their defaults, and the keys
  // inside the free value come out sorted, a before z.
  server.tools.push_back(Tool{"read", std::nullopt, nlohmann::json::parse(R"({"z":0.5,"a":[]})")});
  server.tools.push_back(Tool{"write", "Writes\na file", nullptr});
  const auto text = write_text(server);
  EXPECT_EQ(
      text,
      R"({"name":"fs","transport":"stdio","tools":[{"name":"read","input_schema":{"a":[],"z":0.5}},)"
      R"({"name":"write","description":"Writes\na file","input_schema":null}],"timeout_ms":null,)"
      R"("priority":7,"offset":0,"weight":1.0})");
  // Writing what was read must give the same bytes, so omitted and null members survive the round
  // trip.
  EXPECT_EQ(write_text(read_text<Server>(text)), text);
}

TEST(RecordReadingTest, PositionalFormLeavesOffOnlyDefaultedMembers) {
  const auto full = read_text<Tool>(R"(["read","reads",{"x":1}])");
  EXPECT_EQ(full.description, "reads");
  EXPECT_EQ(full.input_schema, nlohmann::json::parse(R"({"x":1})"));
  // The optional description has no positional default, so it cannot be left off.
  EXPECT_THROW(read_text<Tool>(R"(["read"])"), ReadError);
  // Four elements reach exactly as far as timeout_ms. The three members after it are all
  // defaulted, so the array may stop there and priority keeps 7.
  const auto server = read_text<Server>(R"(["fs","tcp",[],5])");
  EXPECT_EQ(server.transport, "tcp");
  EXPECT_EQ(server.timeout_ms, 5u);
  EXPECT_EQ(server.priority, 7);
}

struct FailureCase {
  const char* name;
  std::string text;
  std::string message;
};

// Each case is one text that must fail to read as a Server, together with the complete message.
class RecordFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The whole message is compared, so a change of wording, of number formatting or of column
// counting fails here.
TEST_P(RecordFailureTest, ReportsTheExactMessage) {
  try {
    read_text<Server>(GetParam().text);
    FAIL() << "read succeeded";
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()), GetParam().message);
  }
}

// Columns count from 1 and mostly point at the last character of what was refused: in the
// U8TooLarge text, 256 fills columns 24 to 26 and 26 is reported. A missing member is known only
// at the closing brace, column 17 in the first case, and a duplicate already at the end of its
// second key. Integers outside the member's range are an invalid value, but 18446744073709551616
// is 2^64, too large for any 64-bit integer, and is reported as floating point. Three positional
// elements stop before timeout_ms, hence the length error. The case names become test names, so
// they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Table, RecordFailureTest,
    ::testing::Values(
        FailureCase{"MissingRequired", R"({"transport":"x"})",
                    "missing field `name` at line 1 column 17"},
        FailureCase{"MissingInNestedList",
                    R"({"name":"a","tools":[{"name":"x"},{"description":"y"},{"name":"z"}]})",
                    "missing field `name` at line 1 column 53"},
        FailureCase{"Duplicate", "{\"name\":\"a\",\n \"name\":\"b\"}",
                    "duplicate field `name` at line 2 column 7"},
        FailureCase{"StringForRecord", R"("abc")",
                    "invalid type: string \"abc\", expected struct Server at line 1 column 5"},
        FailureCase{"NullForRecord", "null",
                    "invalid type: null, expected struct Server at line 1 column 4"},
        FailureCase{"NullList", R"({"name":"a","tools":null})",
                    "invalid type: null, expected a sequence at line 1 column 24"},
        FailureCase{"MapForList", R"({"name":"a","tools":{}})",
                    "invalid type: map, expected a sequence at line 1 column 22"},
        FailureCase{"NullForDefaulted", R"({"name":"a","transport":null})",
                    "invalid type: null, expected a string at line 1 column 28"},
        FailureCase{"NumberForText", R"({"name":17})",
                    "invalid type: integer `17`, expected a string at line 1 column 10"},
        FailureCase{"U8TooLarge", R"({"name":"a","priority":256})",
                    "invalid value: integer `256`, expected u8 at line 1 column 26"},
        FailureCase{"U32Negative", R"({"name":"a","timeout_ms":-1})",
                    "invalid value: integer `-1`, expected u32 at line 1 column 27"},
        FailureCase{"I16TooSmall", R"({"name":"a","offset":-32769})",
                    "invalid value: integer `-32769`, expected i16 at line 1 column 27"},
        FailureCase{"FloatForInteger", R"({"name":"a","priority":3.9})",
                    "invalid type: floating point `3.9`, expected u8 at line 1 column 26"},
        FailureCase{"HugeForInteger", R"({"name":"a","timeout_ms":18446744073709551616})",
                    "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 "
                    "column 45"},
        FailureCase{"StringForBool", R"({"name":"a","tools":[{"name":"t","description":true}]})",
                    "invalid type: boolean `true`, expected a string at line 1 column 51"},
        FailureCase{"PositionalTooShort", R"(["fs","tcp",[]])",
                    "invalid length 3, expected struct Server with 7 elements at line 1 column 15"},
        FailureCase{"PositionalTooLong", R"(["fs","tcp",[],1,2,3,4.5,"extra"])",
                    "trailing characters at line 1 column 25"},
        FailureCase{"TrailingCharacters", R"({"name":"a"} x)",
                    "trailing characters at line 1 column 14"},
        FailureCase{"EscapedStringShown", R"({"name":"a","tools":"q\"\n"})",
                    "invalid type: string \"q\\\"\\n\", expected a sequence at line 1 column 27"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RecordReadingTest, NestingLimitIsOneHundredTwentySevenLevels) {
  // The outer object is the first level, so levels - 1 brackets follow it, and levels must be at
  // least 1. The arrays sit in an unknown member, which shows that skipped content counts towards
  // the limit too.
  const auto nested = [](int levels) {
    return R"({"name":"a","extra":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') +
           "}";
  };
  EXPECT_EQ(read_text<Server>(nested(127)).name, "a");
  try {
    read_text<Server>(nested(128));
    FAIL() << "read succeeded";
  } catch (const ReadError& e) {
    // The text before the brackets is 20 characters long. The 128th level is therefore the 127th
    // bracket, at column 20 + 127 = 147.
    EXPECT_EQ(std::string(e.what()), "recursion limit exceeded at line 1 column 147");
  }
}

TEST(RecordReadingTest, SyntaxErrorsCarryAPosition) {
  // Only the presence of a position is checked, not the wording, and this holds for empty input as
  // well. A text that reads without error is recorded with ADD_FAILURE, so the remaining texts
  // still run.
  for (const std::string text :
       {"", "{", R"({"name":})", "{\"name\":\"a\"\n,}", "[1,]", "\"\x01\""}) {
    try {
      read_text<Server>(text);
      ADD_FAILURE() << "read succeeded: " << text;
    } catch (const ReadError& e) {
      EXPECT_NE(std::string(e.what()).find(" at line "), std::string::npos) << e.what();
    }
  }
}

TEST(RecordReadingTest, ValueReadingKeepsTheLastDuplicateAndHasNoPositions) {
  const std::string text = R"({"name":"first","name":"second","priority":"high"})";
  EXPECT_THROW(read_text<Server>(text), ReadError);
  // Parsing into a value has already dropped the first name, so the record reader cannot see the
  // duplicate that text reading refuses. Priority is erased first because its string would make
  // the read fail for another reason.
  auto value = nlohmann::json::parse(text);
  value.erase("priority");
  EXPECT_EQ(read_value<Server>(value).name, "second");
  value["priority"] = "high";
  try {
    read_value<Server>(value);
    FAIL() << "read succeeded";
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid type: string \"high\", expected u8");
  }
  try {
    // The same eight elements that text reading calls trailing characters give a length error
    // here, since the size of a parsed array is known.
    read_value<Server>(nlohmann::json::parse(R"(["fs","tcp",[],1,2,3,4.5,"extra"])"));
    FAIL() << "read succeeded";
  } catch (const ReadError& e) {
    EXPECT_EQ(std::string(e.what()), "invalid length 8, expected fewer elements in array");
  }
}

TEST(RecordReadingTest, ListsOfRecords) {
  EXPECT_TRUE(read_text<std::vector<Tool>>(" [ ] ").empty());
  // A name alone is enough for a Tool in object form. Equal elements are kept: a list has no
  // duplicate rule, unlike the keys of an object.
  const auto tools = read_text<std::vector<Tool>>(R"([{"name":"a"},{"name":"b"},{"name":"a"}])");
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[2].name, "a");
}

}  // namespace
}  // namespace zembric::json
