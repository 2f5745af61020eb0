#pragma once
// A donor daemon's forwarding side in one test: the donor state served by
// its IPC handler on the donor pipe, on a thread of its own, with a relay
// connection to the relay stand-in whose answers and tunnel frames the donor
// dispatches; the user (or an agent-mode plug-in) is played by the test on
// the stand-in's side of that connection. Deadlines run on a manual clock.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "donor/donor_state.hpp"
#include "donor/forwarding.hpp"
#include "ipc/call.hpp"
#include "ipc/methods.hpp"
#include "protocol/frame.hpp"
#include "protocol/sealed_contents.hpp"
#include "support/manual_clock.hpp"
#include "support/relay_standin.hpp"
#include "util/time.hpp"

namespace zembric::donor::testing {

// A fresh random session key, as the handshake leaves it in the state.
SessionKey random_session_key();

class DonorHarness {
 public:
  // Connects to `relay` as the donor and serves the donor's IPC handler for
  // `state` on `socket_path`.
  DonorHarness(test::RelayStandin& relay, std::filesystem::path socket_path,
               std::shared_ptr<DonorState> state, ForwardingTiming timing = {});
  ~DonorHarness();
  DonorHarness(const DonorHarness&) = delete;
  DonorHarness& operator=(const DonorHarness&) = delete;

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
  std::shared_ptr<DonorState> state_;
  std::string socket_path_;
  async::Runtime runtime_;
  std::thread thread_;
  test::RelayPeer* user_ = nullptr;
};

// The n-th (0-based) frame the donor sent through the relay, waiting for it.
protocol::Frame sent_frame(test::RelayPeer& user, std::size_t index);

// The user's end of a forwarded call: opens the call's envelope.
template <class Request, class Payload>
Request open_call(const Payload& call, const SessionKey& key) {
  return protocol::open_record<Request>(call.encrypted_envelope, *key);
}

// The user's answer to a call, as a relay frame's text.
template <class ReplyPayload, class Reply>
std::string reply_text(const util::Uuid& delegation_id, const util::Uuid& call_id,
                       const Reply& reply, const SessionKey& key) {
  std::string text;
  protocol::serialize_frame(
      protocol::Frame(ReplyPayload{delegation_id, call_id, protocol::seal_record(reply, *key),
                                   util::now_utc()}),
      text);
  return text;
}

// The daemon's error message of a call that must fail.
template <class T>
std::string remote_error(std::future<T>& call) {
  try {
    call.get();
  } catch (const ipc::IpcRemoteError& error) {
    return error.what();
  }
  return "(no error)";
}
template <class T>
std::string remote_error_of(std::future<T> call) {
  return remote_error(call);
}

// The `error` field of every log line with `message`, in order.
std::vector<std::string> logged_errors(const std::vector<std::string>& lines,
                                       std::string_view message);

// Returns once some task sleeps on `clock` past its present time.
void wait_for_sleeper(const test::ManualClock& clock);

}  // namespace zembric::donor::testing
