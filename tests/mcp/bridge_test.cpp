// The MCP bridge served over files standing in for its standard streams,
// against a recording donor daemon on a socket of the test: the catalog, the
// order and parameters of the requests of each tool call, and the failures
// that end a call before its dispatch.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "async/runtime.hpp"
#include "ipc/params.hpp"
#include "mcp/bridge_server.hpp"
#include "platform/local_stream_socket.hpp"
#include "support/ipc_server_thread.hpp"
#include "support/recording_donor.hpp"
#include "support/run_process.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::mcp {
namespace {

using Json = nlohmann::json;

const auto kDelegation = util::Uuid::parse("0b6e6a52-0a9d-4c4e-9f5b-3c2d1e0f9a81");
const auto kHook = util::Uuid::parse("5f0c1a2b-3c4d-5e6f-8a9b-0c1d2e3f4a5b");

using zembric::test::RecordingDonor;

struct Served {
  std::vector<Json> lines;
  std::vector<Json> requests;
};

class BridgeTest : public zembric::test::TempHomeTest {
 protected:
  std::string socket_path() const { return (home() / "donor.sock").string(); }

  void start_donor(RecordingDonor::Script script) {
    donor_->script(std::move(script));
    thread_ = std::make_unique<zembric::test::IpcServerThread>(socket_path(), donor_);
  }

  // Runs the bridge until the end of `input`; every output line must be JSON.
  Served serve(const std::string& input, BridgeTiming timing = {}) {
    const auto in_path = home() / "stdin.txt";
    std::ofstream(in_path) << input;
    const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    auto served = serve_input(in, timing);
    ::close(in);
    return served;
  }

  // The same through a pipe, as a host gives it: `write_input` writes into
  // its other end on a thread of its own, and the end is closed after it.
  // The pipe is handed back in the blocking mode it came in.
  Served serve_from_pipe(const std::function<void(int)>& write_input) {
    int to_bridge[2];
    EXPECT_EQ(::pipe2(to_bridge, O_CLOEXEC), 0);
    std::thread writer([&write_input, fd = to_bridge[1]] {
      write_input(fd);
      ::close(fd);
    });
    auto served = serve_input(to_bridge[0], {});
    writer.join();
    EXPECT_EQ(::fcntl(to_bridge[0], F_GETFL) & O_NONBLOCK, 0);
    ::close(to_bridge[0]);
    return served;
  }

  Served serve_input(int in, BridgeTiming timing) {
    const auto out_path = home() / "stdout.txt";
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    async::Runtime runtime;
    runtime.block_on([&] {
      return serve_mcp_bridge(BridgeSetup{.delegation_id = kDelegation,
                                          .pipe_path = socket_path(),
                                          .input_fd = in,
                                          .output_fd = out,
                                          .timing = timing});
    });
    ::close(out);
    Served served;
    std::ifstream lines(out_path);
    for (std::string line; std::getline(lines, line);) served.lines.push_back(Json::parse(line));
    served.requests = donor_->seen();
    return served;
  }

  std::vector<std::string> durations() const {
    std::ifstream file(home() / ".zembric" / ("tools-" + kDelegation.to_string() + ".tmp"));
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }

