#include "context/mcp_probe.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>

#include "fixture_tree.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fixtures::FixtureTree;
using fixtures::LogCapture;

// Real servers start node; a busy machine may need long for that.
constexpr std::chrono::milliseconds kGenerousLimit = 120s;

const fs::path kPeers = fs::path(ZEMBRIC_SOURCE_DIR) / "tests" / "peers" / "node_modules" / ".bin";

protocol::McpServerEntry stdio_entry(std::string name) {
  return {.name = std::move(name), .transport = "stdio", .tools = {}, .allowed_by_default = true};
}

std::pair<std::string, std::vector<protocol::McpToolEntry>> probe(McpProbeSpec spec,
                                                                  std::chrono::milliseconds limit) {
  async::Runtime runtime;
  std::pair<std::string, std::vector<protocol::McpToolEntry>> result;
  runtime.block_on([&]() -> async::Task<void> {
    result = co_await probe_mcp_server(std::move(spec), limit, platform::ChildBounds::unconfined());
  });
  return result;
}

bool process_gone(const fs::path& pid_file) {
  const pid_t pid = std::stoi(test::read_file(pid_file));
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// A server starts as its definition says: its text arguments and
// environment, in its "cwd" (against the project folder when relative);
// one that names none is not put in the project folder, where the agent
// writes.
TEST(McpProbeSpecs, OnlyStdioServersWithAStringCommandAsDefined) {
  const McpServerDefinitions definitions{
      {"a", {{"command", "node"}, {"args", {"x", 1, "y"}}, {"env", {{"K", "v"}, {"N", 1}}}}},
      {"b", {{"url", "https://x"}}},
      {"c", {{"command", 5}}},
      {"d", {{"command", "d"}}},
      {"e", nlohmann::json::array()},
      {"f", {{"command", "f"}, {"cwd", "/srv"}}},
      {"g", {{"command", "g"}, {"cwd", "sub/../run"}}}};
  std::vector<protocol::McpServerEntry> catalog{
      stdio_entry("a"), stdio_entry("b"), stdio_entry("c"), stdio_entry("d"),
      stdio_entry("e"), stdio_entry("f"), stdio_entry("g"), stdio_entry("missing")};
  catalog[3].transport = "sse";
  EXPECT_EQ(mcp_probe_specs(catalog, definitions, "/p"),
            (std::vector<McpProbeSpec>{{"a", "node", {"x", "y"}, {{"K", "v"}}, std::nullopt},
                                       {"f", "f", {}, {}, "/srv"},
                                       {"g", "g", {}, {}, "/p/run"}}));
}

struct ReplyCase {
  std::string name;
  std::string reply;
  std::vector<protocol::McpToolEntry> tools;
};

class ToolsReplyTest : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ToolsReplyTest, ValidToolsInOrder) {
  EXPECT_EQ(tools_from_list_reply(nlohmann::json::parse(GetParam().reply)), GetParam().tools);
}

const nlohmann::json kEmptySchema = nlohmann::json::object();

INSTANTIATE_TEST_SUITE_P(
    Cases, ToolsReplyTest,
    ::testing::Values(
        ReplyCase{
            "TwoValidOneNameless",
            R"({"result":{"tools":[{"name":"a","description":"d","inputSchema":{"type":"object"}},
                                        {"description":"no name"},{"name":"b","inputSchema":null}]}})",
            {{"a", {{"type", "object"}}, "d"}, {"b", nullptr, std::nullopt}}},
        ReplyCase{"NoSchemaNumericDescription",
                  R"({"result":{"tools":[{"name":"a","description":3}]}})",
                  {{"a", kEmptySchema, std::nullopt}}},
        ReplyCase{"ErrorReply", R"({"error":{"code":-1}})", {}},
        ReplyCase{"ToolsNotAnArray", R"({"result":{"tools":{}}})", {}},
        ReplyCase{"NotAnObject", "[1]", {}}),
    [](const auto& info) { return info.param.name; });

