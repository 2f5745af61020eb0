// Every frame kind written and read back, against the golden lines in
// data/frames.golden ("<case> <json>" per line).

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "frame_cases.hpp"
#include "printing.hpp"
#include "protocol/relay_message.hpp"
#include "test_data.hpp"

namespace zembric::protocol {

namespace {

using test::frame_cases;

std::string written(const Frame& frame) {
  std::string out;
  serialize_frame(frame, out);
  return out;
}

std::map<std::string, std::string> golden_lines() {
  std::string actual;
  // A line break inside a frame's text is escaped in JSON, so each case stays on one line.
  for (const auto& c : frame_cases()) actual += c.name + " " + written(c.frame) + "\n";
  std::map<std::string, std::string> lines;
  std::istringstream in(test::golden("frames.golden", actual));
  for (std::string line; std::getline(in, line);) {
    // Splits at the first space, since the JSON may contain more of them, as in the relay error
    // message.
    const auto space = line.find(' ');
    lines.emplace(line.substr(0, space), line.substr(space + 1));
  }
  return lines;
}

TEST(FrameGoldenTest, EveryKindIsCovered) {
  std::set<std::size_t> kinds;
  // index() is the position of the variant's active alternative, so the full and bare cases of one
  // kind count once in the set.
  for (const auto& c : frame_cases()) kinds.insert(c.frame.index());
  EXPECT_EQ(kinds.size(), kFrameKinds);
  EXPECT_EQ(golden_lines().size(), frame_cases().size()) << "stray or missing golden lines";
}

class FrameGoldenCaseTest : public ::testing::TestWithParam<test::NamedFrame> {};

TEST_P(FrameGoldenCaseTest, WritesTheGoldenLineAndReadsItBack) {
  const auto& [name, frame] = GetParam();
  const auto lines = golden_lines();
  // Stops the test here, because at() would throw for a missing name.
  ASSERT_TRUE(lines.contains(name)) << "no golden line for " << name;
  const auto& line = lines.at(name);
  EXPECT_EQ(written(frame), line);
  EXPECT_TRUE(line.starts_with(R"({"type":")" + std::string(frame.tag()) + "\""));
  EXPECT_EQ(deserialize_frame_text(line), frame);
  // Decoding accepts the same JSON in a binary message, although encoding below produces a text
  // message.
  EXPECT_EQ(decode_relay_message({WsMessage::Kind::binary, line}), frame);
  const auto message = encode_relay_frame(frame);
  EXPECT_EQ(message.kind, WsMessage::Kind::text);
  EXPECT_EQ(message.data, line);
}

INSTANTIATE_TEST_SUITE_P(Kinds, FrameGoldenCaseTest, ::testing::ValuesIn(frame_cases()),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zembric::protocol
