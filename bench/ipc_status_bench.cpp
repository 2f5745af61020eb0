// `status` round trips over the local socket beside a bare line echo over
// the same kind of socket: the ratio shows what the server, the dispatcher
// and the records cost per request. Each round trip writes one request line
// on an open connection and waits for the answer line; p50 is reported in
// microseconds. The last benchmark is the whole client call, which opens a
// connection per request.

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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
#include "ipc/dispatcher.hpp"
#include "ipc/server.hpp"

namespace {

using namespace zembric;
using Clock = std::chrono::steady_clock;

const std::string kStatusLine = R"({"jsonrpc":"2.0","id":1,"method":"status"})"
                                "\n";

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

int connect_to(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto address = address_of(path);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// Writes the line and reads until the answer's line feed.
void round_trip(int fd, const std::string& line, std::string& answer) {
  if (::send(fd, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    throw std::runtime_error("send failed");
  }
  answer.clear();
  char buffer[8192];
  while (answer.empty() || answer.back() != '\n') {
    const auto count = ::read(fd, buffer, sizeof buffer);
    if (count <= 0) throw std::runtime_error("read failed");
    answer.append(buffer, static_cast<std::size_t>(count));
  }
}

// A line echo with a blocking thread per connection: the least a local
// socket round trip can cost here.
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
          std::string pending;
          char buffer[8192];
          for (;;) {
            const auto count = ::read(fd, buffer, sizeof buffer);
            if (count <= 0) break;
            pending.append(buffer, static_cast<std::size_t>(count));
            const auto end = pending.rfind('\n');
            if (end == std::string::npos) continue;
            ::send(fd, pending.data(), end + 1, MSG_NOSIGNAL);
            pending.erase(0, end + 1);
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

class IpcServer {
 public:
  explicit IpcServer(std::string path) : path_(std::move(path)) {
    std::promise<void> listening;
    auto started = listening.get_future();
    thread_ = std::thread([this, &listening] {
      ipc::ServerOptions options;
      options.on_listening = [&listening] { listening.set_value(); };
      runtime_.block_on([&] {
        return ipc::serve_ipc(path_, std::make_shared<ipc::BasicIpcHandler>("0.4.15", Clock::now()),
                              options);
      });
    });
    started.wait();
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  async::Runtime runtime_;
  std::thread thread_;
};

// Both servers live until the process ends.
const std::string& folder() {
  static const std::string path = temp_folder();
  return path;
}
IpcServer& ipc_server() {
  static auto* server = new IpcServer(folder() + "/ipc.sock");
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

void measure_round_trips(benchmark::State& state, const std::string& path,
                         const std::string& line) {
  const int fd = connect_to(path);
  std::string answer;
  std::vector<double> micros;
  micros.reserve(1 << 20);
  for (auto _ : state) {
    const auto start = Clock::now();
    round_trip(fd, line, answer);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ::close(fd);
  report_latencies(state, micros);
}

void BM_StatusRoundTrip(benchmark::State& state) {
  measure_round_trips(state, ipc_server().path(), kStatusLine);
}
BENCHMARK(BM_StatusRoundTrip)->UseRealTime();

// The same request bytes, echoed.
void BM_BareLineEcho(benchmark::State& state) {
  measure_round_trips(state, echo_server().path(), kStatusLine);
}
BENCHMARK(BM_BareLineEcho)->UseRealTime();

void BM_ClientCallStatus(benchmark::State& state) {
  const auto& path = ipc_server().path();
  async::Runtime runtime;
  std::vector<double> micros;
  runtime.block_on([&]() -> async::Task<void> {
    for (auto _ : state) {
      const auto start = Clock::now();
      auto response =
          co_await ipc::call_daemon_ipc(path, ipc::ServingMode::helper_internal, "status", nullptr);
      benchmark::DoNotOptimize(response);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  });
  report_latencies(state, micros);
}
BENCHMARK(BM_ClientCallStatus)->UseRealTime();

// The request's own work without any socket: reading the line, the
// handler, the sorted result value and the response text.
void BM_DispatchStatusLine(benchmark::State& state) {
  async::Runtime runtime;
  std::shared_ptr<const ipc::IpcHandler> handler =
      std::make_shared<ipc::BasicIpcHandler>("0.4.15", Clock::now());
  const auto line = kStatusLine.substr(0, kStatusLine.size() - 1);
  runtime.block_on([&]() -> async::Task<void> {
    for (auto _ : state) {
      auto response = co_await ipc::dispatch_ipc_request(handler, line);
      benchmark::DoNotOptimize(ipc::write_jsonrpc_response(response));
    }
  });
}
BENCHMARK(BM_DispatchStatusLine);

}  // namespace
