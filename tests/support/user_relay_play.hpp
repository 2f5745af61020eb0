#pragma once
// One user relay session against the relay half of the service stand-in,
// with the test playing the relay: the session runs in a task of its own,
// the script gets the connected peer, and once the script is done the
// connection closes and every frame task is stopped.

#include <functional>
#include <memory>
#include <string>

#include "async/blocking.hpp"
#include "async/task_group.hpp"
#include "support/service_standin.hpp"
#include "user/relay_session.hpp"
#include "util/error.hpp"

namespace zembric::test {

// The relay's side: given the connected peer, sends and checks frames.
using RelayScript = std::function<async::Task<void>(RelayPeer& peer)>;

// Returns the chain of how the session ended ("relay disconnected" after
// the close); fails the test when no peer connects.
inline async::Task<std::string> play_user_relay_session(
    ServiceStandin& service, std::shared_ptr<user::UserDaemonState> state,
    std::shared_ptr<user::UserFrameHandlers> handlers, RelayScript script) {
  const auto executor = co_await async::asio::this_coro::executor;
  async::TaskGroup tasks(executor);
  async::TaskGroup session(executor);
  std::string ended;
  // Named: the closure must outlive the task it starts.
  auto run = [&]() -> async::Task<void> {
    try {
      co_await user::run_user_relay_session({.relay_url = service.base_url() + "/ws/user",
                                             .access_token = "relay-test-token",
                                             .state = state,
                                             .handlers = handlers,
                                             .tasks = tasks.spawner()});
    } catch (const util::Error&) {
      ended = util::error_chain_text(std::current_exception());
    }
  };
  session.spawn(run());
  auto* relay = &service.relay();
  auto* peer = co_await async::run_blocking([relay] { return relay->next_peer(); });
  EXPECT_NE(peer, nullptr);
  if (peer) {
    co_await script(*peer);
    peer->close();
  } else {
    session.cancel();
  }
  co_await session.join();
  co_await tasks.stop();
  co_return ended;
}

}  // namespace zembric::test