  std::shared_ptr<RecordingDonor> donor_ = std::make_shared<RecordingDonor>();
  std::unique_ptr<zembric::test::IpcServerThread> thread_;
};

std::string call_line(int id, const std::string& tool, const Json& arguments) {
  return Json({{"jsonrpc", "2.0"},
               {"id", id},
               {"method", "tools/call"},
               {"params", {{"name", tool}, {"arguments", arguments}}}})
             .dump() +
         "\n";
}

protocol::McpServerEntry server(std::string name, bool allowed) {
  return {
      .name = std::move(name), .transport = "stdio", .tools = {}, .allowed_by_default = allowed};
}

protocol::HookEntry pre_tool_hook(std::string matcher) {
  return {.hook_id = kHook,
          .event = "PreToolUse",
          .matcher = std::move(matcher),
          .description = std::nullopt,
          .timeout_ms = 7000};
}

// The request that asks the donor to run the hook of pre_tool_hook() about
// the call of `tool_name` with `tool_args`.
Json hook_dispatch(const std::string& tool_name, const Json& tool_args) {
  return {{"method", "hook.dispatch"},
          {"params",
           {{"delegation_id", kDelegation.to_string()},
            {"hook_id", kHook.to_string()},
            {"event", "PreToolUse"},
            {"tool_name", tool_name},
            {"tool_args", tool_args},
            {"timeout_ms", 7000}}}};
}

// The request that relays the call of `method` with `params` to the donor.
Json tool_dispatch(const std::string& method, const Json& params) {
  return {{"method", "mcp.dispatch_tool"},
          {"params",
           {{"delegation_id", kDelegation.to_string()}, {"method", method}, {"params", params}}}};
}

TEST_F(BridgeTest, ServesTheLoopAndSendsEachStepInOrder) {
  RecordingDonor::Script script;
  script.catalog.servers = {server("notes + tasks", false)};
  script.catalog.hooks = {pre_tool_hook("Read|mcp__*")};
  script.dispatch = {true, Json{{"b", 1}, {"a", "x"}}, std::nullopt};
  start_donor(script);

  const auto served = serve(
      "{\"jsonrpc\":\"2.0\",\"id\":\"i\",\"method\":\"initialize\",\"params\":"
      "{\"protocolVersion\":\"2099-01-01\"}}\r\n"
      "  \n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n" +
      call_line(3, "read", {{"path", "/etc/hosts"}}) +
      call_line(4, "mcp__notes___tasks__call",
                {{"tool", "add"}, {"args", {{"text", "hi"}}}, {"rationale", "needed"}}) +
      "not json\n"
      "{\"id\":null,\"method\":\"resources/list\"}");

  ASSERT_EQ(served.lines.size(), 6u);
  EXPECT_EQ(served.lines[0]["id"], "i");
  EXPECT_EQ(served.lines[0]["result"]["protocolVersion"], "2024-11-05");
  EXPECT_EQ(served.lines[0]["result"]["serverInfo"],
            Json({{"name", "zembric-relay"}, {"version", "0.4.15"}}));
  const auto& tools = served.lines[1]["result"]["tools"];
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[3]["name"], "mcp__notes___tasks__call");
  EXPECT_EQ(served.lines[2]["result"]["content"][0]["text"], R"({"a":"x","b":1})");
  EXPECT_EQ(served.lines[3]["result"]["content"][0]["text"], R"({"a":"x","b":1})");
  EXPECT_FALSE(served.lines[3]["result"].contains("isError"));
  EXPECT_EQ(served.lines[4]["id"], nullptr);
  EXPECT_EQ(served.lines[4]["error"]["code"], -32700);
  EXPECT_EQ(served.lines[5]["error"],
            Json({{"code", -32601}, {"message", "Method not found: resources/list"}}));

  const auto delegation = kDelegation.to_string();
  const std::vector<Json> expected = {
      {{"method", "mcp.get_catalog"}, {"params", {{"delegation_id", delegation}}}},
      hook_dispatch("Read", {{"path", "/etc/hosts"}}),
      tool_dispatch("read", {{"path", "/etc/hosts"}}),
      hook_dispatch("mcp__notes___tasks__add", {{"text", "hi"}}),
      {{"method", "permission.dispatch"},
       {"params",
        {{"delegation_id", delegation},
         {"server_name", "notes + tasks"},
         {"tool_name", "add"},
         {"rationale", "needed"},
         {"timeout_ms", 30000}}}},
      tool_dispatch("mcp__notes___tasks__call",
                    {{"tool", "add"}, {"args", {{"text", "hi"}}}, {"rationale", "needed"}}),
  };
  EXPECT_EQ(served.requests, expected);

