#include <gtest/gtest.h>

#include <csignal>

#include "context/catalog_commands.hpp"
#include "context/probe_command.hpp"

namespace zembric::context {
namespace {

TEST(FormatLocalCatalog, GroupsInKindOrder) {
  EXPECT_EQ(format_local_catalog({}),
            "No MCP servers / agents / skills found in your Claude or Gemini config.\n");
  const std::string seventy(70, 'd');
  const std::vector<LocalCatalogItem> items = {
      {"review", "skill", "claude", seventy + "X"},
      {"github", "mcp", "claude", ""},
      {"odd", "plugin", "claude", "never shown"},
      {"writer", "agent", "gemini", "Writes d\u00e9j\u00e0 vu"},
      {"figma", "mcp", "gemini", ""},
      {"pdf", "skill", "claude", seventy},
  };
  EXPECT_EQ(format_local_catalog(items),
            "MCP servers:\n"
            "  [claude] github\n"
            "  [gemini] figma\n"
            "Agents:\n"
            "  [gemini] writer - Writes d\u00e9j\u00e0 vu\n"
            "Skills:\n"
            "  [claude] review - " +
                seventy +
                "\n"
                "  [claude] pdf - " +
                seventy +
                "\n"
                "\nThese travel with delegations (per-item toggle + web management coming "
                "next).\n");
  // Cut by characters, not bytes.
  const std::string accents = "\u00e9";
  std::string long_accents;
  for (int i = 0; i < 71; ++i) long_accents += accents;
  std::string cut;
  for (int i = 0; i < 70; ++i) cut += accents;
  EXPECT_EQ(format_local_catalog({{"s", "skill", "claude", long_accents}}),
            "Skills:\n  [claude] s - " + cut +
                "\n\nThese travel with delegations (per-item toggle + web management coming "
                "next).\n");
}

TEST(FormatPulledSettings, MarksAndAllowlistSizes) {
  EXPECT_EQ(format_pulled_settings({}),
            "No catalog stored yet - run `zembric context push` first.\n"
            "\nAllowlist: 0 read, 0 edit, 0 bash pattern(s).\n");
  ContextSettings settings;
  settings.catalog = {{"github", "mcp", "claude", "ignored"}, {"pdf", "skill", "claude", ""}};
  settings.selections = {{"mcp:claude:github", false}};
  settings.allowlist = {{"/a", "/b"}, {"/a"}, {}};
  EXPECT_EQ(format_pulled_settings(settings),
            "Catalog (2 items, + travels / - blocked):\n"
            "  [-] mcp/github [claude]\n"
            "  [+] skill/pdf [claude]\n"
            "\nAllowlist: 2 read, 1 edit, 0 bash pattern(s).\n");
}

LocalMcpServerSpec fixture_server(std::string name, std::string mode) {
  return {std::move(name),
          "claude",
          "/usr/bin/python3",
          {std::string(ZEMBRIC_TEST_DATA_DIR) + "/probe_server.py", std::move(mode)},
          {},
          {}};
}

std::string probe(std::vector<LocalMcpServerSpec> specs,
                  std::chrono::milliseconds line_limit = std::chrono::seconds(30)) {
  std::string printed;
  ProbeCommandOptions options;
  options.line_limit = line_limit;
  options.print = [&](std::string_view text) { printed += text; };
  async::Runtime runtime;
  runtime.block_on([&] { return run_context_probe(std::move(specs), options); });
  return printed;
}

TEST(ProbeCommand, OneLinePerServerWhateverHappens) {
  std::signal(SIGPIPE, SIG_IGN);
  LocalMcpServerSpec remote{"remote", "gemini", std::nullopt, {}, {}, "https://mcp.example"};
  LocalMcpServerSpec missing{"missing", "gemini", "/nonexistent/server", {}, {}, {}};
  EXPECT_EQ(probe({fixture_server("good", "good"), remote, fixture_server("err", "error"), missing,
                   fixture_server("gone", "exit")}),
            "[claude] good ... OK - 2 tool(s): echo, add\n"
            "[claude] err ... OK - 0 tool(s): \n"
            "[gemini] missing ... FAILED to spawn: /nonexistent/server not found\n"
            "[claude] gone ... FAILED to spawn: it ended with exit status 3 before answering "
            "initialize\n");
}

TEST(ProbeCommand, ASilentServerRunsOutOfTimeAndTheNextOneStillRuns) {
  std::signal(SIGPIPE, SIG_IGN);
  EXPECT_EQ(
      probe({fixture_server("quiet", "silent"), {"missing", "claude", "/nonexistent", {}, {}, {}}},
            std::chrono::milliseconds(200)),
      "[claude] quiet ... FAILED to spawn: it did not answer initialize within 200 ms\n"
      "[claude] missing ... FAILED to spawn: /nonexistent not found\n");
}

TEST(ProbeCommand, NothingToProbe) {
  LocalMcpServerSpec remote{"remote", "gemini", std::nullopt, {}, {}, "https://mcp.example"};
  EXPECT_EQ(probe({remote}), "No stdio MCP servers found in your local Claude/Gemini config.\n");
  EXPECT_EQ(probe({}), "No stdio MCP servers found in your local Claude/Gemini config.\n");
}

}  // namespace
}  // namespace zembric::context
