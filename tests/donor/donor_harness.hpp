#pragma once
// A donor daemon's forwarding side in one test: the donor pipe served on a
// thread of its own, a relay connection to the relay stand-in whose replies
// and tunnel frames the donor dispatches, and the user played by the test on
// the stand-in's side of that connection. Deadlines run on a manual clock.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "async/runtime.hpp"
#include "donor/agent_sessions.hpp"
#include "donor/forwarding_links.hpp"
#include "donor/user_forwarding.hpp"
#include "ipc/call.hpp"
#include "ipc/handler.hpp"
#include "ipc/methods.hpp"
#include "protocol/frame.hpp"
#include "protocol/session_key_sealer.hpp"
#include "support/manual_clock.hpp"
#include "support/relay_standin.hpp"
#include "support/temp_home.hpp"

namespace zembric::donor::testing {

SharedSessionKey random_session_key();

// Session keys by delegation and the relay sender, as the donor state holds
// them.
class TestLinks final : public ForwardingLinks {
 public:
  SharedSessionKey session_key(const util::Uuid& delegation_id) const override;
  std::optional<relay::RelaySender> relay_sender() const override;

  void set_key(const util::Uuid& delegation_id, SharedSessionKey key);
  void forget_key(const util::Uuid& delegation_id);
  void set_sender(std::optional<relay::RelaySender> sender);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<util::Uuid, SharedSessionKey> keys_;
  std::optional<relay::RelaySender> sender_;
};

// The donor pipe's handler as these tests serve it.
struct DonorParts {
  std::shared_ptr<const ipc::IpcHandler> handler;
  UserForwarding* forwarding = nullptr;
  AgentSessions* agents = nullptr;
  const ForwardingLinks* links = nullptr;
  // Run on the donor's runtime before it stops: whatever the test's donor
  // state holds of that runtime (relay senders, sessions) goes there.
  std::function<void()> release;
};

class DonorHarness {
 public:
  // Connects to `relay` as the donor and serves `parts.handler` on
  // `socket_path`.
  DonorHarness(test::RelayStandin& relay, std::filesystem::path socket_path, DonorParts parts);
  ~DonorHarness();

  // The stand-in's side of the donor's relay connection: the user's end.
  test::RelayPeer& user() { return *user_; }
  const std::string& socket_path() const { return socket_path_; }

  // One IPC call from a client of the donor pipe, on a thread of its own.
  template <class Method>
  std::future<typename Method::Result> call(typename Method::Params params) {
    return std::async(std::launch::async, [path = socket_path_, params = std::move(params)] {
      std::optional<typename Method::Result> result;
      async::Runtime runtime;
      runtime.block_on([&]() -> async::Task<void> {
        result = co_await ipc::call<Method>(path, ipc::ServingMode::donor, params);
      });
      return std::move(*result);
    });
  }

  // Runs `body` on the donor's own runtime and waits for it.
  void on_donor(std::function<async::Task<void>()> body);

 private:
  DonorParts parts_;
  std::string socket_path_;
  async::Runtime runtime_;
  std::thread thread_;
  test::RelayPeer* user_ = nullptr;
};

// The n-th (0-based) frame the donor sent through the relay, waiting for it.
protocol::Frame sent_frame(test::RelayPeer& user, std::size_t index);

// The user's end of a forwarded call: opens the call's envelope and answers.
template <class Request, class Payload>
Request open_call(const Payload& call, const SharedSessionKey& key) {
  return protocol::open_record<Request>(call.encrypted_envelope, protocol::SessionKeySealer(*key));
}

template <class ReplyPayload, class Reply>
std::string reply_text(const util::Uuid& delegation_id, const util::Uuid& call_id,
                       const Reply& reply, const SharedSessionKey& key) {
  std::string text;
  protocol::serialize_frame(
      protocol::Frame(ReplyPayload{delegation_id, call_id,
                                   protocol::seal_record(reply, protocol::SessionKeySealer(*key)),
                                   util::now_utc()}),
      text);
  return text;
}

// The `error` field of every log line with `message`, in order.
std::vector<std::string> logged_errors(const std::vector<std::string>& lines,
                                       std::string_view message);

// Returns once some task sleeps on `clock` past its present time.
void wait_for_sleeper(const test::ManualClock& clock);

}  // namespace zembric::donor::testing
