// One `tools/call` through `zembric-daemon mcp-bridge` (standard input to
// standard output, the bridge forwarding the call to a donor daemon's IPC
// socket served by the real IPC server in this process) beside the bare
// transport the same call needs: a line through a child's pipes (`cat`) plus
// a line over a fresh local socket connection, as the bridge opens one per
// call. The rest is the process's own work: the IPC client call alone is
// measured too. p50 is reported in microseconds.
//
// Usage: build/release/bench/mcp_tool_call_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "bench_sockets.hpp"
#include "ipc/basic_handler.hpp"
#include "ipc/client.hpp"

extern char** environ;

namespace {

using namespace zembric;
using namespace zembric::bench;

const std::string kDelegation = "6f1c2a3e-4b5d-4e6f-8a9b-0c1d2e3f4a5b";
const std::string kToolCallLine =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read","arguments":{"path":"/etc/hosts"}}})"
    "\n";
const std::string kDispatchLine =
    R"({"jsonrpc":"2.0","id":1,"method":"mcp.dispatch_tool","params":{"delegation_id":")" +
    kDelegation + R"(","method":"read","params":{"path":"/etc/hosts"}}})" + "\n";

// The donor daemon's side: the catalog is empty, every dispatch succeeds.
class Donor : public ipc::BasicIpcHandler {
 public:
  Donor() : BasicIpcHandler("0.4.15", Clock::now()) {}
  async::Task<ipc::McpGetCatalogResult> mcp_get_catalog(ipc::McpGetCatalogParams) const override {
    co_return ipc::McpGetCatalogResult{};
  }
  async::Task<ipc::McpDispatchToolResult> mcp_dispatch_tool(
      ipc::McpDispatchToolParams) const override {
    co_return ipc::McpDispatchToolResult{true, nlohmann::json("127.0.0.1 localhost"), std::nullopt};
  }
};

// A child with its standard input and output on pipes of ours.
class Child {
 public:
  Child(std::vector<std::string> args, std::vector<std::string> extra_env) {
    int to_child[2];
    int from_child[2];
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** entry = environ; *entry != nullptr; ++entry) envp.push_back(*entry);
    for (auto& entry : extra_env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
      throw std::runtime_error("spawn failed");
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    input_ = to_child[1];
    output_ = from_child[0];
  }
  ~Child() {
    ::close(input_);
    ::close(output_);
    ::waitpid(pid_, nullptr, 0);
  }

  void round_trip(const std::string& line, std::string& answer) const {
    write_all(input_, line);
    read_line(output_, answer);
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

IpcServerThread& donor() {
  static auto* server =
      new IpcServerThread(bench_folder() + "/donor.sock", std::make_shared<Donor>());
  return *server;
}
EchoServer& echo_server() {
  static auto* server = new EchoServer(bench_folder() + "/echo.sock");
  return *server;
}

void BM_BridgeToolCall(benchmark::State& state) {
  const Child bridge({ZEMBRIC_DAEMON_BINARY, "mcp-bridge", "--delegation-id", kDelegation},
                     {"ZEMBRIC_TEST_IPC_SOCKET=" + donor().path(), "HOME=" + bench_folder()});
  std::string answer;
  bridge.round_trip(kToolCallLine, answer);  // the catalog is fetched before the first answer
  if (answer.find("localhost") == std::string::npos) {
    state.SkipWithError(("unexpected answer: " + answer).c_str());
    return;
  }
  measure(state, [&] { bridge.round_trip(kToolCallLine, answer); });
}
BENCHMARK(BM_BridgeToolCall)->UseRealTime();

// The same line through a child's pipes and back.
void BM_BarePipeEcho(benchmark::State& state) {
  const Child cat({"cat"}, {});
  std::string answer;
  measure(state, [&] { cat.round_trip(kToolCallLine, answer); });
}
BENCHMARK(BM_BarePipeEcho)->UseRealTime();

// The dispatch line over a fresh connection, echoed.
void BM_BareConnectEcho(benchmark::State& state) {
  const auto address = address_of(echo_server().path());
  std::string answer;
  measure(state, [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      throw std::runtime_error("connect failed");
    }
    write_all(fd, kDispatchLine);
    read_line(fd, answer);
    ::close(fd);
  });
}
BENCHMARK(BM_BareConnectEcho)->UseRealTime();

// The bridge's own IPC call to the donor, without its standard streams.
void BM_ClientDispatchCall(benchmark::State& state) {
  const auto& path = donor().path();
  const auto request = nlohmann::json::parse(kDispatchLine);
  async::Runtime runtime;
  std::vector<double> micros;
  runtime.block_on([&]() -> async::Task<void> {
    for (auto _ : state) {
      const auto start = Clock::now();
      auto response = co_await ipc::bridge_ipc_call(path, request);
      benchmark::DoNotOptimize(response);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  });
  report_latencies(state, micros);
}
BENCHMARK(BM_ClientDispatchCall)->UseRealTime();

}  // namespace
