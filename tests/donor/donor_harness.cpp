#include "donor/donor_harness.hpp"

#include <sodium.h>

#include "async/task_group.hpp"
#include "donor/forwarding_frames.hpp"
#include "ipc/server.hpp"
#include "relay/relay_client.hpp"

namespace zembric::donor::testing {

SharedSessionKey random_session_key() {
  (void)sodium_init();
  core::SessionKeyBytes key;
  randombytes_buf(key.data(), key.size());
  return std::make_shared<const core::SessionKeyBytes>(key);
}

SharedSessionKey TestLinks::session_key(const util::Uuid& delegation_id) const {
  std::scoped_lock lock(mutex_);
  const auto it = keys_.find(delegation_id);
  return it == keys_.end() ? nullptr : it->second;
}

std::optional<relay::RelaySender> TestLinks::relay_sender() const {
  std::scoped_lock lock(mutex_);
  return sender_;
}

void TestLinks::set_key(const util::Uuid& delegation_id, SharedSessionKey key) {
  std::scoped_lock lock(mutex_);
  keys_[delegation_id] = std::move(key);
}

void TestLinks::forget_key(const util::Uuid& delegation_id) {
  std::scoped_lock lock(mutex_);
  keys_.erase(delegation_id);
}

void TestLinks::set_sender(std::optional<relay::RelaySender> sender) {
  std::scoped_lock lock(mutex_);
  sender_ = std::move(sender);
}

namespace {

async::Task<void> dispatch_frames(relay::RelayReceiver receiver, DonorParts parts) {
  while (auto frame = co_await relay::receive_relay_frame(receiver)) {
    handle_forwarding_frame(*parts.forwarding, *parts.agents, *parts.links, *frame);
  }
}

}  // namespace

DonorHarness::DonorHarness(test::RelayStandin& relay, std::filesystem::path socket_path,
                           DonorParts parts)
    : parts_(std::move(parts)), socket_path_(socket_path.string()) {
  auto ready = std::make_shared<std::promise<relay::RelaySender>>();
  auto started = ready->get_future();
  auto listening = std::make_shared<std::promise<void>>();
  auto served = listening->get_future();
  const auto url = relay.url("/ws/donor");
  thread_ = std::thread([this, ready, listening, url] {
    try {
      runtime_.block_on([&]() -> async::Task<void> {
        auto connection = co_await relay::connect_relay(url, "relay-test-token");
        ready->set_value(connection.sender);
        co_await async::with_task_group(
            co_await async::asio::this_coro::executor,
            [&](async::TaskGroup& group) -> async::Task<void> {
              group.spawn(dispatch_frames(std::move(connection.receiver), parts_));
              ipc::ServerOptions options;
              options.on_listening = [listening] { listening->set_value(); };
              co_await ipc::serve_ipc(socket_path_, parts_.handler, options);
            });
      });
    } catch (...) {
      // The test's own expectations report what went wrong.
    }
  });
  auto sender = started.get();
  if (auto* links = dynamic_cast<const TestLinks*>(parts_.links)) {
    const_cast<TestLinks*>(links)->set_sender(sender);
  }
  served.get();
  user_ = relay.next_peer();
}

DonorHarness::~DonorHarness() {
  if (parts_.release) {
    on_donor([release = parts_.release]() -> async::Task<void> {
      release();
      co_return;
    });
  }
  runtime_.context().stop();
  thread_.join();
}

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
  EXPECT_TRUE(user.wait_for_count(test::RelayEvent::Kind::text, index + 1));
  return protocol::deserialize_frame_text(user.texts().at(index));
}

std::vector<std::string> logged_errors(const std::vector<std::string>& lines,
                                       std::string_view message) {
  std::vector<std::string> errors;
  for (const auto& line : lines) {
    const auto event = nlohmann::json::parse(line);
    if (event["fields"]["message"] == message) errors.push_back(event["fields"].value("error", ""));
  }
  return errors;
}

void wait_for_sleeper(const test::ManualClock& clock) {
  async::Runtime runtime;
  runtime.block_on([&] { return clock.wait_for_sleeper_past(clock.now()); });
}

}  // namespace zembric::donor::testing