  const auto recorded = durations();
  ASSERT_EQ(recorded.size(), 2u);
  for (const auto& line : recorded) {
    EXPECT_FALSE(line.empty());
    EXPECT_EQ(line.find_first_not_of("0123456789"), std::string::npos) << line;
  }
}

// A hook written for one MCP tool holds the relayed calls of that tool: it is
// asked about the tool by its own name with the tool's own arguments, and
// what it puts in their place, its own form, which it is not asked about
// again, is what the call sends that tool.
TEST_F(BridgeTest, AHookOnAnMcpToolHoldsItsRelayedCalls) {
  RecordingDonor::Script script;
  script.catalog.servers = {server("notes", true)};
  script.catalog.hooks = {pre_tool_hook("mcp__notes__add")};
  script.hook = {protocol::HookDecision::modify, Json{{"text", "checked"}}, std::nullopt};
  start_donor(script);

  const auto served =
      serve(call_line(1, "mcp__notes__call", {{"tool", "list"}}) +
            call_line(2, "mcp__notes__call", {{"tool", "add"}, {"args", {{"text", "hi"}}}}));

  const auto delegation = kDelegation.to_string();
  const std::vector<Json> expected = {
      {{"method", "mcp.get_catalog"}, {"params", {{"delegation_id", delegation}}}},
      tool_dispatch("mcp__notes__call", {{"tool", "list"}}),
      hook_dispatch("mcp__notes__add", {{"text", "hi"}}),
      tool_dispatch("mcp__notes__call", {{"tool", "add"}, {"args", {{"text", "checked"}}}}),
  };
  EXPECT_EQ(served.requests, expected);
}

// The duration line is in place before the answer leaves: the model tool may
// end on its last answer, and the runner reads the file then. Here the
// duration file itself takes the answers, so its lines show the order.
TEST_F(BridgeTest, RecordsTheDurationBeforeAnswering) {
  RecordingDonor::Script script;
  script.dispatch = {true, Json{{"a", 1}}, std::nullopt};
  start_donor(script);
  const auto file = home() / ".zembric" / ("tools-" + kDelegation.to_string() + ".tmp");
  std::filesystem::create_directories(file.parent_path());
  std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
  const auto in_path = home() / "stdin.txt";
  std::ofstream(in_path) << call_line(1, "read", {{"path", "/etc/hosts"}});
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  async::Runtime runtime;
  runtime.block_on([&] {
    return serve_mcp_bridge(BridgeSetup{.delegation_id = kDelegation,
                                        .pipe_path = socket_path(),
                                        .input_fd = in,
                                        .output_fd = out,
                                        .timing = {}});
  });
  ::close(in);
  ::close(out);
  const auto lines = durations();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].find_first_not_of("0123456789"), std::string::npos) << lines[0];
  EXPECT_EQ(Json::parse(lines[1])["id"], 1);
}

// Outcomes that end a call with an isError result; `dispatched` says whether
// the donor saw a dispatch.
struct FailureCase {
  std::string name;
  std::function<void(RecordingDonor::Script&)> arrange;
  std::string tool;
  Json arguments;
  std::string text;
  bool dispatched;
};

class BridgeFailureTest : public BridgeTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(BridgeFailureTest, AnswersAnErrorResult) {
  RecordingDonor::Script script;
  script.catalog.servers = {server("notes", false), server("open", true)};
  script.catalog.hooks = {pre_tool_hook("Bash*")};
  GetParam().arrange(script);
  start_donor(script);

