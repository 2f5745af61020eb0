// Agent-mode secure frames built by a PyNaCl script (data/secure_frames.json,
// from data/make_secure_frames.py), the checks of decode_frame in their order,
// and the plug-in payloads read from the opened frames.

#include "protocol/secure_frame.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "json/io.hpp"
#include "printing.hpp"
#include "secretbox_sealer.hpp"
#include "support/error_chain.hpp"
#include "test_data.hpp"
#include "util/base64.hpp"
#include "util/hex.hpp"

namespace zembric::protocol {
namespace {

using test::SecretboxSealer;

// Members are initialised in the order they are declared, so `document` must stay first: the
// sealer's key and the ids are all read from it.
struct Fixture {
  nlohmann::json document = nlohmann::json::parse(test::read_data("secure_frames.json"));
  SecretboxSealer session{[&] {
    SecretboxSealer::Key key;
    const auto bytes = util::decode_hex(document["key_hex"].get<std::string>());
    std::copy(bytes.begin(), bytes.end(), key.begin());
    return key;
  }()};
  util::Uuid session_id = util::Uuid::parse(document["session_id"].get<std::string>());
  util::Uuid tool_call_id = util::Uuid::parse(document["tool_call_id"].get<std::string>());
  util::Uuid approval_id = util::Uuid::parse(document["approval_id"].get<std::string>());

  // Returns a reference into `document`, valid as long as the fixture. An unknown name throws, so
  // a misspelt one fails the test instead of yielding a null entry.
  const nlohmann::json& entry(std::string_view name) const {
    for (const auto& frame : document["frames"]) {
      if (frame["name"] == name) return frame;
    }
    throw std::runtime_error("no fixture frame " + std::string(name));
  }
  std::string text(std::string_view name) const { return entry(name)["frame"]; }
  util::Bytes bytes(std::string_view name) const { return util::decode_base64url(text(name)); }
};

class SecureFrameTest : public ::testing::Test {
 protected:
  std::vector<std::string> decode_failure(const util::Bytes& frame) const {
    return zembric::test::failure_chain([&] { decode_frame(frame, fixture.session); });
  }

  // The plug-in's message for a payload, without the reader's position.
  std::string payload_failure(std::uint8_t type, std::string_view plaintext) const {
    // A successful read gives "read", so tests can compare success and refusal through the same
    // string. Only `AgentFrameError` is caught; any other exception escapes and fails the test.
    try {
      read_plugin_payload({type, util::Bytes(plaintext.begin(), plaintext.end())});
    } catch (const AgentFrameError& e) {
      return std::regex_replace(e.what(), std::regex(" at line \\d+ column \\d+$"), "");
    }
    return "read";
  }

