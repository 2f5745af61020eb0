/*
 * Checks how the decision and stream enums are read from and written to JSON. Values go out
 * through write_text and come back through read_text, while read_failure turns a refusal into its
 * message so that the exact wording can be compared. Text and parsed JSON values are both tried,
 * since their refusals differ.
 */
#include "protocol/decision_vocabularies.hpp"

#include <gtest/gtest.h>

#include "json/io.hpp"

namespace zembric::protocol {
namespace {

using json::read_text;
using json::read_value;
using json::ReadError;

// With as_value the text is parsed by nlohmann::json first, so the reader sees a value and not
// characters. A read that succeeds returns a fixed sentence, which then fails the comparison
// visibly.
template <class E>
std::string read_failure(const std::string& text, bool as_value = false) {
  try {
    if (as_value) {
      read_value<E>(nlohmann::json::parse(text));
    } else {
      read_text<E>(text);
    }
  } catch (const ReadError& e) {
    return e.what();
  }
  return "read succeeded";
}

TEST(DecisionVocabulariesTest, EveryMemberRoundTrips) {
  for (auto d : {HookDecision::allow, HookDecision::block, HookDecision::modify}) {
    EXPECT_EQ(read_text<HookDecision>(json::write_text(d)), d);
  }
  for (auto d : {PermissionDecision::allow_once, PermissionDecision::allow_for_session,
                 PermissionDecision::deny_once, PermissionDecision::deny_forever}) {
    EXPECT_EQ(read_text<PermissionDecision>(json::write_text(d)), d);
  }
  EXPECT_EQ(json::write_text(StreamSource::stderr_stream), R"("stderr")");
  EXPECT_EQ(read_text<PermissionDecision>(R"( "allow_for_session")"),
            PermissionDecision::allow_for_session);
}

TEST(DecisionVocabulariesTest, ObjectFormReadsAUnitMember) {
  EXPECT_EQ(read_text<PermissionDecision>(R"({"deny_forever":null})"),
            PermissionDecision::deny_forever);
  // The column is that of the last character read: in this text the word true ends at column 20.
  EXPECT_EQ(read_failure<PermissionDecision>(R"({"deny_forever":true})"),
            "invalid type: boolean `true`, expected unit variant at line 1 column 20");
}

TEST(DecisionVocabulariesTest, RefusalsNameTheSpellings) {
  EXPECT_EQ(
      read_failure<HookDecision>(R"("Allow")"),
      "unknown variant `Allow`, expected one of `allow`, `block`, `modify` at line 1 column 7");
  EXPECT_EQ(read_failure<PermissionDecision>(R"("allow_for_sessions")"),
            "unknown variant `allow_for_sessions`, expected one of `allow_once`, "
            "`allow_for_session`, `deny_once`, `deny_forever` at line 1 column 20");
  EXPECT_EQ(read_failure<StreamSource>(R"("stdin")"),
            "unknown variant `stdin`, expected `stdout` or `stderr` at line 1 column 7");
  EXPECT_EQ(read_failure<StreamSource>("3"), "expected value at line 1 column 1");
  // A parsed value has no position, so the message lacks the line and column, and it can name the
  // integer that the text reader rejected as no value at all.
  EXPECT_EQ(read_failure<StreamSource>("3", true),
            "invalid type: integer `3`, expected variant identifier");
  EXPECT_EQ(read_failure<StreamSource>(R"("stdin")", true),
            "unknown variant `stdin`, expected `stdout` or `stderr`");
}

}  // namespace
}  // namespace zembric::protocol
