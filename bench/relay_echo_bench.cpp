// Frames per second and round-trip latency (p50, p99) through a loopback
// WebSocket echo relay: the relay client (queues, writer and reader tasks,
// frame encoding and decoding) beside a bare Beast client that writes and
// reads the same text on the same server. The ratio of the two shows what
// the client adds to the transport.

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "bench_sockets.hpp"
#include "relay/relay_client.hpp"
#include "relay/websocket_server.hpp"

namespace {

using namespace zembric;
namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kFrame =
    R"({"type":"task_rejected","task_id":"7f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)"
    R"("agent_id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","reason":"busy with another task"})";

// Echoes every text message on its own thread, on the relay's server side.
class EchoRelay {
 public:
  EchoRelay() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    accept_next();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~EchoRelay() {
    io_.stop();
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }

 private:
  void accept_next() {
    acceptor_.async_accept(asio::make_strand(io_),
                           [this](boost::system::error_code error, tcp::socket socket) {
                             if (error) return;
                             auto executor = socket.get_executor();
                             asio::co_spawn(executor, serve(std::move(socket)), asio::detached);
                             accept_next();
                           });
  }

  static asio::awaitable<void> serve(tcp::socket socket) {
    relay::WebSocketLimits limits;
    limits.idle = std::chrono::milliseconds(0);
    auto connection = co_await relay::accept_websocket(
        std::move(socket), [](const relay::UpgradeRequest&) { return std::nullopt; }, limits);
    if (!connection) co_return;
    while (auto message = co_await connection->read()) {
      if (message->kind != relay::WebSocketMessage::Kind::text) break;
      co_await connection->write_text(message->payload);
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
};

void BM_RelayClientRoundTrip(benchmark::State& state) {
  EchoRelay relay;
  async::Runtime runtime;
  const auto frame = protocol::deserialize_frame_text(kFrame);
  std::vector<double> micros;
  runtime.block_on([&]() -> async::Task<void> {
    auto connection = co_await relay::connect_relay(
        "ws://127.0.0.1:" + std::to_string(relay.port()) + "/ws/user", "bench-token");
    for (auto _ : state) {
      const auto start = Clock::now();
      co_await relay::send_frame_to_relay(connection.sender, frame);
      auto echoed = co_await relay::receive_relay_frame(connection.receiver);
      benchmark::DoNotOptimize(echoed);
      micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  });
  bench::report_latencies(state, micros);
}
BENCHMARK(BM_RelayClientRoundTrip)->UseRealTime();

void BM_BareBeastRoundTrip(benchmark::State& state) {
  EchoRelay relay;
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), relay.port()));
  ws.handshake("127.0.0.1", "/ws/user");
  ws.text(true);
  beast::flat_buffer buffer;
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = Clock::now();
    ws.write(asio::buffer(kFrame.data(), kFrame.size()));
    buffer.clear();
    ws.read(buffer);
    benchmark::DoNotOptimize(buffer);
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  ws.close(beast::websocket::close_code::normal);
  bench::report_latencies(state, micros);
}
BENCHMARK(BM_BareBeastRoundTrip)->UseRealTime();

}  // namespace
