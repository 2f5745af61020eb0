#include "runner/task_preparation.hpp"

#include <gtest/gtest.h>

#include "protocol/sealed_contents.hpp"
#include "runner_fakes.hpp"
#include "task_ids.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::runner {
namespace {

using testing::MemoryTaskState;
using testing::test_session;

protocol::TaskAssignment assignment(std::string envelope, std::string model = "m",
                                    std::optional<std::string> cli = std::nullopt) {
  protocol::TaskAssignment a;
  a.task_id = kTask;
  a.agent_id = kSession;
  a.encrypted_envelope = std::move(envelope);
  a.model = std::move(model);
  a.cli_binary = std::move(cli);
  return a;
}

protocol::ContextBundle bundle(std::optional<util::Uuid> session) {
  protocol::ContextBundle b;
  b.bundle_version = "1";
  b.session_id = session;
  b.conversation_history.push_back({"user", "first", std::nullopt, std::nullopt});
  return b;
}

std::string sealed_envelope(const protocol::EnvelopeSealer& sealer,
                            std::optional<protocol::ContextBundle> b,
                            std::optional<protocol::TurnDelta> delta = std::nullopt) {
  protocol::TaskEnvelope envelope;
  envelope.task_id = kTask;
  envelope.prompt = "do it";
  envelope.context_bundle = std::move(b);
  envelope.turn_delta = std::move(delta);
  return util::encode_base64url(sealer.seal(util::bytes_of(json::write_text(envelope))));
}

TEST(PreamblesTest, HaveTheirFixedSizes) {
  EXPECT_EQ(HOST_PRIVACY_PREAMBLE.size(), 851u);
  EXPECT_EQ(SECURITY_CONTEXT_PREAMBLE.size(), 556u);
  EXPECT_EQ(FILE_ACCESS_PREAMBLE.size(), 800u);
  for (auto text : {HOST_PRIVACY_PREAMBLE, SECURITY_CONTEXT_PREAMBLE, FILE_ACCESS_PREAMBLE}) {
    EXPECT_TRUE(text.ends_with("]\n\n"));
    EXPECT_EQ(text.find('\r'), std::string_view::npos);
  }
}

TEST(PromptAssemblyTest, PreamblesFollowKeyAndBackend) {
  const std::string host(HOST_PRIVACY_PREAMBLE), security(SECURITY_CONTEXT_PREAMBLE),
      files(FILE_ACCESS_PREAMBLE);
  struct Case {
    bool key;
    bool gemini;
    std::string expected;
  } cases[] = {
      {true, false, host + "P"},
      {true, true, files + host + "P"},
      {false, false, security + host + "P"},
      {false, true, security + host + "P"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(assemble_prompt("P", c.key, c.gemini ? ModelTool::gemini : ModelTool::claude),
              c.expected)
        << c.key << c.gemini;
  }
}

TEST(ModelSelectionTest, ToolNameThenModelPrefix) {
  struct Case {
    std::string model;
    std::optional<std::string> cli;
    std::string donor;
    std::string expected_model;
    bool gemini;
  } cases[] = {
      {"opus", "claude", "donor", "opus", false},
      {"gemini-2.5-pro", "claude", "donor", "gemini-2.5-pro", false},
      {"flash", "gemini", "donor", "flash", true},
      {"opus", "Claude", "donor", "donor", false},
      {"opus", std::nullopt, "gemini", "gemini", true},
      {"opus", std::nullopt, "Gemini-pro", "Gemini-pro", false},
      {"opus", std::nullopt, "gemin", "gemin", false},
  };
  for (const auto& c : cases) {
    const auto selection = select_model(assignment("", c.model, c.cli), c.donor);
    EXPECT_EQ(selection.model, c.expected_model) << c.model;
    EXPECT_EQ(selection.tool == ModelTool::gemini, c.gemini) << c.model;
  }
}

TEST(PrepareTaskTest, PlainEnvelopeGetsTheSecurityContext) {
  const auto prepared = prepare_task(assignment(util::encode_base64url(std::string_view("hello"))),
                                     {"claude-x", ModelTool::claude}, nullptr, nullptr);
  EXPECT_EQ(prepared.prompt,
            std::string(SECURITY_CONTEXT_PREAMBLE) + std::string(HOST_PRIVACY_PREAMBLE) + "hello");
  EXPECT_FALSE(prepared.context_bundle);
  EXPECT_EQ(prepared.model, "claude-x");
}

TEST(PrepareTaskTest, BundleWithSessionIsCachedAndDeltasApplyToThatBase) {
  const auto session = test_session();
  MemoryTaskState state;
  auto base = bundle(kSession);
  const auto first = prepare_task(assignment(sealed_envelope(*session, base)),
                                  {"claude-x", ModelTool::claude}, session.get(), &state);
  ASSERT_TRUE(first.context_bundle);
  ASSERT_EQ(state.bases.count(kSession), 1u);

  protocol::TurnDelta delta;
  delta.session_id = kSession;
  delta.base_bundle_sha256 = protocol::context_bundle_sha256(state.bases.at(kSession));
  delta.new_messages.push_back({"assistant", "second", std::nullopt, std::nullopt});
  for (int turn = 0; turn < 2; ++turn) {
    const auto merged = prepare_task(assignment(sealed_envelope(*session, std::nullopt, delta)),
                                     {"claude-x", ModelTool::claude}, session.get(), &state);
    ASSERT_TRUE(merged.context_bundle);
    // Both turns apply to the cached base, never to each other's result.
    EXPECT_EQ(merged.context_bundle->conversation_history.size(), 2u);
  }
}

TEST(PrepareTaskTest, DeltaErrorsNameTheSessionAndAskForTheBase) {
  const auto session = test_session();
  MemoryTaskState state;
  protocol::TurnDelta delta;
  delta.session_id = kSession;
  delta.base_bundle_sha256 = "00";
  const auto task = assignment(sealed_envelope(*session, std::nullopt, delta));
  const auto message_of = [&](TaskStateStore* store) {
    try {
      prepare_task(task, {"m", ModelTool::claude}, session.get(), store);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  EXPECT_EQ(message_of(nullptr),
            "received TurnDelta but no donor state available \u2014 cannot resolve base bundle");
  EXPECT_EQ(message_of(&state),
            "turn delta arrived for session aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee but this donor "
            "has no cached base bundle (restart? eviction? cross-donor session?). Requester must "
            "resend the base bundle on the next turn.");
  state.bases[kSession] = bundle(kSession);
  EXPECT_TRUE(message_of(&state).starts_with(
      "turn delta rejected for session aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee: cached base sha256 "
      "mismatch"));
}

}  // namespace
}  // namespace zembric::runner