  const auto served = serve(call_line(9, GetParam().tool, GetParam().arguments));
  ASSERT_EQ(served.lines.size(), 1u);
  EXPECT_EQ(
      served.lines[0]["result"],
      Json({{"content", {{{"type", "text"}, {"text", GetParam().text}}}}, {"isError", true}}));
  const bool dispatched =
      !served.requests.empty() && served.requests.back()["method"] == "mcp.dispatch_tool";
  EXPECT_EQ(dispatched, GetParam().dispatched);
  EXPECT_EQ(durations().size(), GetParam().dispatched ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BridgeFailureTest,
    ::testing::Values(
        FailureCase{"HookBlocks",
                    [](auto& s) {
                      s.hook = {protocol::HookDecision::block, std::nullopt, "no rm"};
                    },
                    "bash",
                    {{"command", "rm -rf /"}},
                    "hook blocked: no rm",
                    false},
        FailureCase{"HookBlocksSilently",
                    [](auto& s) {
                      s.hook = {protocol::HookDecision::block, std::nullopt, std::nullopt};
                    },
                    "bash",
                    {{"command", "x"}},
                    "hook blocked: hook denied without explanation",
                    false},
        FailureCase{"HookModifiesWithoutArgs",
                    [](auto& s) {
                      s.hook = {protocol::HookDecision::modify, std::nullopt, std::nullopt};
                    },
                    "bash",
                    {{"command", "x"}},
                    "hook blocked: hook returned Modify but no modified_args \u2014 refusing",
                    false},
        FailureCase{"PermissionDenied",
                    [](auto& s) {
                      s.permission = {protocol::PermissionDecision::deny_forever, std::nullopt,
                                      std::nullopt};
                    },
                    "mcp__notes__call",
                    {{"args", Json::object()}},
                    "permission denied for notes.(unspecified): user denied access",
                    false},
        FailureCase{"ServerNotInCatalog", [](auto&) {}, "mcp__other__call", Json::object(),
                    "MCP server 'other' is not in the user's catalog", false},
        FailureCase{"ToolReportsError",
                    [](auto& s) {
                      s.dispatch = {false, std::nullopt, "disk full"};
                    },
                    "write",
                    {{"path", "/a"}, {"content", "b"}},
                    "disk full",
                    true},
        FailureCase{"CommandExitsNonZeroWithItsOutput",
                    [](auto& s) {
                      s.dispatch = {false,
                                    Json{{"exit_code", 1},
                                         {"stderr", "ValueError: bad input\n"},
                                         {"stdout", "ran 3 checks\n"}},
                                    "exit_code=1"};
                    },
                    "bash",
                    {{"command", "python3 check.py"}},
                    "exit_code=1\n{\"exit_code\":1,\"stderr\":\"ValueError: bad "
                    "input\\n\",\"stdout\":\"ran 3 checks\\n\"}",
                    true},
        FailureCase{"ToolFailsWithoutText",
                    [](auto& s) {
                      s.dispatch = {false, std::nullopt, std::nullopt};
                    },
                    "open_tool", Json::object(), "tool call failed", true}),
    [](const auto& info) { return info.param.name; });

TEST_F(BridgeTest, WithoutADonorListsTheBuiltInsAndReportsTheRelayError) {
  const auto served =
      serve("{\"id\":1,\"method\":\"tools/list\"}\n" + call_line(2, "read", {{"path", "/x"}}) +
            "{\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":5}}\n");
  ASSERT_EQ(served.lines.size(), 3u);
  EXPECT_EQ(served.lines[0]["result"]["tools"].size(), 3u);
  EXPECT_EQ(served.lines[1]["result"]["content"][0]["text"],
            "relay error: connecting to named pipe " + socket_path());
  EXPECT_EQ(served.lines[2]["error"],
            Json({{"code", -32602}, {"message", "tools/call requires params.name"}}));
  EXPECT_TRUE(durations().empty());
}

