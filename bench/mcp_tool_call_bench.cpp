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
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "ipc/basic_handler.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"

extern char** environ;

namespace {

using namespace zembric;
using Clock = std::chrono::steady_clock;

const std::string kDelegation = "6f1c2a3e-4b5d-4e6f-8a9b-0c1d2e3f4a5b";
const std::string kToolCallLine =
    R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"read","arguments":{"path":"/etc/hosts"}}})"
    "\n";
const std::string kDispatchLine =
    R"({"jsonrpc":"2.0","id":1,"method":"mcp.dispatch_tool","params":{"delegation_id":")" +
    kDelegation + R"(","method":"read","params":{"path":"/etc/hosts"}}})" + "\n";

std::string temp_folder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zembric-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

void write_all(int fd, const std::string& line) {
  std::size_t done = 0;
  while (done < line.size()) {
    const auto count = ::write(fd, line.data() + done, line.size() - done);
    if (count <= 0) throw std::runtime_error("write failed");
    done += static_cast<std::size_t>(count);
  }
}

// Reads until the answer's line feed.
void read_line(int fd, std::string& answer) {
  answer.clear();
  char buffer[8192];
  while (answer.empty() || answer.back() != '\n') {
    const auto count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) throw std::runtime_error("read failed");
    answer.append(buffer, static_cast<std::size_t>(count));
  }
}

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

class DonorServer {
 public:
  explicit DonorServer(std::string path) : path_(std::move(path)) {
    std::promise<void> listening;
    auto started = listening.get_future();
    thread_ = std::thread([this, &listening] {
      ipc::ServerOptions options;
      options.on_listening = [&listening] { listening.set_value(); };
      runtime_.block_on([&] { return ipc::serve_ipc(path_, std::make_shared<Donor>(), options); });
    });
    started.wait();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  async::Runtime runtime_;
  std::thread thread_;
};

// A line echo with a blocking thread per connection.
class EchoServer {
 public:
  explicit EchoServer(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const auto address = address_of(path_);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      throw std::runtime_error("echo server failed to listen");
    }
    acceptor_ = std::thread([this] {
      for (;;) {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd < 0) return;
        std::thread([fd] {
          std::string line;
          try {
            read_line(fd, line);
            ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
          } catch (const std::exception&) {
          }
          ::close(fd);
        }).detach();
      }
    });
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  int listener_ = -1;
  std::thread acceptor_;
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

// The servers live until the process ends.
const std::string& folder() {
  static const std::string path = temp_folder();
  return path;
}
DonorServer& donor() {
  static auto* server = new DonorServer(folder() + "/donor.sock");
  return *server;
}
EchoServer& echo_server() {
  static auto* server = new EchoServer(folder() + "/echo.sock");
  return *server;
}

void report_latencies(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.SetItemsProcessed(state.iterations());
}

template <class Step>
void measure(benchmark::State& state, Step step) {
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    const auto start = Clock::now();
    step();
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  report_latencies(state, micros);
}

void BM_BridgeToolCall(benchmark::State& state) {
  const Child bridge({ZEMBRIC_DAEMON_BINARY, "mcp-bridge", "--delegation-id", kDelegation},
                     {"ZEMBRIC_TEST_IPC_SOCKET=" + donor().path(), "HOME=" + folder()});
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