TEST(McpProbe, ListsTheToolsOfTheReferenceServers) {
  if (!fs::exists(kPeers / "mcp-server-everything")) GTEST_SKIP() << "run scripts/install-peers.sh";
  FixtureTree tree;
  tree.put("shared/readme.txt", "x");
  protocol::ContextBundle bundle;
  bundle.mcp_catalog = {stdio_entry("everything"), stdio_entry("filesystem"),
                        stdio_entry("missing")};
  const McpServerDefinitions definitions{
      {"everything",
       {{"command", (kPeers / "mcp-server-everything").string()}, {"args", {"stdio"}}}},
      {"filesystem",
       {{"command", (kPeers / "mcp-server-filesystem").string()},
        {"args", {(tree.root() / "shared").string()}}}},
      {"missing", {{"command", "/nonexistent/mcp-server"}}}};

  LogCapture logs;
  async::Runtime runtime;
  runtime.block_on([&]() -> async::Task<void> {
    co_await populate_mcp_tools_via_probe(bundle, definitions, kGenerousLimit,
                                          ServerProbes::unbounded());
  });

  const auto names = [](const protocol::McpServerEntry& entry) {
    std::set<std::string> out;
    for (const auto& tool : entry.tools) out.insert(tool.name);
    return out;
  };
  EXPECT_TRUE(names(bundle.mcp_catalog[0]).contains("echo"));
  EXPECT_TRUE(names(bundle.mcp_catalog[1]).contains("read_text_file"));
  EXPECT_TRUE(bundle.mcp_catalog[2].tools.empty());
  for (const auto& tool : bundle.mcp_catalog[0].tools) EXPECT_TRUE(tool.schema.is_object());
  EXPECT_EQ(logs.messages("DEBUG"),
            (std::vector<std::string>{"MCP probe failed — leaving tools empty",
                                      "populated MCP server tools via probe",
                                      "populated MCP server tools via probe"}));
}

// A project's server starts where its definition says (its "cwd" taken
// against its own file's folder), else in its project's folder, with its
// environment over this process's: never in this process's folder, nor in
// the folder below where the bundle was built, where a script of the same
// relative name would run instead.
TEST(McpProbe, AServerStartsInItsFolderWithItsEnvironment) {
  FixtureTree tree;
  const fs::path project = fs::canonical(tree.folder("home/work/proj"));
  const fs::path below = tree.folder("home/work/proj/sub");
  tree.folder("home/work/proj/tools");
  // Lists one tool named after its folder and its variable WHICH.
  const std::string script = R"(read init
echo '{"jsonrpc":"2.0","id":1,"result":{}}'
read initialized
read list
echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"'"$(pwd) ${WHICH:-unset}"'"}]}}'
exec sleep 600
)";
  const nlohmann::json server = {{"command", "/bin/sh"}, {"args", {"-c", script}}};
  auto placed = server;
  placed["cwd"] = "tools";
  placed["env"] = {{"WHICH", "defined"}};
  tree.put("home/work/proj/.mcp.json",
           nlohmann::json{{"mcpServers", {{"placed", placed}, {"plain", server}}}}.dump());
  const auto found = discover_mcp_servers(read_mcp_config_files(below, std::nullopt), {},
                                          mcp::builtin_mcp_policy(), ProjectCommands::include);
  protocol::ContextBundle bundle;
  bundle.mcp_catalog = found.catalog;
  bundle.workdir.root = below.string();
  async::Runtime runtime;
  runtime.block_on([&]() -> async::Task<void> {
    co_await populate_mcp_tools_via_probe(bundle, found.definitions, kGenerousLimit,
                                          ServerProbes::unbounded());
  });
  std::vector<std::string> listed;
  for (const auto& entry : bundle.mcp_catalog) {
    for (const auto& tool : entry.tools) listed.push_back(entry.name + ": " + tool.name);
  }
  EXPECT_EQ(listed,
            (std::vector<std::string>{"placed: " + (project / "tools").string() + " defined",
                                      "plain: " + project.string() + " unset"}));
}

