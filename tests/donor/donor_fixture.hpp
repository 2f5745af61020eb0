#pragma once
// What the donor tests share: a temporary home, the runtime, a relay
// connection whose far end is the test (every frame the donor sends is
// recorded), the capacity registry and the donor state.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "account/capacity.hpp"
#include "async/runtime.hpp"
#include "donor/donor_state.hpp"
#include "protocol/frame.hpp"
#include "relay/relay_client.hpp"
#include "relay/scripted_connection.hpp"
#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zembric::donor::testing {

using relay::testing::ScriptedConnection;
using test::LogCapture;

inline util::Uuid uuid(std::uint8_t last, std::uint8_t first = 0) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[0] = first;
  bytes[15] = last;
  return util::Uuid(bytes);
}

class DonorTest : public test::TempHomeTest {
 protected:
  // Runs `body` with a relay connection to a scripted far end.
  void with_relay(std::function<async::Task<void>(relay::RelaySender&)> body) {
    runtime_.block_on([&]() -> async::Task<void> {
      auto strand = async::asio::make_strand(co_await async::asio::this_coro::executor);
      socket_ = std::make_shared<ScriptedConnection>(strand);
      auto connection = relay::start_relay_tasks(socket_);
      co_await body(connection.sender);
    });
  }

  void run(std::function<async::Task<void>()> body) { runtime_.block_on(std::move(body)); }

  // The frames the donor has sent so far.
  std::vector<protocol::Frame> sent() const {
    std::vector<protocol::Frame> frames;
    if (!socket_) return frames;
    for (const auto& written : socket_->written(ScriptedConnection::Written::Kind::text)) {
      frames.push_back(protocol::deserialize_frame_text(written.payload));
    }
    return frames;
  }

  // Inside with_relay: waits (bounded) until the writer has written `count`
  // frames, so they are not lost when the body ends.
  async::Task<void> until_sent(std::size_t count) {
    for (int i = 0; i < 2000; ++i) {
      if (socket_->written(ScriptedConnection::Written::Kind::text).size() >= count) co_return;
      async::asio::steady_timer pause(co_await async::asio::this_coro::executor,
                                      std::chrono::milliseconds(5));
      co_await pause.async_wait(async::asio::use_awaitable);
    }
  }

  bool wait_for_frames(std::size_t count) const {
    return socket_->wait_for_count(ScriptedConnection::Written::Kind::text, count);
  }

  std::shared_ptr<account::CapacityRegistry> open_capacity() {
    return account::open_capacity_registry(product_dir(), std::nullopt);
  }

  LogCapture logs_;
  async::Runtime runtime_;
  std::shared_ptr<ScriptedConnection> socket_;
};

}  // namespace zembric::donor::testing
