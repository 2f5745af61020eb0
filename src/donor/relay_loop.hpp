#pragma once
// The donor relay loop keeps the donor daemon attached to the relay for as
// long as it runs: each cycle resolves a token, runs one relay connection to
// its end, forces a token refresh and waits a back-off before the next. It
// never ends by itself and never fails; every failure is logged and retried.
//
// The back-off starts at 1 s and doubles after every wait, up to 60 s. It
// goes back to 1 s only after a connection that stayed up at least
// kStableConnection: a relay that accepts and drops every connection at once
// is not hammered once a second just because the token refresh after each
// drop succeeds.

#include <chrono>
#include <cstdint>
#include <functional>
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
#include "donor/relay_connection.hpp"
#include "runner/task_reporting.hpp"

namespace zembric::donor {

inline constexpr std::chrono::seconds kFirstRelayBackoff{1};
inline constexpr std::chrono::seconds kLongestRelayBackoff{60};
inline constexpr std::chrono::seconds kStableConnection{60};

// How the loop reaches the token store and the relay; tests swap these.
struct DonorLoopSeams {
  // access_token_or_static(api base, static token).
  std::function<async::Task<std::string>(std::string, std::optional<std::string>)> access_token{};
  // force_refresh_access_token(api base).
  std::function<async::Task<std::string>(std::string)> force_refresh{};
  std::function<async::Task<void>(DonorConnection)> connection = run_donor_relay_connection;
};

DonorLoopSeams default_donor_loop_seams();

struct DonorRelayLoop {
  std::string relay_url{};  // "…/ws/donor"
  core::DaemonConfig config{};
  std::shared_ptr<const core::DeviceKeyPair> device_key{};
  std::shared_ptr<DonorState> state{};
  std::shared_ptr<account::CapacityRegistry> capacity{};
  std::shared_ptr<DonorFrameHandlers> handlers{};
  // Starts the frame tasks and runners of every connection in the donor
  // run's group.
  async::TaskSpawner tasks{};
  runner::TaskExecutor executor{};
  std::shared_ptr<const async::Clock> clock = async::steady_clock();
  relay::RelayOptions relay_options{};
  DonorLoopSeams seams = default_donor_loop_seams();
};

// The next back-off after a cycle whose wait was `current`.
std::chrono::seconds next_relay_backoff(std::chrono::seconds current);

// Never completes; ends only by cancellation.
async::Task<void> run_donor_relay_loop(DonorRelayLoop loop);

}  // namespace zembric::donor