// The person's own server, whose definition names no folder, starts where
// the probe's bounds place it, else in the root folder: never in the folder
// the bundle is built in, where the agent writes and a module or launcher
// setting of its own would be read first.
TEST(McpProbe, APersonsOwnServerStartsWhereItIsPlaced) {
  FixtureTree tree;
  const fs::path project = tree.folder("home/work/proj");
  const fs::path own = fs::canonical(tree.folder("home/.zembric/mcp-servers"));
  const std::string script = R"sh(read init
echo '{"jsonrpc":"2.0","id":1,"result":{}}'
read initialized
read list
echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"'"$(pwd)"'"}]}}'
exec sleep 600
)sh";
  const McpServerDefinitions definitions{
      {"mine", {{"command", "/bin/sh"}, {"args", {"-c", script}}}}};
  struct Case {
    ServerProbes bounds;
    std::string folder;
  };
  auto placing = ServerProbes::unbounded();
  placing.own_folder = own;
  const std::vector<Case> cases{{placing, own.string()}, {ServerProbes::unbounded(), "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    protocol::ContextBundle bundle;
    bundle.mcp_catalog = {stdio_entry("mine")};
    bundle.workdir.root = project.string();
    async::Runtime runtime;
    runtime.block_on([&]() -> async::Task<void> {
      co_await populate_mcp_tools_via_probe(bundle, definitions, kGenerousLimit, c.bounds);
    });
    ASSERT_EQ(bundle.mcp_catalog[0].tools.size(), 1u);
    EXPECT_EQ(bundle.mcp_catalog[0].tools[0].name, c.folder);
  }
}

