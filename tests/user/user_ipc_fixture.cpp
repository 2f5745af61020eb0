#include "user_ipc_fixture.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "account/auth_error.hpp"
#include "async/task_group.hpp"
#include "core/daemon_mode.hpp"
#include "core/device_key.hpp"
#include "core/paths.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"
#include "platform/local_socket.hpp"
#include "protocol/frame.hpp"
#include "support/background_process.hpp"
#include "user/relay_session.hpp"
#include "user/result_handlers.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::user::testing {

std::shared_ptr<const core::SessionKeyBytes> fixed_key(std::uint8_t fill) {
  std::array<std::uint8_t, 32> bytes{};
  bytes.fill(fill);
  return std::make_shared<const core::SessionKeyBytes>(std::span<const std::uint8_t, 32>(bytes));
}

std::string sealed(const core::SessionKeyBytes& key, std::string_view text) {
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                            text.size());
  return util::encode_base64url(
      core::seal_envelope(std::span<const std::uint8_t, 32>(key.data(), 32), bytes));
}

std::string opened(const core::SessionKeyBytes& key, std::string_view sealed_b64) {
  const auto plain = core::open_envelope(std::span<const std::uint8_t, 32>(key.data(), 32),
                                         util::decode_base64url(sealed_b64));
  return std::string(plain.begin(), plain.end());
}

namespace {

std::string wire(protocol::Frame frame) {
  std::string text;
  protocol::serialize_frame(frame, text);
  return text;
}

}  // namespace

PlayedDonor::PlayedDonor(test::ServiceStandin& service, test::RelayPeer& peer)
    : service_(service), peer_(peer) {
  service.on("POST", "/delegations/*/handshake", [this](const test::StandinRequest& request) {
    const auto id =
        util::Uuid::parse(request.path.substr(std::string_view("/delegations/").size(), 36));
    const auto body = nlohmann::json::parse(request.body);
    const auto user_pub = util::decode_base64url(body.at("userEphPub").get<std::string>());
    const auto donor = core::generate_x25519_key_pair();
    const std::span<const std::uint8_t, 32> user_span(user_pub.data(), 32);
    const auto derived =
        core::derive_session_key(donor, user_span, std::span<const std::uint8_t, 16>(id.bytes()),
                                 user_span, std::span<const std::uint8_t, 32>(donor.public_key));
    {
      std::scoped_lock lock(mutex_);
      keys_[id] = std::make_shared<const core::SessionKeyBytes>(derived);
    }
    protocol::HandshakeReplyPayload reply;
    reply.delegation_id = id;
    reply.task_id = id;
    reply.donor_eph_pub = util::encode_base64url(donor.public_key);
    peer_.send_text(wire(protocol::Frame(reply)));
    return test::StandinResponse::json(200, "{}");
  });
}

void PlayedDonor::send_state(const util::Uuid& id, std::string state) {
  protocol::TaskStatePayload payload;
  payload.delegation_id = id;
  payload.state = std::move(state);
  peer_.send_text(wire(protocol::Frame(payload)));
}

void PlayedDonor::send_chunk(const util::Uuid& id, std::string_view text, bool last) {
  protocol::TaskTokenPayload chunk;
  chunk.delegation_id = id;
  chunk.text = sealed(*key(id), text);
  chunk.encrypted = true;
  chunk.is_last = last;
  peer_.send_text(wire(protocol::Frame(chunk)));
}

void PlayedDonor::send_result(const util::Uuid& id, std::string_view text,
                              std::shared_ptr<const core::SessionKeyBytes> with) {
  const auto envelope_path = "/delegations/" + id.to_string() + "/envelope";
  const auto answered = [&] {
    std::scoped_lock lock(mutex_);
    return results_sent_[id]++;
  }();
  test::wait_until([&] {
    const auto requests = service_.requests();
    return static_cast<std::size_t>(std::count_if(requests.begin(), requests.end(), [&](auto& r) {
             return r.method == "POST" && r.path == envelope_path;
           })) > answered;
  });
  protocol::TaskResultPayload result;
  result.delegation_id = id;
  result.task_id = id;
  result.encrypted_envelope = sealed(with ? *with : *key(id), text);
  result.prompt_tokens = 11;
  result.completion_tokens = 22;
  result.duration_ms = 33;
  peer_.send_text(wire(protocol::Frame(result)));
}

