/*
 * Runs a donor on a background thread, joined to the test by a relay connection and an IPC socket.
 * The constructor returns once the donor is listening; from then on one task feeds relay frames to
 * the forwarding handlers while another serves IPC calls, both on the same runtime and state.
 * Tests reach into that runtime through on_donor, which the destructor also uses to end sessions
 * before it stops the runtime and joins the thread. The free functions at the end help tests to
 * wait for frames and sleepers and to read errors from the log.
 */
#include "donor/donor_harness.hpp"

#include <sodium.h>

#include "async/task_group.hpp"
#include "core/session_crypto.hpp"
#include "donor/agent_mode.hpp"
#include "donor/donor_ipc_handler.hpp"
#include "donor/forwarding_handlers.hpp"
#include "ipc/server.hpp"
#include "protocol/session_key_sealer.hpp"
#include "relay/relay_client.hpp"

namespace zembric::donor::testing {

// sodium_init may be called repeatedly, so each call can make sure the library is ready before
// drawing random bytes.
SessionKey random_session_key() {
  (void)sodium_init();
  core::SessionKeyBytes key;
  randombytes_buf(key.data(), key.size());
  return std::make_shared<const protocol::SessionKeySealer>(key);
}

namespace {

// The part of the donor's relay connection these tests need: answers and
// tunnel frames to the forwarding handlers, in arrival order.
async::Task<void> dispatch_frames(relay::RelayReceiver receiver,
                                  std::shared_ptr<DonorState> state) {
  ForwardingFrameHandlers handlers(state);
  // Each handler is awaited before the next frame is taken, which keeps arrival order. Payloads of
  // other types are passed over, and the loop ends when the receiver yields no more frames.
  while (auto frame = co_await relay::receive_relay_frame(receiver)) {
    auto& payload = frame->payload();
    if (auto* reply = std::get_if<protocol::ToolResultPayload>(&payload)) {
      co_await handlers.tool_result(std::move(*reply));
    } else if (auto* reply = std::get_if<protocol::HookResultPayload>(&payload)) {
      co_await handlers.hook_result(std::move(*reply));
    } else if (auto* reply = std::get_if<protocol::PermissionGrantPayload>(&payload)) {
      co_await handlers.permission_grant(std::move(*reply));
    } else if (auto* tunnel = std::get_if<protocol::TunnelFrame>(&payload)) {
      co_await handlers.tunnel_frame(std::move(*tunnel));
    }
  }
}

}  // namespace

DonorHarness::DonorHarness(test::RelayStandin& relay, std::filesystem::path socket_path,
                           std::shared_ptr<DonorState> state, ForwardingTiming timing)
    : state_(std::move(state)), socket_path_(socket_path.string()) {
  // Shared, because both the thread's function and the listening callback hold the promise beyond
  // this constructor.
  auto listening = std::make_shared<std::promise<void>>();
  auto served = listening->get_future();
  auto handler = std::make_shared<DonorIpcHandler>(state_, std::move(timing));
  thread_ = std::thread([this, listening, handler, url = relay.url("/ws/donor")] {
    try {
      runtime_.block_on([&]() -> async::Task<void> {
        auto connection = co_await relay::connect_relay(url, "relay-test-token");
        // Set before the IPC server starts, so a call arriving on the socket finds the sender in
        // place.
        state_->set_relay_sender(connection.sender);
        co_await async::with_task_group(
            co_await async::asio::this_coro::executor,
            [&](async::TaskGroup& group) -> async::Task<void> {
              group.spawn(dispatch_frames(std::move(connection.receiver), state_));
              ipc::ServerOptions options;
              options.on_listening = [listening] { listening->set_value(); };
              co_await ipc::serve_ipc(socket_path_, handler, options);
            });
      });
    } catch (...) {
      listening->set_exception(std::current_exception());
    }
  });
  // Waits for the server to listen. The relay connection is made before that, so its far end is
  // there to be fetched next.
  served.get();
  user_ = relay.next_peer();
}

DonorHarness::~DonorHarness() {
  // What the state holds of the donor's runtime goes on that runtime, before
  // it stops.
  on_donor([state = state_]() -> async::Task<void> {
    // The ids are copied under the lock and the sessions ended after its release, so ending one
    // neither runs under the mutex nor disturbs the iteration.
    std::vector<util::Uuid> sessions;
    {
      std::scoped_lock lock(state->agent_sessions->runners_mutex);
      for (const auto& [id, runner] : state->agent_sessions->agent_runners) sessions.push_back(id);
    }
    for (const auto& id : sessions) end_agent_session(*state->agent_sessions, id);
    state->clear_relay_sender();
    co_return;
  });
  // Must come after on_donor, which needs a running context to finish.
  runtime_.context().stop();
  thread_.join();
}

// Blocks the caller, so it must not be called from the donor's own thread, which would wait for
// itself. Waiting also keeps `body`, and with it the captures its coroutine uses, alive until the
// end. An exception from the body is rethrown here.
void DonorHarness::on_donor(std::function<async::Task<void>()> body) {
  std::promise<void> done;
  async::asio::co_spawn(runtime_.context(), body(), [&](std::exception_ptr error) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value();
    }
  });
  done.get_future().get();
}

protocol::Frame sent_frame(test::RelayPeer& user, std::size_t index) {
  // Generous: on a loaded machine the sanitizer build can spend many seconds
  // on one IPC call, and a frame that never comes still fails the test.
  EXPECT_TRUE(
      user.wait_for_count(test::RelayEvent::Kind::text, index + 1, std::chrono::seconds(90)));
  // The checked access throws if the frame never came, since the expectation above does not stop
  // the function.
  return protocol::deserialize_frame_text(user.texts().at(index));
}

std::vector<std::string> logged_errors(const std::vector<std::string>& lines,
                                       std::string_view message) {
  std::vector<std::string> errors;
  for (const auto& line : lines) {
    const auto event = nlohmann::json::parse(line);
    // A matching line without an error still adds an empty string, so the size of the result
    // counts the matching lines.
    if (event["fields"]["message"] == message) errors.push_back(event["fields"].value("error", ""));
  }
  return errors;
}

void wait_for_sleeper(const test::ManualClock& clock) {
  async::Runtime runtime;
  runtime.block_on([&] { return clock.wait_for_sleeper_past(clock.now()); });
}

}  // namespace zembric::donor::testing