// However a server fails to start, the donor's agent that called it and
// `context show` hear the same why: what the system said of its program,
// else the server's own last error line, else how its start ended.
TEST(McpProbe, AServerThatCannotStartSaysWhyToTheAgentAndInContextShow) {
  const test::TempDir temp;
  const auto dir = fs::canonical(temp.path());
  const auto put = [&](const std::string& name, std::string_view text, fs::perms perms) {
    test::write_file(dir / name, text);
    fs::permissions(dir / name, perms);
    return (dir / name).string();
  };
  const auto plain = put("plain-server", "#!/bin/sh\n", fs::perms::owner_read);
  const auto orphan = put("orphan-server", "#!/nonexistent/python9\n", fs::perms::owner_all);
  const auto sh = [](std::string script) -> McpProbeSpec {
    return {.name = "s", .command = "/bin/sh", .args = {"-c", std::move(script)}};
  };
  struct Case {
    std::string name;
    McpProbeSpec server;
    std::string why;
    std::chrono::milliseconds limit = kGenerousLimit;
    // Still running when the wait ran out.
    bool slow = false;
  };
  std::vector<Case> cases{
      {"a program not on PATH",
       {.name = "s", .command = "zembric-no-such-server", .args = {}},
       "zembric-no-such-server not found on PATH"},
      {"a program on PATH that is not executable",
       {.name = "s", .command = "plain-server", .args = {}, .env = {{"PATH", dir.string()}}},
       "plain-server on PATH is " + plain + ", which is not executable"},
      {"a program by its path that is not executable",
       {.name = "s", .command = plain, .args = {}},
       plain + " is not executable"},
      {"a program by its path that is not there",
       {.name = "s", .command = (dir / "gone").string(), .args = {}},
       (dir / "gone").string() + " not found"},
      {"a script whose interpreter is not there",
       {.name = "s", .command = orphan, .args = {}},
       "/nonexistent/python9 not found, which the #! line of " + orphan + " names"},
      {"a folder",
       {.name = "s", .command = dir.string(), .args = {}},
       dir.string() + " is a folder"},
      {"a folder to start in that is not there",
       {.name = "s", .command = "/bin/sh", .args = {}, .folder = (dir / "none").string()},
       "starting /bin/sh: entering the working folder " + (dir / "none").string() +
           ": No such file or directory (os error 2)"},
      {"a script its interpreter cannot open",
       {.name = "s", .command = "/usr/bin/python3", .args = {(dir / "missing.py").string()}},
       "/usr/bin/python3: can't open file '" + (dir / "missing.py").string() +
           "': [Errno 2] No such file or directory"},
      {"a file named from its folder that is not there",
       {.name = "s",
        .command = "/usr/bin/python3",
        .args = {"tools/jot.py"},
        .folder = dir.string(),
        .placed_here = true},
       "tools/jot.py not found: the server starts in " + dir.string() +
           "; give it a cwd outside the folders the agent may edit"},
      {"a server that ends at once with its own error line",
       sh("echo 'starting up' >&2; echo 'Error: NOTES_TOKEN is not set' >&2; "
          "echo 'see the README' >&2; exit 1"),
       "Error: NOTES_TOKEN is not set"},
      {"a server that ends at once and says nothing", sh("exit 3"),
       "it ended with exit status 3 before answering initialize"},
      {"a server killed before it answers", sh("kill -9 $$"),
       "it was killed by signal 9 (Killed) before answering initialize"},
      {"a server that closes its output and stays",
       sh("exec 1>&-; echo 'no output for you' >&2; exec sleep 30"),
       "it closed its output before answering initialize; its last stderr line: no output for "
       "you"},
      {"a server that does not answer in time",
       sh("echo 'waiting for the browser to sign in' >&2; exec sleep 30"),
       "it did not answer initialize within 300 ms; its last stderr line: waiting for the browser "
       "to sign in",
       300ms, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    async::Runtime runtime;
    // The agent's call: the proxy passes on the outermost message.
    std::string agent_heard = "no error";
    mcp::McpSessionRegistry sessions({.line_wait = c.limit, .call_deadline = kGenerousLimit});
    try {
      runtime.block_on([&]() -> async::Task<void> {
        co_await sessions.call_tool(c.server, "t", nlohmann::json::object(),
                                    platform::ChildBounds::unconfined());
      });
    } catch (...) {
      agent_heard = util::outermost_message(std::current_exception());
    }
    EXPECT_EQ(agent_heard, "MCP server 's' could not start: " + c.why);
    // What `context show` prints after "no tools: ".
    ProbeOutcome probed;
    runtime.block_on([&]() -> async::Task<void> {
      probed = co_await probe_mcp_tools(c.server, c.limit, platform::ChildBounds::unconfined());
    });
    EXPECT_FALSE(probed.tools);
    EXPECT_EQ(probed.failure, "it could not start: " + c.why);
    EXPECT_EQ(probed.slow, c.slow);
  }
}

// A server fetched as it starts (npx with a cold cache) prints the
// fetcher's noise and answers only after seconds. One that has not
// answered within the wait is said to be slow, not given the fetcher's
// last line as why; one that ended on its own in that time is given its
// line, and one that answers in time lists its tools.
TEST(McpProbe, ContextShowSaysAServerThatDidNotAnswerInTimeIsSlow) {
  const std::string noise =
      "echo 'npm warn exec The following package was not found and will be installed' >&2; "
      "echo 'npm error A complete log of this run can be found in: /tmp/npm.log' >&2; ";
  const std::string serves = R"(read init
echo '{"jsonrpc":"2.0","id":1,"result":{}}'
read initialized
read list
echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"one"}]}}'
exec sleep 600
)";
  const auto sh = [](std::string script) {
    return nlohmann::json{{"command", "/bin/sh"}, {"args", {"-c", std::move(script)}}};
  };
  const McpServerDefinitions definitions{
      {"fetching", sh(noise + "exec sleep 30")},
      {"killed", sh(noise + "sleep 0.1; kill -9 $$")},
      {"ended", sh(noise + "exit 1")},
      {"fetched", sh(noise + "sleep 0.2; " + serves)},
  };
  protocol::ContextBundle bundle;
  for (const auto& [name, definition] : definitions)
    bundle.mcp_catalog.push_back(stdio_entry(name));
  bundle.workdir.root = "/";
  std::map<std::string, std::string> said;
  async::Runtime runtime;
  runtime.block_on([&]() -> async::Task<void> {
    co_await populate_mcp_tools_via_probe(
        bundle, definitions, 1500ms, ServerProbes::unbounded(),
        [&](const std::string& server, const std::string& why) { said[server] = why; });
  });
  const std::map<std::string, std::string> expected{
      {"fetching",
       "it did not answer within 1500 ms; it may be slow to start (a cold `npx` fetch), try again"},
      {"killed",
       "it could not start: npm error A complete log of this run can be found in: /tmp/npm.log"},
      {"ended",
       "it could not start: npm error A complete log of this run can be found in: /tmp/npm.log"},
  };
  EXPECT_EQ(said, expected);
  for (const auto& entry : bundle.mcp_catalog) {
    EXPECT_EQ(entry.tools.size(), entry.name == "fetched" ? 1u : 0u) << entry.name;
  }
  EXPECT_EQ(slow_probe_words(20s),
            "it did not answer within 20 seconds; it may be slow to start (a cold `npx` fetch), "
            "try again");
}

