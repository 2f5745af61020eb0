#pragma once
// A WebSocket connection whose far end is the test: what the client writes is
// recorded with its time, writes can be held back (a peer that stops reading)
// or made to fail, and reads give what the test pushes. It makes the writer's
// timing and back-pressure exact where a real socket's buffers would blur it.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "relay/websocket_transport.hpp"
#include "util/error.hpp"

namespace zembric::relay::testing {

class ScriptedConnection final : public WebSocketConnection {
 public:
  struct Written {
    enum class Kind { text, ping, close };
    Kind kind;
    std::string payload;
    std::chrono::steady_clock::time_point at;
  };

  explicit ScriptedConnection(async::asio::any_io_executor strand)
      : strand_(std::move(strand)), inbound_(strand_, 256), release_(strand_) {}

  async::asio::any_io_executor executor() const override { return strand_; }

  async::Task<std::optional<WebSocketMessage>> read() override {
    auto [error, item] =
        co_await inbound_.async_receive(async::asio::as_tuple(async::asio::use_awaitable));
    if (error || !item) co_return std::nullopt;
    co_return std::move(*item);
  }
  void on_control(std::function<void(const WebSocketMessage&)>) override {}

  async::Task<void> write_text(std::string_view text) override {
    co_await write({Written::Kind::text, std::string(text), {}});
  }
  async::Task<void> write_binary(std::string_view) override {
    throw util::Error("not used by the relay client");
  }
  async::Task<void> ping(std::string_view payload) override {
    co_await write({Written::Kind::ping, std::string(payload), {}});
  }
  async::Task<void> close() override {
    add({Written::Kind::close, {}, {}});
    inbound_.try_send(boost::system::error_code{}, std::nullopt);
    co_return;
  }
  void abort() override { inbound_.try_send(boost::system::error_code{}, std::nullopt); }

  // From the test's thread.
  void push(WebSocketMessage message) {
    inbound_.try_send(boost::system::error_code{}, std::move(message));
  }
  void hold_writes() { held_ = true; }
  void release_writes() {
    held_ = false;
    async::asio::post(strand_, [this] { release_.cancel(); });
  }
  // Every later write fails with this text (once released, if held).
  void fail_writes(std::string error) {
    std::scoped_lock lock(mutex_);
    failure_ = std::move(error);
  }

  // Writes are recorded when they start (a held write is already there).
  std::vector<Written> written() const {
    std::scoped_lock lock(mutex_);
    return written_;
  }
  std::vector<Written> written(Written::Kind kind) const {
    std::vector<Written> found;
    for (auto& w : written()) {
      if (w.kind == kind) found.push_back(w);
    }
    return found;
  }
  bool wait_for_count(Written::Kind kind, std::size_t count,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      std::size_t seen = 0;
      for (const auto& w : written_) seen += w.kind == kind ? 1 : 0;
      return seen >= count;
    });
  }

 private:
  async::Task<void> write(Written entry) {
    add(entry);
    while (held_) {
      release_.expires_at(async::asio::steady_timer::time_point::max());
      co_await release_.async_wait(async::asio::as_tuple(async::asio::use_awaitable));
    }
    std::optional<std::string> failure;
    {
      std::scoped_lock lock(mutex_);
      failure = failure_;
    }
    if (failure) throw util::Error(*failure);
  }

  void add(Written entry) {
    entry.at = std::chrono::steady_clock::now();
    {
      std::scoped_lock lock(mutex_);
      written_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }

  async::asio::any_io_executor strand_;
  async::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                     std::optional<WebSocketMessage>)>
      inbound_;
  async::asio::steady_timer release_;
  std::atomic<bool> held_{false};
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Written> written_;
  std::optional<std::string> failure_;
};

}  // namespace zembric::relay::testing
