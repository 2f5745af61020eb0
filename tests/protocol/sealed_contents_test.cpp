// Sealed records: their JSON forms, and sealing and opening them with the
// context of each failing step.

#include "protocol/sealed_contents.hpp"

#include <gtest/gtest.h>

#include <tuple>

#include "printing.hpp"
#include "record_cases.hpp"
#include "secretbox_sealer.hpp"
#include "support/error_chain.hpp"

namespace zembric::protocol {
namespace {

using test::rewrite;
using test::RewriteCase;
using test::SecretboxSealer;

// Each case carries its record type inside the `rewrite` function pointer, so one untyped test
// body serves records of different types.
class SealedRecordFormTest : public ::testing::TestWithParam<RewriteCase> {};

TEST_P(SealedRecordFormTest, ReadsAndWritesAgain) {
  EXPECT_EQ(GetParam().rewrite(GetParam().input), GetParam().expected);
}

// The object is left open: cases that use it append the remaining members and the closing brace,
// which lets them vary or leave out `mcp_config`, `max_turns` and `context_bundle`.
const std::string kTaskHead =
    R"({"task_id":"6f1c2b9e-3d4a-4e8f-9a0b-1c2d3e4f5a6b","prompt":"p","allowed_tools":[])";

// Null is treated by member: a null `context_bundle`, `result` or `ttl_seconds` is dropped on
// writing, while a null `mcp_config` or `params` is kept, and a missing `mcp_config` is an error.
// `max_turns` ends at 4294967295, one below the refused value. Unknown members such as `jsonrpc`
// and `id` disappear, and keys inside free JSON come out sorted, so {"b":1,"a":2} becomes
// {"a":2,"b":1}. Arrays are read by position: a task may stop after five of its seven elements but
// not after four, and a grant may hold its decision alone, yet a tool result of one element is
// refused although the keyed form with only `success` is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, SealedRecordFormTest,
    ::testing::Values(
        RewriteCase{"TaskWithoutBundleOrDelta", rewrite<TaskEnvelope>,
                    kTaskHead + R"(,"mcp_config":{},"max_turns":0,"context_bundle":null})",
                    kTaskHead + R"(,"mcp_config":{},"max_turns":0})"},
        RewriteCase{"TaskNullMcpConfig", rewrite<TaskEnvelope>,
                    kTaskHead + R"(,"mcp_config":null,"max_turns":4294967295})",
                    kTaskHead + R"(,"mcp_config":null,"max_turns":4294967295})"},
        RewriteCase{"TaskWithoutMcpConfig", rewrite<TaskEnvelope>, kTaskHead + R"(,"max_turns":0})",
                    "missing field `mcp_config`"},
        RewriteCase{"TaskWithoutMaxTurns", rewrite<TaskEnvelope>,
                    kTaskHead + R"(,"mcp_config":{}})", "missing field `max_turns`"},
        RewriteCase{"TaskMaxTurnsTooLarge", rewrite<TaskEnvelope>,
                    kTaskHead + R"(,"mcp_config":{},"max_turns":4294967296})",
                    "invalid value: integer `4294967296`, expected u32"},
        RewriteCase{"TaskPositionalFive", rewrite<TaskEnvelope>,
                    R"(["6f1c2b9e-3d4a-4e8f-9a0b-1c2d3e4f5a6b","p",["read"],{"b":1,"a":2},7])",
                    R"({"task_id":"6f1c2b9e-3d4a-4e8f-9a0b-1c2d3e4f5a6b","prompt":"p",)"
                    R"("allowed_tools":["read"],"mcp_config":{"a":2,"b":1},"max_turns":7})"},
        RewriteCase{"TaskPositionalFour", rewrite<TaskEnvelope>,
                    R"(["6f1c2b9e-3d4a-4e8f-9a0b-1c2d3e4f5a6b","p",[],{}])",
                    "invalid length 4, expected struct TaskEnvelope with 7 elements"},
        RewriteCase{"TaskBrokenBundle", rewrite<TaskEnvelope>,
                    kTaskHead + R"(,"mcp_config":{},"max_turns":0,"context_bundle":{}})",
                    "missing field `bundle_version`"},
        RewriteCase{"ToolCallFromJsonRpcRequest", rewrite<ToolCallEnvelope>,
                    R"({"jsonrpc":"2.0","id":7,"method":"bash","params":{"cmd":"ls","cwd":null}})",
                    R"({"method":"bash","params":{"cmd":"ls","cwd":null}})"},
        RewriteCase{"ToolCallNullParams", rewrite<ToolCallEnvelope>,
                    R"({"method":"read","params":null})", R"({"method":"read","params":null})"},
        RewriteCase{"ToolResultOnlySuccess", rewrite<ToolResultEnvelope>, R"({"success":true})",
                    R"({"success":true})"},
        RewriteCase{"ToolResultNullResult", rewrite<ToolResultEnvelope>,
                    R"({"success":false,"result":null,"error":"exit 1"})",
                    R"({"success":false,"error":"exit 1"})"},
        RewriteCase{"ToolResultOnlyResult", rewrite<ToolResultEnvelope>, R"({"result":1})",
                    "missing field `success`"},
        RewriteCase{"ToolResultPositionalOnlySuccess", rewrite<ToolResultEnvelope>, "[true]",
                    "invalid length 1, expected struct ToolResultEnvelope with 3 elements"},
        RewriteCase{
            "HookRunEvent", rewrite<HookRunEnvelope>,
            R"({"hook_id":"h","event":"PostToolUse","tool_name":"bash","tool_args":[1],"timeout_ms":5000})",
            R"({"hook_id":"h","event":"PostToolUse","tool_name":"bash","tool_args":[1],"timeout_ms":5000})"},
        RewriteCase{
            "HookRunUnknownEvent", rewrite<HookRunEnvelope>,
            R"({"hook_id":"h","event":"Stop","tool_name":"bash","tool_args":[],"timeout_ms":1})",
            "unknown variant `Stop`, expected `PreToolUse` or `PostToolUse`"},
        RewriteCase{"HookResultOnlyModify", rewrite<HookResultEnvelope>, R"({"decision":"modify"})",
                    R"({"decision":"modify"})"},
        RewriteCase{"HookResultWithStderr", rewrite<HookResultEnvelope>,
                    R"({"stderr":"no\n","modified_args":{"y":2,"x":1},"decision":"block"})",
                    R"({"decision":"block","modified_args":{"x":1,"y":2},"stderr":"no\n"})"},
        RewriteCase{"PermissionRequestPositional", rewrite<PermissionRequestEnvelope>,
                    R"x(["github","(unspecified)"])x",
                    R"x({"server_name":"github","tool_name":"(unspecified)"})x"},
        RewriteCase{"PermissionGrantNullTtl", rewrite<PermissionGrantEnvelope>,
                    R"({"decision":"allow_for_session","ttl_seconds":null})",
                    R"({"decision":"allow_for_session"})"},
        RewriteCase{"PermissionGrantPositionalDecisionOnly", rewrite<PermissionGrantEnvelope>,
                    R"(["deny_forever"])", R"({"decision":"deny_forever"})"},
        RewriteCase{"PermissionGrantEqualDuplicates", rewrite<PermissionGrantEnvelope>,
                    R"({"decision":"deny_once","reason":"x","reason":"x"})",
                    "duplicate field `reason`"}),
    [](const auto& info) { return std::string(info.param.name); });

// One sample of each forwarded-call record.
const auto kSamples = std::make_tuple(
    ToolCallEnvelope{"mcp__github__call", nlohmann::json::parse(R"({"q":"ü","n":1.5})")},
    ToolResultEnvelope{false, nlohmann::json::parse(R"({"stdout":"x"})"), "exit status 2"},
    HookRunEnvelope{"hook-1", HookEvent::pre_tool_use, "bash", nullptr, 5000},
    HookResultEnvelope{HookDecision::modify, nlohmann::json::array(), std::nullopt},
    PermissionRequestEnvelope{"github", "search", "to find the issue"},
    PermissionGrantEnvelope{PermissionDecision::allow_for_session, std::nullopt, "ok"});

// The comma fold calls `f` on the samples in tuple order. Their types differ, so `f` has to be a
// generic callable that is instantiated once per record type.
template <class F>
void for_each_sample(F&& f) {
  std::apply([&](const auto&... sample) { (f(sample), ...); }, kSamples);
}

// T can't be deduced from the text, so callers name the record type they expect. The opened record
// is dropped, since only the chain of messages matters here.
template <class T>
std::vector<std::string> open_failure(std::string_view text, const EnvelopeSealer& sealer) {
  return zembric::test::failure_chain([&] { open_record<T>(text, sealer); });
}

TEST(SealedRecordTest, SealedRecordsOpenToEqualRecords) {
  const SecretboxSealer sealer(SecretboxSealer::key_of(7));
  for_each_sample([&](const auto& sample) {
    using T = std::decay_t<decltype(sample)>;
    // Sealing goes from record to JSON text, to nonce and box, to base64url text. `open_record`
    // undoes these steps in reverse, and the equality below needs all of them to agree.
    const auto text = seal_record(sample, sealer);
    // n bytes of JSON give an envelope of n + 40 bytes, 4(n + 40)/3 characters rounded up.
    const auto n = json::write_text(sample).size();
    // The 40 extra bytes are the 24-byte nonce and the 16-byte tag. Adding 2 before dividing
    // rounds up, which matches base64 without padding: for n = 40 the envelope has 80 bytes, and
    // (320 + 2) / 3 = 107, that is 26 full groups of four characters plus three for the two bytes
    // left over.
    EXPECT_EQ(text.size(), (4 * (n + 40) + 2) / 3);
    EXPECT_EQ(open_record<T>(text, sealer), sample);
    // The same record under the same key is sealed a second time, so a difference can only come
    // from the nonce drawn for each call. A repeated nonce under one key would break the secret
    // box's secrecy.
    EXPECT_NE(seal_record(sample, sealer), text) << "nonces must differ";
  });
}

TEST(SealedRecordTest, EachFailingStepNamesItsContext) {
  const SecretboxSealer sealer(SecretboxSealer::key_of(7));
  const SecretboxSealer other(SecretboxSealer::key_of(8));
  for_each_sample([&](const auto& sample) {
    using T = std::decay_t<decltype(sample)>;
    // The type tag picks the step names for the record without needing a value of it. The expected
    // contexts come from this same table, so the test checks which step reports a failure, not the
    // wording of the names.
    constexpr auto steps = sealing_steps(std::type_identity<T>{});
    // "+" belongs to the standard base64 alphabet, whereas base64url uses "-" and "_", so the text
    // fails before the sealer is reached.
    auto chain = open_failure<T>("not+base64url", sealer);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], steps.decoding);

    // The text is a well-formed envelope made with another key. It passes base64url decoding and
    // is long enough, so the first thing to fail is the tag check.
    chain = open_failure<T>(seal_record(sample, other), sealer);
    EXPECT_EQ(chain, (std::vector<std::string>{std::string(steps.opening),
                                               "decryption failed — authentication tag mismatch"}));

    // The empty array is sealed under the right key, so decoding and opening both succeed and only
    // parsing can fail. It is read as a positional record with no elements, hence "invalid length
    // 0" for each of the sample types.
    chain = open_failure<T>(util::encode_base64url(sealer.seal(util::bytes_of("[]"))), sealer);
    ASSERT_EQ(chain.size(), 2u);
    EXPECT_EQ(chain[0], steps.parsing);
    EXPECT_TRUE(chain[1].starts_with("invalid length 0, expected struct ")) << chain[1];

    // 24 bytes are exactly one nonce with nothing behind it, which the sealer refuses by length
    // before it tries the key. The content of the bytes plays no part.
    chain = open_failure<T>(util::encode_base64url(util::Bytes(24, 0)), sealer);
    EXPECT_EQ(chain,
              (std::vector<std::string>{std::string(steps.opening), "ciphertext too short"}));
  });
}

}  // namespace
}  // namespace zembric::protocol