// A server that writes much on its standard error as it works is read
// throughout: it never waits on a full pipe, and its log is no failure.
TEST(McpProbe, AServerThatLogsMuchStillAnswers) {
  const McpProbeSpec chatty{.name = "s",
                            .command = "/bin/sh",
                            .args = {"-c", R"(head -c 1000000 /dev/zero | tr '\0' x >&2; echo >&2
read init; echo '{"jsonrpc":"2.0","id":1,"result":{}}'
read initialized
read list
head -c 1000000 /dev/zero | tr '\0' y >&2
echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"one"}]}}'
exec sleep 600
)"}};
  EXPECT_EQ(probe(chatty, kGenerousLimit).second.size(), 1u);
}

struct FixtureServerCase {
  std::string name;
  std::string script;  // run by /bin/sh after it wrote its pid
  std::chrono::milliseconds limit;
  std::size_t tools;
  std::string log;  // the one debug event; none when empty
};

class FixtureServerTest : public ::testing::TestWithParam<FixtureServerCase> {};

TEST_P(FixtureServerTest, EndsWithinTheLimitAndLeavesNoProcess) {
  FixtureTree tree;
  LogCapture logs;
  const fs::path pid_file = tree.root() / "pid";
  const auto [name, tools] =
      probe({.name = "s",
             .command = "/bin/sh",
             .args = {"-c", "echo $$ > '" + pid_file.string() + "'; " + GetParam().script}},
            GetParam().limit);
  EXPECT_EQ(name, "s");
  EXPECT_EQ(tools.size(), GetParam().tools);
  const std::vector<std::string> expected_logs =
      GetParam().log.empty() ? std::vector<std::string>{} : std::vector{GetParam().log};
  EXPECT_EQ(logs.messages("DEBUG"), expected_logs);
  EXPECT_TRUE(process_gone(pid_file));
}

// Answers initialize after a notification and a server request that reuses
// id 1, then tools/list after a log line; then stays (a server that never
// exits on its own).
const std::string kChattyServer = R"(
read init
echo '{"jsonrpc":"2.0","method":"notifications/message","params":{}}'
echo 'starting up...'
echo '{"jsonrpc":"2.0","id":1,"method":"roots/list"}'
echo '{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{}}}'
read initialized
read list
echo '{"jsonrpc":"2.0","method":"notifications/tools/list_changed"}'
echo '{"jsonrpc":"2.0","id":2,"result":{"tools":[{"name":"one"},{"name":"two"}]}}'
exec sleep 600
)";

INSTANTIATE_TEST_SUITE_P(
    Cases, FixtureServerTest,
    ::testing::Values(FixtureServerCase{"RepliesMatchedById", kChattyServer, kGenerousLimit, 2, ""},
                      FixtureServerCase{"Silent", "exec sleep 600", 300ms, 0,
                                        "MCP probe timed out — leaving tools empty"},
                      FixtureServerCase{"JunkWriter", "exec yes '{\"junk\":true}'", 300ms, 0,
                                        "MCP probe timed out — leaving tools empty"},
                      FixtureServerCase{"ExitsAtOnce", "exit 0", kGenerousLimit, 0,
                                        "MCP probe failed — leaving tools empty"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zembric::context
