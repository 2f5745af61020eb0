#pragma once
// The frame sink of a live relay connection.

#include "relay/relay_client.hpp"
#include "runner/task_outcome.hpp"

namespace zembric::runner {

class RelayFrameSink final : public FrameSink {
 public:
  explicit RelayFrameSink(relay::RelaySender sender) : sender_(std::move(sender)) {}
  async::Task<void> send(protocol::Frame frame) override {
    co_await relay::send_frame_to_relay(sender_, std::move(frame));
  }

 private:
  relay::RelaySender sender_;
};

}  // namespace zembric::runner
