// `status` round trips over the local socket beside a bare line echo over
// the same kind of socket: the ratio shows what the server, the dispatcher
// and the records cost per request. Each round trip writes one request line
// on an open connection and waits for the answer line; p50 is reported in
// microseconds. The last benchmark is the whole client call, which opens a
// connection per request.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "bench_sockets.hpp"
#include "ipc/basic_handler.hpp"
#include "ipc/client.hpp"
#include "ipc/dispatcher.hpp"

namespace {

using namespace zembric;
using namespace zembric::bench;

const std::string kStatusLine = R"({"jsonrpc":"2.0","id":1,"method":"status"})"
                                "\n";

IpcServerThread& ipc_server() {
  static auto* server = new IpcServerThread(
      bench_folder() + "/ipc.sock", std::make_shared<ipc::BasicIpcHandler>("0.4.15", Clock::now()));
  return *server;
}
EchoServer& echo_server() {
  static auto* server = new EchoServer(bench_folder() + "/echo.sock");
  return *server;
}

void measure_round_trips(benchmark::State& state, const std::string& path,
                         const std::string& line) {
  const int fd = connect_to(path);
  std::string answer;
  measure(state, [&] { round_trip(fd, line, answer); });
  ::close(fd);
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
