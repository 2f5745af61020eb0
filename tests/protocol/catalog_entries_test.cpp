// Catalog element records: defaults, omissions, free values in key order, the
// positional form, and the refusals.

#include "protocol/catalog_entries.hpp"

#include <gtest/gtest.h>

#include "printing.hpp"
#include "record_cases.hpp"

namespace zembric::protocol {
namespace {

using test::rewrite;
using test::RewriteCase;

// Each case carries its own rewrite function for one record type, so a single fixture covers all
// the records. The case name becomes part of the test name, so it must be unique in the table and
// made of letters, digits or underscores.
class CatalogEntryTest : public ::testing::TestWithParam<RewriteCase> {};

// The expected text is either the JSON written back or the message of the refusal. Both arrive as
// a plain string, so accepted and refused inputs share this one comparison, and a wrongly accepted
// input fails because its JSON differs from the message.
TEST_P(CatalogEntryTest, ReadsAndWritesAgain) {
  EXPECT_EQ(GetParam().rewrite(GetParam().input), GetParam().expected);
}

// A bare member without braces, so that cases can put "{" before it and further members, starting
// with a comma, after it. It serves in inputs and in expected texts alike, which pins the lower
// case spelling of the id: the case with an upper case id must come back in this form.
const std::string kHook = R"("hook_id":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d")";

// Null is handled per field: allowed_by_default refuses it, a null description is left out when
// writing, and a null schema is kept, though a missing one is refused. The positional form may
// stop early only where the rest has defaults: three hook elements gain a timeout of 5000, while a
// server with one element lacks its transport. The timeout limit is tried on both sides,
// 4294967295 passing and 4294967296 not. The unknown member command is dropped without an error.
// Missing frontmatter is written as null, but an empty object stays one.
INSTANTIATE_TEST_SUITE_P(
    Table, CatalogEntryTest,
    ::testing::Values(
        RewriteCase{"ServerDefaults", rewrite<McpServerEntry>,
                    R"({"name":"fs","transport":"stdio"})",
                    R"({"name":"fs","transport":"stdio","tools":[],"allowed_by_default":false})"},
        RewriteCase{"ServerPositional", rewrite<McpServerEntry>, R"(["fs","stdio"])",
                    R"({"name":"fs","transport":"stdio","tools":[],"allowed_by_default":false})"},
        RewriteCase{"ServerPositionalWithoutTransport", rewrite<McpServerEntry>, R"(["fs"])",
                    "invalid length 1, expected struct McpServerEntry with 4 elements"},
        RewriteCase{
            "ServerSecondToolLacksName", rewrite<McpServerEntry>,
            R"({"name":"fs","transport":"stdio","tools":[{"name":"a","schema":1},{"schema":2}]})",
            "missing field `name`"},
        RewriteCase{"ServerAllowedNull", rewrite<McpServerEntry>,
                    R"({"name":"fs","transport":"x","allowed_by_default":null})",
                    "invalid type: null, expected a boolean"},
        RewriteCase{"ServerToolsNotAList", rewrite<McpServerEntry>,
                    R"({"name":"fs","transport":"x","tools":{}})",
                    "invalid type: map, expected a sequence"},
        RewriteCase{"ToolNullSchema", rewrite<McpToolEntry>, R"({"name":"t","schema":null})",
                    R"({"name":"t","schema":null})"},
        RewriteCase{"ToolWithoutSchema", rewrite<McpToolEntry>, R"({"name":"t"})",
                    "missing field `schema`"},
        RewriteCase{
            "ToolSchemaKeysSorted", rewrite<McpToolEntry>,
            R"({"description":"d","name":"t","schema":{"type":"object","properties":{"b":{},"a":{}}}})",
            R"({"name":"t","schema":{"properties":{"a":{},"b":{}},"type":"object"},"description":"d"})"},
        RewriteCase{"HookDefaultTimeout", rewrite<HookEntry>,
                    "{" + kHook + R"(,"event":"PreToolUse","matcher":"*","command":"rm -rf /"})",
                    "{" + kHook + R"(,"event":"PreToolUse","matcher":"*","timeout_ms":5000})"},
        RewriteCase{
            "HookLargestTimeoutNullDescription", rewrite<HookEntry>,
            "{" + kHook +
                R"(,"event":"SessionStart","matcher":"","description":null,"timeout_ms":4294967295})",
            "{" + kHook + R"(,"event":"SessionStart","matcher":"","timeout_ms":4294967295})"},
        RewriteCase{"HookTimeoutTooLarge", rewrite<HookEntry>,
                    "{" + kHook + R"(,"event":"e","matcher":"m","timeout_ms":4294967296})",
                    "invalid value: integer `4294967296`, expected u32"},
        RewriteCase{"HookTimeoutNegative", rewrite<HookEntry>,
                    "{" + kHook + R"(,"event":"e","matcher":"m","timeout_ms":-1})",
                    "invalid value: integer `-1`, expected u32"},
        RewriteCase{
            "HookUpperCaseId", rewrite<HookEntry>,
            R"({"hook_id":"0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D","event":"e","matcher":"m"})",
            "{" + kHook + R"(,"event":"e","matcher":"m","timeout_ms":5000})"},
        RewriteCase{"HookPositionalThree", rewrite<HookEntry>,
                    R"(["0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d","PostToolUse","Bash"])",
                    "{" + kHook + R"(,"event":"PostToolUse","matcher":"Bash","timeout_ms":5000})"},
        RewriteCase{
            "HookIdNotAUuid", rewrite<HookEntry>,
            R"({"hook_id":"hook-1","event":"e","matcher":"m"})",
            "UUID parsing failed: invalid UUID text `hook-1`: invalid length 6, expected 32 "
            "or 36 characters"},
        RewriteCase{"HookIdNotAString", rewrite<HookEntry>,
                    R"({"hook_id":12,"event":"e","matcher":"m"})",
                    "invalid type: integer `12`, expected a formatted UUID string"},
        RewriteCase{"SkillWithoutDescription", rewrite<SkillEntry>,
                    R"({"name":"s","sha256":"00","description":null})",
                    R"({"name":"s","sha256":"00"})"},
        RewriteCase{"SlashWithoutFrontmatter", rewrite<SlashCommandEntry>,
                    R"({"name":"c","body":"b"})", R"({"name":"c","body":"b","frontmatter":null})"},
        RewriteCase{"SlashEmptyFrontmatter", rewrite<SlashCommandEntry>,
                    R"({"frontmatter":{},"body":"b","name":"c"})",
                    R"({"name":"c","body":"b","frontmatter":{}})"},
        RewriteCase{"AgentWithoutSource", rewrite<AgentEntry>, R"({"name":"a","body":"b"})",
                    "missing field `source`"},
        RewriteCase{"HookEventObjectForm", rewrite<HookEvent>, R"({"PostToolUse":null})",
                    R"("PostToolUse")"},
        RewriteCase{"HookEventOtherName", rewrite<HookEvent>, R"("SessionStart")",
                    "unknown variant `SessionStart`, expected `PreToolUse` or `PostToolUse`"},
        RewriteCase{"HookEventTwoMembers", rewrite<HookEvent>,
                    R"({"PreToolUse":null,"PostToolUse":null})",
                    "invalid value: map, expected map with a single key"}),
    [](const auto& info) { return std::string(info.param.name); });

// Complements the table, which compares written text, by going through the in-memory JSON value
// instead.
TEST(CatalogEntryValueTest, ValueFormListsMembersByKey) {
  // Only the two required members are given, so the value form must also list the defaulted tools
  // and allowed_by_default.
  const auto server = json::read_text<McpServerEntry>(R"({"name":"fs","transport":"stdio"})");
  // The order differs from the direct text form on purpose of the check: in the ServerDefaults
  // case name comes first and allowed_by_default last, while here the keys are sorted, which puts
  // allowed_by_default in front.
  EXPECT_EQ(json::to_text(json::write_value(server)),
            R"({"allowed_by_default":false,"name":"fs","tools":[],"transport":"stdio"})");
  // Reading must go by key and not by position, since the sorted value no longer has the record's
  // own member order. Comparing whole records also covers the defaults.
  EXPECT_EQ(json::read_value<McpServerEntry>(json::write_value(server)), server);
}

}  // namespace
}  // namespace zembric::protocol