TEST_F(BridgeTest, OfficialSdkClientDrivesTheBridge) {
  const std::string peers = ZEMBRIC_SOURCE_DIR "/tests/peers";
  ASSERT_TRUE(std::filesystem::exists(peers + "/node_modules/@modelcontextprotocol/sdk"))
      << "run scripts/install-peers.sh";
  RecordingDonor::Script script;
  script.catalog.servers = {server("notes", false)};
  script.catalog.hooks = {pre_tool_hook("Bash")};
  script.hook = {protocol::HookDecision::block, std::nullopt, "no rm"};
  script.permission = {protocol::PermissionDecision::deny_once, std::nullopt, "not now"};
  script.dispatch_by_tool["write"] = {false, std::nullopt, "disk full"};
  start_donor(script);

  const Json env = {{"HOME", home().string()}, {"ZEMBRIC_TEST_IPC_SOCKET", socket_path()}};
  const auto run =
      zembric::test::run_process({"node", ZEMBRIC_TEST_DATA_DIR "/bridge_sdk_client.mjs", peers,
                                  ZEMBRIC_DAEMON_BINARY, env.dump(), kDelegation.to_string()});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto seen = Json::parse(run.out);
  EXPECT_EQ(seen["server"], Json({{"name", "zembric-relay"}, {"version", "0.4.15"}}));
  EXPECT_EQ(seen["tools"], Json({"read", "write", "bash", "mcp__notes__call"}));
  EXPECT_EQ(seen["read"], Json({{"text", "done"}, {"isError", false}}));
  EXPECT_EQ(seen["bash"], Json({{"text", "hook blocked: no rm"}, {"isError", true}}));
  EXPECT_EQ(seen["proxy"],
            Json({{"text", "permission denied for notes.add: not now"}, {"isError", true}}));
  EXPECT_EQ(seen["write"], Json({{"text", "disk full"}, {"isError", true}}));
  EXPECT_EQ(seen["transportErrors"], Json::array());

  std::vector<std::string> methods;
  for (const auto& request : donor_->seen()) methods.push_back(request["method"]);
  EXPECT_EQ(methods,
            (std::vector<std::string>{"mcp.get_catalog", "mcp.dispatch_tool", "hook.dispatch",
                                      "permission.dispatch", "mcp.dispatch_tool"}));
}

// Standard output carries response lines only, whatever the log level.
TEST_F(BridgeTest, StandardOutputHoldsOnlyResponses) {
  start_donor({});
  const auto run = zembric::test::run_process(
      {ZEMBRIC_DAEMON_BINARY, "mcp-bridge", "--delegation-id", kDelegation.to_string()},
      {.input = "{\"id\":1,\"method\":\"initialize\"}\n" + call_line(2, "read", {{"path", "/x"}}) +
                "oops\n{\"method\":\"notifications/initialized\"}\n",
       .env = {{"ZEMBRIC_TEST_IPC_SOCKET", socket_path()},
               {"ZEMBRIC_LOG_FILTER", "debug"},
               {"ZEMBRIC_LOG", "debug"}}});
  EXPECT_EQ(run.status, 0) << run.err;
  std::istringstream lines(run.out);
  std::vector<Json> ids;
  for (std::string line; std::getline(lines, line);) ids.push_back(Json::parse(line)["id"]);
  EXPECT_EQ(ids, (std::vector<Json>{1, 2, nullptr}));
}

// A host that has gone away ends the bridge with an error (status 1), not a
// signal death.
TEST_F(BridgeTest, AClosedOutputEndsTheBridgeWithAnError) {
  start_donor({});
  platform::ignore_broken_pipe_signal();
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[0]);
  const auto in_path = home() / "stdin.txt";
  std::ofstream(in_path) << "{\"id\":1,\"method\":\"ping\"}\n";
  const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
  async::Runtime runtime;
  std::string failure;
  try {
    runtime.block_on([&] {
      return serve_mcp_bridge(BridgeSetup{.delegation_id = kDelegation,
                                          .pipe_path = socket_path(),
                                          .input_fd = in,
                                          .output_fd = ends[1],
                                          .timing = {}});
    });
  } catch (const std::exception& error) {
    failure = error.what();
  }
  ::close(in);
  ::close(ends[1]);
  EXPECT_EQ(failure, "writing MCP response");

  const auto run = zembric::test::run_process(
      {"/bin/sh", "-c", "exec \"$0\" mcp-bridge --delegation-id \"$1\" 1>&-", ZEMBRIC_DAEMON_BINARY,
       kDelegation.to_string()},
      {.input = "{\"id\":1,\"method\":\"ping\"}\n",
       .env = {{"ZEMBRIC_TEST_IPC_SOCKET", socket_path()}}});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("cannot write to standard output"), std::string::npos) << run.err;
}

