/*
 * Checks when the cache starts an MCP server again and when it reuses the list it already has. The
 * servers are small `/bin/sh` scripts that append a line to a file at each start, so a test
 * compares that line count with the tools a bundle ends up with. Time comes from a manual clock
 * handed to the cache, which lets a test cross the reuse window without waiting. Two further tests
 * cover the probe command, which is run without the cache, and the probing of two servers at once.
 */
#include "context/probe_cache.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "context/probe_command.hpp"
#include "fixture_tree.hpp"
#include "support/manual_clock.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::FixtureTree;

constexpr std::chrono::milliseconds kGenerousCacheLimit = 120s;

// A server that counts its starts in `starts`, lists one tool and stays; or,
// failing, exits before it answers.
std::string counting_server(const fs::path& starts, bool fails) {
  // Comes before any `read`, so a start that then fails is counted too.
  std::string script = "echo >> '" + starts.string() + "'\n";
  if (fails) return script + "exit 0\n";
  // Each `read` blocks until the client sends a line, which keeps the replies in step with the
  // handshake. The ids 1 and 2 are fixed, so the client must number its requests that way.
  return script + R"(read init
echo '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{}}}'
read initialized
read list
echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"counted"}]}}'
exec sleep 600
)";
}

// A file that was never created gives 0, since the first `getline` fails at once.
std::size_t starts_in(const fs::path& starts) {
  std::ifstream file(starts);
  std::size_t lines = 0;
  for (std::string line; std::getline(file, line);) ++lines;
  return lines;
}

protocol::ContextBundle one_server_bundle() {
  protocol::ContextBundle bundle;
  bundle.mcp_catalog = {
      {.name = "counted", .transport = "stdio", .tools = {}, .allowed_by_default = true}};
  return bundle;
}

// Words after the script of `sh -c` become `$0`, `$1` and so on, which the script never reads:
// `extra` changes the definition but not what the server does.
McpServerDefinitions definitions_of(const std::string& script,
                                    std::vector<std::string> extra = {}) {
  std::vector<std::string> args{"-c", script};
  args.insert(args.end(), extra.begin(), extra.end());
  return {{"counted", {{"command", "/bin/sh"}, {"args", args}}}};
}

// The bundle starts with no tools on each call, so any counted afterwards were put there by this
// `populate`, from a probe or from the cache.
std::size_t tools_after(ProbeCache& cache, const McpServerDefinitions& definitions) {
  auto bundle = one_server_bundle();
  async::Runtime runtime;
  runtime.block_on([&]() -> async::Task<void> {
    co_await cache.populate(bundle, definitions, kGenerousCacheLimit, ServerProbes::unbounded());
  });
  return bundle.mcp_catalog[0].tools.size();
}

struct ReuseCase {
  std::string name;
  std::chrono::seconds elapsed;  // between the two builds
  bool definition_changed;
  bool server_fails;
  // Total over both builds, not just the second.
  std::size_t starts;
};

class ProbeReuseTest : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ProbeReuseTest, StartsTheServerOnlyWhenItsListIsNotFresh) {
  // A failing server exits without reading, and a write to its closed pipe would otherwise end the
  // whole test process by SIGPIPE instead of returning an error.
  std::signal(SIGPIPE, SIG_IGN);
  const auto& param = GetParam();
  FixtureTree tree;
  const fs::path starts = tree.root() / "starts";
  const std::string script = counting_server(starts, param.server_fails);
  auto clock = std::make_shared<test::ManualClock>();
  ProbeCache cache(clock);

  const std::size_t listed = param.server_fails ? 0 : 1;
  EXPECT_EQ(tools_after(cache, definitions_of(script)), listed);
  clock->advance(param.elapsed);
  EXPECT_EQ(tools_after(cache, definitions_of(script, param.definition_changed
                                                          ? std::vector<std::string>{"changed"}
                                                          : std::vector<std::string>{})),
            listed);
  EXPECT_EQ(starts_in(starts), param.starts);
}

// The first two cases pin the edge of the window: at 599 s the list is still reused (1 start), at
// exactly 600 s it has lapsed (2 starts).
INSTANTIATE_TEST_SUITE_P(
    Cases, ProbeReuseTest,
    ::testing::Values(ReuseCase{"WithinTheWindowNoServerStarts", 599s, false, false, 1},
                      ReuseCase{"LapsedWindowProbesAgain", 600s, false, false, 2},
                      ReuseCase{"ChangedDefinitionProbesAgain", 0s, true, false, 2},
                      ReuseCase{"FailedProbeIsNotKept", 0s, false, true, 2}),
    [](const auto& info) { return info.param.name; });

TEST(ProbeReuse, TheProbeCommandAlwaysAsksTheServer) {
  std::signal(SIGPIPE, SIG_IGN);
  FixtureTree tree;
  const fs::path starts = tree.root() / "starts";
  const std::string script = counting_server(starts, false);
  ProbeCache cache(std::make_shared<test::ManualClock>());
  // Fills the cache with this very script, so the second start counted below can only come from
  // the command.
  ASSERT_EQ(tools_after(cache, definitions_of(script)), 1u);

  std::string printed;
  ProbeCommandOptions options;
  options.print = [&](std::string_view text) { printed += text; };
  async::Runtime runtime;
  runtime.block_on([&] {
    return run_context_probe({{"counted", "claude", "/bin/sh", {"-c", script}, {}, {}}}, options);
  });
  EXPECT_EQ(printed, "[claude] counted ... OK - 1 tool(s): counted\n");
  EXPECT_EQ(starts_in(starts), 2u);
}

// Each server answers only once the other one has started: probed one after
// the other, the first would run out of time.
TEST(ProbeReuse, ServersAreProbedAtTheSameTime) {
  std::signal(SIGPIPE, SIG_IGN);
  FixtureTree tree;
  const auto waiting_server = [&](const std::string& own, const std::string& other) {
    return "touch '" + (tree.root() / own).string() + "'\nwhile [ ! -e '" +
           (tree.root() / other).string() + "' ]; do sleep 0.05; done\n" +
           counting_server(tree.root() / "starts", false);
  };
  protocol::ContextBundle bundle;
  bundle.mcp_catalog = {
      {.name = "a", .transport = "stdio", .tools = {}, .allowed_by_default = true},
      {.name = "b", .transport = "stdio", .tools = {}, .allowed_by_default = true}};
  const McpServerDefinitions definitions{
      {"a", {{"command", "/bin/sh"}, {"args", {"-c", waiting_server("a", "b")}}}},
      {"b", {{"command", "/bin/sh"}, {"args", {"-c", waiting_server("b", "a")}}}}};
  ProbeCache cache(std::make_shared<test::ManualClock>());
  async::Runtime runtime;
  runtime.block_on([&]() -> async::Task<void> {
    co_await cache.populate(bundle, definitions, std::chrono::milliseconds(30s),
                            ServerProbes::unbounded());
  });
  // Both counts matter: probed in turn, "a" would time out with none, yet "b" would still find the
  // marker "a" left and list its tool.
  EXPECT_EQ(bundle.mcp_catalog[0].tools.size(), 1u);
  EXPECT_EQ(bundle.mcp_catalog[1].tools.size(), 1u);
}

}  // namespace
}  // namespace zembric::context
