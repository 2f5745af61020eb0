#pragma once
// One connection of the donor daemon to the relay's donor endpoint, from
// opening to end: it publishes its sending end in DonorState while it is up,
// reads frames strictly in arrival order, handles hello, control, relay
// errors and settings updates itself, runs admission in line, and starts a
// task for every frame whose work may wait (the handshake, tunnel frames, the
// user's replies to forwarded calls). It always ends with an error.
//
// A delegation_request is answered only for an agent that the relay's hello
// announced on this connection; any other is refused and logged, so a
// confused or hostile relay cannot make this donor hold keys or start
// sessions for delegations that were never matched to it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "account/capacity.hpp"
#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "async/task_group.hpp"
#include "core/daemon_config.hpp"
#include "core/device_key.hpp"
#include "donor/donor_state.hpp"
#include "donor/frame_handlers.hpp"
#include "relay/relay_client.hpp"
#include "runner/task_reporting.hpp"

namespace zembric::donor {

struct DonorConnection {
  std::string relay_url{};  // "…/ws/donor"
  std::string access_token{};
  std::shared_ptr<const core::DeviceKeyPair> device_key{};
  std::shared_ptr<DonorState> state{};
  // The relay loop's configuration: admission's limits come from it.
  const core::DaemonConfig* config = nullptr;
  std::shared_ptr<account::CapacityRegistry> capacity{};
  std::shared_ptr<DonorFrameHandlers> handlers{};
  // Starts every task of the connection in the donor run's group; they may
  // outlive it.
  async::TaskSpawner tasks{};
  runner::TaskExecutor executor{};
  relay::RelayOptions options{};
  // Set once the WebSocket is open (the relay loop's measure of a connection
  // that stayed up).
  std::optional<std::chrono::steady_clock::time_point>* connected_at = nullptr;
  std::shared_ptr<const async::Clock> clock = async::steady_clock();
};

// Fails with "connecting to relay" over the connect error, or with "relay
// disconnected" once the relay's frame stream has ended.
async::Task<void> run_donor_relay_connection(DonorConnection connection);

// "{relay_url without trailing /}/ws/donor".
std::string donor_relay_url(std::string_view relay_url);

}  // namespace zembric::donor
