#pragma once
// The donor heartbeat: a loop that tells the service this donor is alive,
// what it runs and how much capacity it has left, and applies what the
// service answers (next interval, the donor's web settings, debug logging,
// newer-version notice, eviction). The donor run races it against the IPC
// server of the donor socket; the run ends when either ends.
//
// The waits are reachable through HeartbeatSeams, and the token through the
// session's token source, so a test can drive beats without waiting.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "account/capacity.hpp"
#include "account/donor_state_view.hpp"
#include "account/heartbeat_records.hpp"
#include "account/service_session.hpp"
#include "async/runtime.hpp"
#include "http/client.hpp"
#include "ipc/handler.hpp"
#include "ipc/params.hpp"

namespace zembric::account {

struct HeartbeatSeams {
  // Waits between beats; a timer when empty.
  std::function<async::Task<void>(std::chrono::seconds)> sleep{};
  // Installed model tools; detect_installed_model_clis() when absent.
  std::optional<std::vector<std::string>> installed_clis{};
};

struct HeartbeatOptions {
  // The donor's session; its tokens come from access_token_or_static.
  ServiceSession session;
  // Required: the running-task count and the settings the answers update.
  std::shared_ptr<DonorStateView> donor{};
  // The default served model when empty.
  std::vector<std::string> served_models{};
  std::uint8_t max_concurrent = 0;
  std::optional<std::string> plan_type{};
  std::shared_ptr<CapacityRegistry> capacity{};
  std::string tos_version{};
  HeartbeatSeams seams{};
};

struct HeartbeatPublisher {
  ServiceSession session;
  std::vector<std::string> installed_clis;
  std::string instance_id;
  std::string tos_version;
  std::optional<std::string> plan_type;
  std::chrono::steady_clock::time_point started;
  std::shared_ptr<DonorStateView> donor;
  std::shared_ptr<std::shared_mutex> served_mutex = std::make_shared<std::shared_mutex>();
  std::shared_ptr<std::vector<std::string>> served_models;
  std::shared_ptr<CapacityRegistry> capacity;
  std::uint64_t started_at_epoch_ms = 0;
  std::uint8_t max_concurrent = 0;
  HeartbeatSeams seams;
};

HeartbeatPublisher new_heartbeat_publisher(HeartbeatOptions options);

HeartbeatRequest build_heartbeat_request(const HeartbeatPublisher& publisher,
                                         std::uint8_t in_flight, std::uint64_t uptime_seconds,
                                         const std::vector<std::string>& served);

// Applies the donor's web settings from an accepted answer.
void apply_heartbeat_settings(HeartbeatPublisher& publisher, const DonorSettingsSnapshot& settings);

// Beats until the service says this instance was evicted; never fails.
async::Task<void> run_heartbeat_loop(HeartbeatPublisher& publisher);

// serve_ipc on `socket_path` with `handler`, raced against the beat loop:
// success after an eviction; a failure of either under "IPC server exited"
// or "heartbeat publisher exited".
async::Task<void> run_heartbeat_publisher(HeartbeatPublisher publisher, std::string socket_path,
                                          std::shared_ptr<const ipc::IpcHandler> handler);

}  // namespace zembric::account
