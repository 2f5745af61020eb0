#pragma once
// The frame sink of a donor's relay connections. The runner may outlive the
// connection that accepted its task (the relay drops it, the donor connects
// again), so each frame goes out on the connection that is up when it is
// sent: a streamed chunk only if one is up then, the result and the receipt
// also after waiting for the next one to come up.

#include <chrono>
#include <memory>

#include "async/clock.hpp"
#include "relay/current_sender.hpp"
#include "runner/task_outcome.hpp"
#include "util/error.hpp"

namespace zembric::runner {

// Longer than the relay loop's longest back-off between two connections.
inline constexpr std::chrono::minutes kReportReconnectWait{3};

class RelayFrameSink final : public FrameSink {
 public:
  explicit RelayFrameSink(std::shared_ptr<relay::CurrentRelaySender> relay,
                          std::shared_ptr<const async::Clock> clock = async::steady_clock(),
                          std::chrono::milliseconds reconnect_wait = kReportReconnectWait)
      : relay_(std::move(relay)), clock_(std::move(clock)), reconnect_wait_(reconnect_wait) {}

  async::Task<void> send(protocol::Frame frame) override {
    auto sender = relay_->get();
    if (!sender) throw util::Error("relay send channel closed");
    co_await relay::send_frame_to_relay(*sender, std::move(frame));
  }

  async::Task<void> deliver(protocol::Frame frame) override {
    co_await relay_->send_when_connected(std::move(frame), *clock_,
                                         clock_->now() + reconnect_wait_);
  }

 private:
  std::shared_ptr<relay::CurrentRelaySender> relay_;
  std::shared_ptr<const async::Clock> clock_;
  std::chrono::milliseconds reconnect_wait_;
};

}  // namespace zembric::runner
