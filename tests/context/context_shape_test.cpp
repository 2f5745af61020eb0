#include "context/context_shape.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace zembric::context {
namespace {

using protocol::ContextBundle;

const util::Uuid kHookA = util::Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
const util::Uuid kHookB = util::Uuid::parse("7c9e6679-7425-40de-944b-e07fc1f90ae7");

protocol::McpServerEntry server(std::string name) {
  return {std::move(name), "stdio", {}, false};
}

ContextBundle sample_bundle() {
  ContextBundle bundle;
  bundle.bundle_version = "1.0";
  bundle.workdir = {"/home/me/app", "app"};
  bundle.system_instructions = {"claude", "global", "agents", "gemini"};
  bundle.conversation_history = {{"user", "hi", std::nullopt, std::nullopt}};
  bundle.mcp_catalog = {server("b"), server("a")};
  bundle.hook_catalog = {{kHookB, "PreToolUse", "*", std::nullopt, 5000},
                         {kHookA, "PostToolUse", "Bash", std::nullopt, 1000}};
  bundle.skills = {{"x", std::string(64, '0'), std::nullopt}};
  bundle.slash_commands = {{"deploy", "body", nullptr}};
  bundle.agents = {{"reviewer", "body", "claude"}};
  return bundle;
}

TEST(ShapeHash, IsTheDigestOfTheShapeLines) {
  ContextBundle bundle = sample_bundle();
  bundle.hook_catalog.clear();
  EXPECT_EQ(compute_shape_hash(bundle), protocol::sha256_hex("v1\napp\na\nb\n--\n--\nx\n"));
  EXPECT_EQ(compute_shape_hash(ContextBundle{}), protocol::sha256_hex("v1\n\n--\n--\n"));
  bundle = sample_bundle();
  EXPECT_EQ(compute_shape_hash(bundle),
            protocol::sha256_hex("v1\napp\na\nb\n--\n" + kHookA.to_string() + "\n" +
                                 kHookB.to_string() + "\n--\nx\n"));
}

TEST(ShapeHash, ChangesWithTheShapeOnly) {
  struct Case {
    const char* name;
    std::function<void(ContextBundle&)> edit;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"servers reordered", [](auto& b) { std::swap(b.mcp_catalog[0], b.mcp_catalog[1]); }, false},
      {"hooks reordered", [](auto& b) { std::swap(b.hook_catalog[0], b.hook_catalog[1]); }, false},
      {"instruction files edited",
       [](auto& b) {
         b.system_instructions = {"x", "y", "z", "w"};
       },
       false},
      {"history grows",
       [](auto& b) {
         b.conversation_history.push_back({"a", "b", {}, {}});
       },
       false},
      {"slash command edited", [](auto& b) { b.slash_commands[0].body = "other"; }, false},
      {"agent added",
       [](auto& b) {
         b.agents.push_back({"n", "b", "gemini"});
       },
       false},
      {"tool list filled",
       [](auto& b) {
         b.mcp_catalog[0].tools.push_back({"t", nullptr, std::nullopt});
       },
       false},
      {"consent and transport",
       [](auto& b) {
         b.mcp_catalog[0].allowed_by_default = true;
         b.mcp_catalog[0].transport = "http";
       },
       false},
      {"hook matcher and timeout",
       [](auto& b) {
         b.hook_catalog[0].matcher = "Edit";
         b.hook_catalog[0].timeout_ms = 1;
       },
       false},
      {"skill digest", [](auto& b) { b.skills[0].sha256 = std::string(64, '1'); }, false},
      {"workdir root", [](auto& b) { b.workdir.root = "/elsewhere/app"; }, false},
      {"server added", [](auto& b) { b.mcp_catalog.push_back(server("c")); }, true},
      {"server renamed", [](auto& b) { b.mcp_catalog[0].name = "bb"; }, true},
      {"server removed", [](auto& b) { b.mcp_catalog.pop_back(); }, true},
      {"same name twice", [](auto& b) { b.mcp_catalog.push_back(server("a")); }, true},
      {"hook removed", [](auto& b) { b.hook_catalog.pop_back(); }, true},
      {"skill renamed", [](auto& b) { b.skills[0].name = "y"; }, true},
      {"project renamed", [](auto& b) { b.workdir.project_name = "app2"; }, true},
  };
  const auto base = compute_shape_hash(sample_bundle());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ContextBundle bundle = sample_bundle();
    c.edit(bundle);
    EXPECT_EQ(compute_shape_hash(bundle) != base, c.changes);
  }
}

TEST(ContextFiltersApply, EachFlagEmptiesItsPartOnly) {
  struct Case {
    bool ContextFilters::*flag;
    std::function<void(ContextBundle&)> expected_edit;
  };
  const std::vector<Case> cases = {
      {&ContextFilters::include_claude_md, [](auto& b) { b.system_instructions.claude_md = ""; }},
      {&ContextFilters::include_user_global_claude_md,
       [](auto& b) { b.system_instructions.user_global = ""; }},
      {&ContextFilters::include_agents_md, [](auto& b) { b.system_instructions.agents_md = ""; }},
      {&ContextFilters::include_history, [](auto& b) { b.conversation_history.clear(); }},
      {&ContextFilters::include_mcp_catalog, [](auto& b) { b.mcp_catalog.clear(); }},
      {&ContextFilters::include_hook_catalog, [](auto& b) { b.hook_catalog.clear(); }},
      {&ContextFilters::include_skills, [](auto& b) { b.skills.clear(); }},
      {&ContextFilters::include_slash_commands, [](auto& b) { b.slash_commands.clear(); }},
  };
  ContextBundle all_off = sample_bundle();
  ContextFilters none;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    ContextFilters filters;
    filters.*cases[i].flag = false;
    none.*cases[i].flag = false;
    ContextBundle bundle = sample_bundle();
    const auto hash = compute_shape_hash(bundle);
    apply_context_filters(bundle, filters);
    ContextBundle expected = sample_bundle();
    cases[i].expected_edit(expected);
    EXPECT_EQ(bundle, expected);
    EXPECT_EQ(hash, compute_shape_hash(sample_bundle()));
    cases[i].expected_edit(all_off);
  }
  ContextBundle bundle = sample_bundle();
  apply_context_filters(bundle, none);
  EXPECT_EQ(bundle, all_off);
  EXPECT_EQ(bundle.system_instructions.gemini_md, "gemini");
  EXPECT_EQ(bundle.agents.size(), 1u);
  EXPECT_EQ(bundle.workdir.project_name, "app");

  bundle = sample_bundle();
  apply_context_filters(bundle, ContextFilters{});
  EXPECT_EQ(bundle, sample_bundle());
}

}  // namespace
}  // namespace zembric::context