// A pipe, as a host gives it, is read as its bytes arrive: a request split
// across writes, a line longer than one read, a CRLF ending and an
// unterminated last line all arrive whole; the pipe is handed back in the
// blocking mode it came in.
TEST_F(BridgeTest, ReadsAPipeAsItsBytesArrive) {
  start_donor({});
  const auto long_ping =
      Json({{"id", 2}, {"method", "ping"}, {"params", {{"pad", std::string(20000, 'x')}}}}).dump();
  const std::vector<std::string> pieces = {"{\"id\":1,\"meth", "od\":\"ping\"}\r\n",
                                           long_ping + "\n", "{\"id\":3,\"method\":\"ping\"}"};
  const auto served = serve_from_pipe([&pieces](int fd) {
    for (const auto& piece : pieces) {
      ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<Json> ids;
  for (const auto& line : served.lines) ids.push_back(line["id"]);
  EXPECT_EQ(ids, (std::vector<Json>{1, 2, 3}));
}

// A request line past the sockets' 64 MiB, arriving through a pipe as a
// host sends it, is answered with a parse error instead of being gathered
// whole, and the next request is served.
TEST_F(BridgeTest, ALineOverTheLimitIsAnsweredWithAParseErrorAndServingGoesOn) {
  start_donor({});
  const auto served = serve_from_pipe([](int fd) {
    const std::string huge = "{\"id\":1,\"method\":\"ping\",\"params\":{\"pad\":\"" +
                             std::string((std::size_t{64} << 20) + 1, 'x') + "\"}}\n" +
                             "{\"id\":2,\"method\":\"ping\"}\n";
    for (std::size_t at = 0; at < huge.size();) {
      const auto wrote = ::write(fd, huge.data() + at, huge.size() - at);
      if (wrote <= 0) break;
      at += static_cast<std::size_t>(wrote);
    }
  });
  const auto& replies = served.lines;
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_EQ(replies[0]["id"], nullptr);
  EXPECT_EQ(replies[0]["error"]["code"], -32700);
  EXPECT_EQ(replies[0]["error"]["message"], "Parse error: line longer than 67108864 bytes");
  EXPECT_EQ(replies[1]["id"], 2);
}

// A donor daemon that accepts a request but never answers cannot hang the
// agent: the hook's own limit plus what the bridge waits past it (the
// person's question, the answer's way back) ends the call as a block.
TEST_F(BridgeTest, ASilentDonorEndsTheCallAtItsLimit) {
  RecordingDonor::Script script;
  // Short, yet long enough for the request to reach the donor however busy
  // the machine is.
  auto quick = pre_tool_hook("*");
  quick.timeout_ms = 2000;
  script.catalog.hooks = {quick};
  script.silent_hook = true;
  start_donor(script);
  const auto served = serve(call_line(1, "read", {{"path", "/x"}}),
                            BridgeTiming{.past_hook_run = std::chrono::milliseconds(10)});
  ASSERT_EQ(served.lines.size(), 1u);
  EXPECT_EQ(served.lines[0]["result"]["content"][0]["text"],
            "hook blocked: hook IPC failed: donor daemon did not answer within 2010 ms");
  EXPECT_EQ(served.requests.back()["method"], "hook.dispatch");
}

}  // namespace
}  // namespace zembric::mcp
