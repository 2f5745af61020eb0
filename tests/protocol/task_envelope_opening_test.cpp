// Opening an assigned task: a sealed TaskEnvelope, sealed plain text, and the
// unsealed form of a task that came without a handshake.

#include "protocol/task_envelope_opening.hpp"

#include <gtest/gtest.h>

#include "printing.hpp"
#include "secretbox_sealer.hpp"
#include "support/error_chain.hpp"

namespace zembric::protocol {
namespace {

using test::SecretboxSealer;

class TaskEnvelopeOpeningTest : public ::testing::Test {
 protected:
  std::string sealed(std::string_view plaintext) const {
    return util::encode_base64url(session.seal(util::bytes_of(plaintext)));
  }

  // A null `with` means the task came without a handshake, so the text is taken as encoded but not
  // encrypted.
  std::vector<std::string> failure(std::string_view text, const EnvelopeSealer* with) const {
    return zembric::test::failure_chain([&] { open_task_envelope(text, with); });
  }

  SecretboxSealer session{SecretboxSealer::key_of(1)};
};

TEST_F(TaskEnvelopeOpeningTest, SealedEnvelopeGivesPromptAndBundle) {
  TaskEnvelope envelope{util::Uuid::v4(), "fix the build", {}, nlohmann::json::object(), 0,
                        ContextBundle{},  std::nullopt};
  envelope.context_bundle->bundle_version = "1.0";
  // The envelope is sealed as a full record, so the opened plaintext parses as a `TaskEnvelope`
  // and its prompt is taken from there, not from the raw JSON.
  const auto opened = open_task_envelope(seal_record(envelope, session), &session);
  EXPECT_EQ(opened.prompt, "fix the build");
  EXPECT_EQ(opened.context_bundle, envelope.context_bundle);
  EXPECT_EQ(opened.turn_delta, std::nullopt);
}

TEST_F(TaskEnvelopeOpeningTest, PlaintextThatIsNotAnEnvelopeIsThePrompt) {
  // Three plaintexts that don't parse as an envelope: words, nothing at all, and a JSON object
  // lacking required members. Even the last is no error; its text becomes the prompt unchanged.
  for (const std::string text : {"just words, ünïcode", "", R"({"task_id":"broken"})"}) {
    const auto opened = open_task_envelope(sealed(text), &session);
    EXPECT_EQ(opened.prompt, text);
    EXPECT_EQ(opened.context_bundle, std::nullopt);
  }
}

TEST_F(TaskEnvelopeOpeningTest, SealedFailuresNameTheirStep) {
  // 0xFF can't occur in UTF-8, so the fallback to plain text fails as well.
  EXPECT_EQ(failure(sealed("\xFF\xFE not text"), &session),
            std::vector<std::string>{
                "decrypted envelope is neither valid UTF-8 nor a TaskEnvelope JSON"});
  const auto decoding = failure("abc=", &session);
  ASSERT_EQ(decoding.size(), 2u);
  EXPECT_EQ(decoding[0], "base64url decoding encrypted envelope");
  const SecretboxSealer other(SecretboxSealer::key_of(2));
  // A failed tag check ends the opening with an error. The fallback to a plain prompt applies only
  // to bytes that were decrypted.
  EXPECT_EQ(failure(sealed("prompt"), &other),
            (std::vector<std::string>{"opening encrypted envelope under session key",
                                      "decryption failed — authentication tag mismatch"}));
}

TEST_F(TaskEnvelopeOpeningTest, WithoutHandshakeTheTextIsThePrompt) {
  const auto opened = open_task_envelope(util::encode_base64url("plain prompt"), nullptr);
  EXPECT_EQ(opened.prompt, "plain prompt");
  const auto not_text = failure(util::encode_base64url("\xC3\x28"), nullptr);
  EXPECT_EQ(not_text,
            (std::vector<std::string>{"decoding task envelope", "envelope is not valid UTF-8"}));
  // The padding is refused here too. Without a handshake there is an outer context, so the
  // decoder's message comes third, after the two contexts.
  const auto not_base64 = failure("cGxhaW4=", nullptr);
  ASSERT_EQ(not_base64.size(), 3u);
  EXPECT_EQ(not_base64[0], "decoding task envelope");
  EXPECT_EQ(not_base64[1], "base64url decoding envelope");
}

}  // namespace
}  // namespace zembric::protocol
