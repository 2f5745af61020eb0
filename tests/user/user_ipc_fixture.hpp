#pragma once
// A user daemon's IPC side for tests: a UserIpcHandler on a test state,
// served on the real socket by a runtime thread of its own, beside the
// service stand-in; the relay session can run there too, with the donor
// played by the test. Clients call it through ipc::call on runtimes of their
// own. The access-token helper and the envelope builder are scripted.

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "core/session_crypto.hpp"
#include "ipc/call.hpp"
#include "ipc/methods.hpp"
#include "support/log_capture.hpp"
#include "support/manual_clock.hpp"
#include "support/service_standin.hpp"
#include "support/temp_home.hpp"
#include "user/result_handlers.hpp"
#include "user/user_ipc_handler.hpp"

namespace zembric::user::testing {

// A fixed 32-byte key.
std::shared_ptr<const core::SessionKeyBytes> fixed_key(std::uint8_t fill);
// `text` sealed under `key` as the donor sends it (base64url, no padding).
std::string sealed(const core::SessionKeyBytes& key, std::string_view text);
// The text of a sealed envelope opened under `key`.
std::string opened(const core::SessionKeyBytes& key, std::string_view sealed_b64);

// The donor's side of delegations, played through the relay peer of a user
// session: it answers the user's handshake post with its own ephemeral key
// (deriving the same session key) and sends state changes, sealed chunks and
// sealed results.
class PlayedDonor {
 public:
  // Registers the handshake endpoint on the stand-in.
  PlayedDonor(test::ServiceStandin& service, test::RelayPeer& peer);

  void send_state(const util::Uuid& id, std::string state);
  void send_chunk(const util::Uuid& id, std::string_view text, bool last);
  // Sealed under `key`, or under the delegation's session key. Sent once
  // the delegation has posted an envelope this result answers: a donor
  // answers only what it was sent.
  void send_result(const util::Uuid& id, std::string_view text,
                   std::shared_ptr<const core::SessionKeyBytes> key = nullptr);
  // The session key of the delegation once its handshake was answered;
  // null after a bounded wait.
  std::shared_ptr<const core::SessionKeyBytes> key(const util::Uuid& id) const;

 private:
  test::ServiceStandin& service_;
  test::RelayPeer& peer_;
  mutable std::mutex mutex_;
  std::map<util::Uuid, std::shared_ptr<const core::SessionKeyBytes>> keys_;
  std::map<util::Uuid, std::size_t> results_sent_;
};

struct RemoteFailure {
  std::int64_t code = 0;
  std::string message;
};

class UserIpcTest : public test::LocalServiceTest {
 protected:
  UserIpcTest();
  ~UserIpcTest() override;

  // Starts serving; `adjust` changes the services first.
  void start(std::function<void(UserIpcServices&)> adjust = {});
  // Also runs a user relay session against the stand-in's relay half, whose
  // peer is returned.
  test::RelayPeer& start_with_relay(std::function<void(UserIpcServices&)> adjust = {});

  template <class Method>
  typename Method::Result call(typename Method::Params params = {}) {
    async::Runtime client;
    std::optional<typename Method::Result> out;
    client.block_on([&]() -> async::Task<void> {
      out.emplace(co_await ipc::call<Method>(socket_path_, ipc::ServingMode::user, params));
    });
    return std::move(*out);
  }

  // The error answer of a call that must fail.
  template <class Method>
  RemoteFailure call_failure(typename Method::Params params = {}) {
    try {
      call<Method>(std::move(params));
    } catch (const ipc::IpcRemoteError& e) {
      return {e.code(), e.what()};
    }
    ADD_FAILURE() << Method::name << " succeeded";
    return {};
  }

  // A request as written: the whole response object.
  nlohmann::json call_raw(std::string method, nlohmann::json params);

  // The token the scripted helper hands out; none: it fails as nobody is
  // logged in.
  void set_helper_token(std::optional<std::string> token);
  int helper_calls() const { return helper_calls_.load(); }
  // The submissions the scripted builder sealed, in order.
  std::vector<PendingSubmission> built() const;
  // The builder fails from now on.
  void fail_builds(bool on = true) { fail_builds_ = on; }

  // Requests of the stand-in to `path` (method and exact path).
  std::vector<test::StandinRequest> requests_to(std::string_view method,
                                                std::string_view path) const;
  // The same once at least `count` of them have arrived (a request the daemon
  // sends after answering its client may still be on its way).
  std::vector<test::StandinRequest> await_requests_to(std::string_view method,
                                                      std::string_view path,
                                                      std::size_t count) const;

  test::TempDir home_;
  test::ScopedEnv home_env_{"HOME", home_.path().string()};
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", std::nullopt};
  test::ScopedEnv socket_env_{"ZEMBRIC_TEST_IPC_SOCKET", std::nullopt};
  test::LogCapture logs_;
  test::ServiceStandin service_;
  // The state's time and the long polls' time.
  std::shared_ptr<test::ManualClock> clock_ = std::make_shared<test::ManualClock>();
  // First of the daemon's parts, so that it goes last.
  async::Runtime daemon_;
  std::shared_ptr<UserDaemonState> state_;
  std::string socket_path_;
  // The relay session's frame handlers when set before start_with_relay;
  // otherwise handlers that leave the agent's calls unanswered.
  std::shared_ptr<DelegationFrameHandlers> frame_handlers_;

 private:
  void serve(std::function<void(UserIpcServices&)> adjust, bool with_relay);

  std::thread thread_;
  std::atomic<int> helper_calls_{0};
  std::atomic<bool> fail_builds_{false};
  mutable std::mutex mutex_;
  std::optional<std::string> helper_token_ = "helper-token";
  std::vector<PendingSubmission> built_;
};

}  // namespace zembric::user::testing
