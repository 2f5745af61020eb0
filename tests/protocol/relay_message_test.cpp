// Between frames and WebSocket messages: contexts of the failures, binary
// messages read like text, the non-data kinds refused.

#include "protocol/relay_message.hpp"

#include <gtest/gtest.h>

#include "frame_cases.hpp"
#include "printing.hpp"
#include "support/error_chain.hpp"
#include "util/error.hpp"

namespace zembric::protocol {
namespace {

std::vector<std::string> failure_chain(const WsMessage& message) {
  return zembric::test::failure_chain([&] { decode_relay_message(message); });
}

// The binary message reuses the bytes of the encoded text message, so only the kind differs
// between the two reads. Both must also give back the frame that was encoded.
TEST(RelayMessageTest, BinaryMessageDecodesLikeText) {
  const auto text = encode_relay_frame(TaskAck{test::kTask, test::kAgent});
  const auto from_text = decode_relay_message(text);
  EXPECT_EQ(decode_relay_message({WsMessage::Kind::binary, text.data}), from_text);
  EXPECT_EQ(from_text, Frame(TaskAck{test::kTask, test::kAgent}));
}

TEST(RelayMessageTest, DecodeFailuresCarryTheirContext) {
  auto chain = failure_chain({WsMessage::Kind::text, "not json"});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "deserialising frame from JSON");
  chain = failure_chain({WsMessage::Kind::binary, R"({"type":"control"})"});
  // Entry 0 is the context of the failed step and entry 1 the reader's own message. The input has
  // 18 characters, so column 18 is the closing brace, where the reader can first tell that
  // `action` is absent.
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "deserialising frame from binary JSON");
  EXPECT_EQ(chain[1], "missing field `action` at line 1 column 18");
}

TEST(RelayMessageTest, BinaryMessageWithIllFormedUtf8IsRefused) {
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is an ordinary "(" and no continuation byte.
  // The JSON around it is well formed, so the encoding alone causes the refusal.
  const std::string text = "{\"type\":\"relay_error\",\"code\":\"\xC3\x28\",\"message\":\"\"}";
  const auto chain = failure_chain({WsMessage::Kind::binary, text});
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(chain[0], "deserialising frame from binary JSON");
}

TEST(RelayMessageTest, NonDataMessagesAreRefused) {
  using Kind = WsMessage::Kind;
  const std::vector<std::pair<Kind, std::string>> cases{
      {Kind::ping, "received ping/pong — caller should handle separately"},
      {Kind::pong, "received ping/pong — caller should handle separately"},
      {Kind::close, "connection closed by relay"},
      {Kind::raw, "unexpected raw frame"}};
  for (const auto& [kind, message] : cases) {
    // The body is a complete control frame, so the refusal can only come from the message kind.
    // The chain has a single entry because no decoding context is wrapped around it.
    EXPECT_EQ(failure_chain({kind, R"({"type":"control","action":"pause"})"}),
              std::vector<std::string>{message});
  }
}

}  // namespace
}  // namespace zembric::protocol