  Fixture fixture;
};

TEST_F(SecureFrameTest, PluginFramesOpenToTheirPayloads) {
  // Runs over every entry of the data file, so a frame added there is checked here without
  // changing the test.
  for (const auto& entry : fixture.document["frames"]) {
    const auto decoded =
        decode_frame(fixture.bytes(entry["name"].get<std::string>()), fixture.session);
    EXPECT_EQ(decoded.type, entry["type"].get<int>());
    EXPECT_EQ(util::bytes_to_string(decoded.plaintext), entry["plaintext"].get<std::string>());
  }
  // A tunnel frame carries the agent frame as base64url text, so the fixture's stored text goes in
  // unchanged and only the opening function has to decode it.
  const auto tunnel =
      TunnelFrame{fixture.tool_call_id, fixture.session_id, 9, fixture.text("mcp_response")};
  const auto mcp = std::get<McpResponsePayload>(
      read_plugin_payload(open_tunnel_payload(tunnel, fixture.session)));
  EXPECT_EQ(mcp, (McpResponsePayload{
                     fixture.session_id, fixture.tool_call_id, false,
                     nlohmann::json::parse(R"({"content":[{"type":"text","text":"ok"}]})"),
                     std::nullopt}));

  // The chunk's data stays base64 text after reading: the payload reader doesn't decode it, so the
  // expected value is the encoded form of "warn\n".
  const auto chunk = std::get<RunCommandStreamChunk>(
      read_plugin_payload(decode_frame(fixture.bytes("stream_chunk"), fixture.session)));
  EXPECT_EQ(chunk, (RunCommandStreamChunk{fixture.session_id, fixture.tool_call_id, 0,
                                          StreamSource::stderr_stream,
                                          util::encode_base64("warn\n"), true}));
  EXPECT_NO_THROW(check_payload_session(chunk.session_id, fixture.session_id));

  const auto approval = std::get<ApprovalResponsePayload>(
      read_plugin_payload(decode_frame(fixture.bytes("approval_response"), fixture.session)));
  EXPECT_EQ(approval,
            (ApprovalResponsePayload{fixture.approval_id, PermissionDecision::deny_forever,
                                     "not on this repo"}));
}

TEST_F(SecureFrameTest, MalformedFramesFailInCheckOrder) {
  // With no plaintext a frame is 1 type byte, 4 length bytes, a 24-byte nonce and a 16-byte tag,
  // 45 in all. The length field counts the tag but not the nonce, hence L = 16.
  const auto valid = fixture.bytes("empty_payload");  // 45 bytes, L = 16
  ASSERT_EQ(valid.size(), 45u);
  // Every change is applied to a fresh copy, so the cases don't build on one another.
  const auto with = [&](auto change) {
    auto frame = valid;
    change(frame);
    return frame;
  };
  struct Case {
    const char* name;
    util::Bytes frame;
    std::vector<std::string> chain;
  };
  // The first case is both too short and of an unknown type, and the length message wins. The type
  // is checked next, then the length field, then the tag. The largest length field expects
  // 4294967295 + 29 = 4294967324 bytes, a total that no longer fits in 32 bits. Offset 29 is the
  // first tag byte, after the 5 header bytes and the 24-byte nonce. Only the tag case has a second
  // entry, the sealer's own message beneath the frame context.
  const std::vector<Case> cases{
      {"44 bytes of an unknown type",
       with([](auto& f) {
         f.pop_back();
         f[0] = 0x42;
       }),
       {"frame too short: 44 bytes (minimum 45)"}},
      {"type 7", with([](auto& f) { f[0] = 0x07; }), {"unknown frame type byte: 0x07"}},
      {"type 0", with([](auto& f) { f[0] = 0x00; }), {"unknown frame type byte: 0x00"}},
      {"one byte more than the length says",
       with([](auto& f) { f.push_back(0); }),
       {"frame length mismatch: header says 16 ciphertext bytes, got 46 total (expected 45)"}},
      {"largest length field",
       with([](auto& f) { std::fill(f.begin() + 1, f.begin() + 5, 0xFF); }),
       {"frame length mismatch: header says 4294967295 ciphertext bytes, got 45 total (expected "
        "4294967324)"}},
      {"altered tag",
       with([](auto& f) { f[29] ^= 0x01; }),
       {"frame MAC verification failed", "decryption failed — authentication tag mismatch"}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_failure(c.frame), c.chain) << c.name;
}

TEST_F(SecureFrameTest, EveryAuthenticatedBitMatters) {
  const auto valid = fixture.bytes("mcp_response");
  // Starts at bit 40, behind the type byte and the four length bytes, because a changed length
  // would be reported as a mismatch before the tag is looked at. From there on, a flip in the
  // nonce, the tag or the ciphertext must all end in the same failure.
  for (std::size_t bit = 5 * 8; bit < valid.size() * 8; ++bit) {
    auto frame = valid;
    // For example, bit 43 lies in byte 5, the first nonce byte, and is flipped with the mask 0x08.
    frame[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    ASSERT_EQ(decode_failure(frame).front(), "frame MAC verification failed") << "bit " << bit;
  }
  // The type byte is not authenticated: another accepted type still opens.
  auto retyped = valid;
  retyped[0] = kApprovalResponseFrame;
  EXPECT_EQ(decode_frame(retyped, fixture.session).type, kApprovalResponseFrame);
}

TEST_F(SecureFrameTest, TunnelPayloadFailuresNameTheirStep) {
  // The "=" makes the text fail at the first step, since padding is refused, so `decode_frame` is
  // never reached.
  TunnelFrame tunnel{fixture.tool_call_id, fixture.session_id, 1, "AAAA="};
  try {
    open_tunnel_payload(tunnel, fixture.session);
    // `FAIL()` records the failure and returns from the test, so the handler below sees just what
    // the call itself threw.
    FAIL() << "opened";
  } catch (const std::exception& e) {
    EXPECT_EQ(util::error_chain(e).front(), "base64url decode tunnel payload");
  }
  // This text decodes cleanly to 44 bytes, one below the minimum, which moves the failure on to
  // the frame step. The fill value doesn't matter because length is checked first.
  tunnel.payload = util::encode_base64url(util::Bytes(44, 3));
  try {
    open_tunnel_payload(tunnel, fixture.session);
    FAIL() << "opened";
  } catch (const std::exception& e) {
    EXPECT_EQ(util::error_chain(e),
              (std::vector<std::string>{"decode_frame on tunnel payload",
                                        "frame too short: 44 bytes (minimum 45)"}));
  }
}

TEST_F(SecureFrameTest, PayloadRefusals) {
  // An empty plaintext is a valid frame but not valid JSON, so opening succeeds and the refusal
  // comes from the payload reader.
  const auto empty = decode_frame(fixture.bytes("empty_payload"), fixture.session);
  EXPECT_TRUE(empty.plaintext.empty());
  EXPECT_TRUE(payload_failure(empty.type, "").starts_with("malformed mcp-response payload: "));
  // Types 0x05 and 0xFF pass `decode_frame`, unlike 0x00 and 0x07, and are refused only when read
  // as plug-in payloads. The "{}" is parseable JSON, so the type alone is to blame.
  const auto five = decode_frame(fixture.bytes("type_five"), fixture.session);
  EXPECT_EQ(payload_failure(five.type, "{}"), "unsupported frame type from plugin: 0x05");
  const auto ff = decode_frame(fixture.bytes("type_ff"), fixture.session);
  EXPECT_EQ(payload_failure(ff.type, "{}"), "unsupported frame type from plugin: 0xFF");

  // Holds the two id members without braces, so that cases can add further members before closing
  // the object.
  const std::string ids = R"("sessionId":")" + fixture.session_id.to_string() +
                          R"(","toolCallId":")" + fixture.tool_call_id.to_string() + R"(")";
  EXPECT_EQ(payload_failure(kMcpResponseFrame, "{" + ids + "}"), "read");
  EXPECT_EQ(payload_failure(kMcpResponseFrame,
                            R"({"sessionId":")" + fixture.session_id.to_string() + R"("})"),
            "malformed mcp-response payload: missing field `toolCallId`");
  EXPECT_EQ(payload_failure(
                kRunCommandStreamChunkFrame,
                "{" + ids + R"(,"streamingSeq":0,"source":"stdin","dataB64":"","final":true})"),
            "malformed run-command stream chunk: unknown variant `stdin`, expected `stdout` or "
            "`stderr`");
  EXPECT_EQ(payload_failure(kApprovalResponseFrame, R"(["0f1e2d3c-4b5a-4968-8777-666555444333"])"),
            "malformed approval-response payload: invalid length 1, expected struct "
            "ApprovalResponsePayload with 3 elements");

  // Reads the record directly to see what the absent members become: the flag defaults to false,
  // and the result and the message stay empty instead of turning into a JSON null or an empty
  // string.
  const auto only_ids = json::read_text<McpResponsePayload>("{" + ids + "}");
  EXPECT_FALSE(only_ids.is_error);
  EXPECT_EQ(only_ids.result, std::nullopt);
  EXPECT_EQ(only_ids.error_message, std::nullopt);
}

TEST_F(SecureFrameTest, ChunkOfAnotherSessionIsRefused) {
  // The approval id is used as the session id here because it is a well-formed UUID that differs
  // from the active session's.
  const RunCommandStreamChunk chunk{
      fixture.approval_id, fixture.tool_call_id, 0, StreamSource::stdout_stream, "", false};
  try {
    check_payload_session(chunk.session_id, fixture.session_id);
    FAIL() << "accepted";
  } catch (const AgentFrameError& e) {
    // The kind is checked along with the text, since callers can branch on it without parsing the
    // message.
    EXPECT_EQ(e.kind(), AgentFrameError::Kind::chunk_session_mismatch);
    EXPECT_EQ(std::string(e.what()), "chunk session_id " + fixture.approval_id.to_string() +
                                         " does not match active session " +
                                         fixture.session_id.to_string());
  }
}

}  // namespace
}  // namespace zembric::protocol