std::shared_ptr<const core::SessionKeyBytes> PlayedDonor::key(const util::Uuid& id) const {
  for (int i = 0; i < 2000; ++i) {
    {
      std::scoped_lock lock(mutex_);
      if (const auto found = keys_.find(id); found != keys_.end()) return found->second;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return nullptr;
}

UserIpcTest::UserIpcTest() {
  state_ = std::make_shared<UserDaemonState>(service_.base_url(), daemon_.executor(),
                                             [clock = clock_] { return clock->now(); });
  socket_path_ = core::resolve_ipc_pipe_path(core::DaemonMode::user);
}

UserIpcTest::~UserIpcTest() {
  daemon_.context().stop();
  if (thread_.joinable()) thread_.join();
}

void UserIpcTest::start(std::function<void(UserIpcServices&)> adjust) {
  serve(std::move(adjust), false);
}

test::RelayPeer& UserIpcTest::start_with_relay(std::function<void(UserIpcServices&)> adjust) {
  serve(std::move(adjust), true);
  auto* peer = service_.relay().next_peer();
  if (!peer) throw util::Error("the relay session did not connect");
  return *peer;
}

void UserIpcTest::serve(std::function<void(UserIpcServices&)> adjust, bool with_relay) {
  UserIpcServices services;
  services.access_token = [this](std::string) -> async::Task<std::string> {
    ++helper_calls_;
    std::optional<std::string> token;
    {
      std::scoped_lock lock(mutex_);
      token = helper_token_;
    }
    if (!token) throw account::AuthError::not_logged_in();
    co_return *token;
  };
  services.build_envelope = [this](std::shared_ptr<UserDaemonState> state,
                                   PendingSubmission submission, DelegationStore::Key key,
                                   util::Uuid) -> async::Task<BuiltEnvelope> {
    if (fail_builds_) throw util::Error("envelope build failed");
    BuiltEnvelope built{.envelope_b64 = sealed(*key, "envelope:" + submission.prompt),
                        .escrow_b64 = "escrow-copy",
                        .turn_plan = std::nullopt};
    // A session's envelope plans its turn-delta base, as the daemon's builder does.
    if (submission.session_id) {
      built.turn_plan.emplace(*submission.session_id,
                              state->envelope_caches.turn_bases.plan(*submission.session_id, {}));
    }
    {
      std::scoped_lock lock(mutex_);
      built_.push_back(std::move(submission));
    }
    co_return built;
  };
  services.clock = clock_;
  if (adjust) adjust(services);
  auto handler = std::make_shared<const UserIpcHandler>("0.4.15", std::chrono::steady_clock::now(),
                                                        state_, std::move(services));
  platform::create_local_endpoint_folder();
  auto listening = std::make_shared<std::promise<void>>();
  auto started = listening->get_future();
  thread_ = std::thread([this, handler, listening, with_relay] {
    try {
      daemon_.block_on([&]() -> async::Task<void> {
        async::TaskGroup frames(co_await async::asio::this_coro::executor);
        async::TaskGroup relay(co_await async::asio::this_coro::executor);
        if (with_relay) {
          auto handlers = frame_handlers_;
          if (!handlers) {
            handlers = std::make_shared<DelegationFrameHandlers>(
                state_,
                std::make_shared<const core::DeviceKeyPair>(core::load_or_create_device_key()));
          }
          relay.spawn([](UserRelaySession session) -> async::Task<void> {
            try {
              co_await run_user_relay_session(std::move(session));
            } catch (const util::Error&) {
            }
          }(UserRelaySession{.relay_url = service_.base_url() + "/ws/user",
                                                   .access_token = "relay-test-token",
                                                   .state = state_,
                                                   .handlers = handlers,
                                                   .tasks = frames.spawner()}));
        }
        ipc::ServerOptions options;
        options.on_listening = [listening] { listening->set_value(); };
        co_await ipc::serve_ipc(socket_path_, handler, std::move(options));
      });
    } catch (...) {
    }
  });
  if (started.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    throw util::Error("the IPC server did not start listening");
  }
}

nlohmann::json UserIpcTest::call_raw(std::string method, nlohmann::json params) {
  async::Runtime client;
  nlohmann::json answer;
  client.block_on([&]() -> async::Task<void> {
    answer = co_await ipc::call_daemon_ipc(socket_path_, ipc::ServingMode::user, method, params);
  });
  return answer;
}

void UserIpcTest::set_helper_token(std::optional<std::string> token) {
  std::scoped_lock lock(mutex_);
  helper_token_ = std::move(token);
}

std::vector<PendingSubmission> UserIpcTest::built() const {
  std::scoped_lock lock(mutex_);
  return built_;
}

std::vector<test::StandinRequest> UserIpcTest::requests_to(std::string_view method,
                                                           std::string_view path) const {
  std::vector<test::StandinRequest> found;
  for (auto& request : service_.requests()) {
    if (request.method == method && request.path == path) found.push_back(std::move(request));
  }
  return found;
}

std::vector<test::StandinRequest> UserIpcTest::await_requests_to(std::string_view method,
                                                                 std::string_view path,
                                                                 std::size_t count) const {
  std::vector<test::StandinRequest> found;
  test::wait_until([&] { return (found = requests_to(method, path)).size() >= count; });
  return found;
}

}  // namespace zembric::user::testing
