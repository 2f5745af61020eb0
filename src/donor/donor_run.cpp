#include "donor/donor_run.hpp"

#include <boost/asio/this_coro.hpp>
#include <filesystem>

#include "account/access_token.hpp"
#include "account/enrolment.hpp"
#include "account/heartbeat.hpp"
#include "account/service_session.hpp"
#include "async/blocking.hpp"
#include "async/context.hpp"
#include "async/outcome.hpp"
#include "async/task_group.hpp"
#include "core/daemon_mode.hpp"
#include "core/device_key.hpp"
#include "core/paths.hpp"
#include "core/version.hpp"
#include "donor/donor_banner.hpp"
#include "donor/donor_ipc_handler.hpp"
#include "donor/forwarding_handlers.hpp"
#include "donor/log_target.hpp"
#include "donor/relay_loop.hpp"
#include "donor/settings_updates.hpp"
#include "log/log.hpp"
#include "platform/local_socket.hpp"
#include "relay/relay_session.hpp"
#include "runner/claude_isolation.hpp"
#include "util/base64.hpp"
#include "util/base_url.hpp"
#include "util/error.hpp"

namespace zembric::donor {
namespace {

constexpr std::string_view kTermsVersion = "1.0";

async::Task<void> wipe_agent_session_folders() {
  const auto folder = runner::claude_sessions_dir();
  if (!folder) co_return;
  // Whatever the outcome, the run goes on.
  co_await async::capture(async::run_blocking([folder = *folder] {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }));
}

async::Task<std::optional<account::DonorSettingsSnapshot>> fetch_start_settings(
    const account::ServiceSession& session) {
  auto fetched = co_await async::capture(account::fetch_donor_settings(session));
  if (!fetched) {
    ZLOG_WARN(kDonorLogTarget, "could not fetch donor settings — using local config defaults",
              {"error", util::outermost_message(fetched.error())});
    co_return std::nullopt;
  }
  if (fetched->dailyTokenBudget) {
    ZLOG_INFO(kDonorLogTarget, "donor settings fetched from relay at startup",
              {"daily_token_budget", *fetched->dailyTokenBudget},
              {"max_concurrent", fetched->maxConcurrentTotal});
  } else {
    ZLOG_INFO(kDonorLogTarget, "donor settings fetched from relay at startup",
              {"max_concurrent", fetched->maxConcurrentTotal});
  }
  co_return std::move(*fetched);
}

}  // namespace

std::shared_ptr<const ipc::IpcHandler> make_donor_ipc_handler(std::shared_ptr<DonorState> state) {
  return std::make_shared<const DonorIpcHandler>(std::move(state), donor_forwarding_timing());
}

std::shared_ptr<DonorFrameHandlers> make_donor_frame_handlers(std::shared_ptr<DonorState> state) {
  return std::make_shared<ForwardingFrameHandlers>(std::move(state));
}

async::Task<void> run_donor_daemon(DonorRunOptions options) {
  auto& config = options.config;
  ZLOG_INFO(kDonorLogTarget, "donor daemon starting");
  co_await wipe_agent_session_folders();

  const std::string api_base = util::trim_base_url(config.relay_url);
  const std::string token = co_await account::access_token_or_static(api_base, config.access_token);

  // Shared, so the relay loop's connections and handshakes use the same copy;
  // its secret half is wiped when the last holder goes.
  auto device_key = std::make_shared<const core::DeviceKeyPair>(co_await async::with_context(
      "loading device key pair",
      async::run_blocking([] { return core::load_or_create_device_key(); })));
  ZLOG_INFO(kDonorLogTarget, "device key loaded",
            {"pubkey", util::encode_base64url(device_key->public_key)});

  const account::ServiceSession session(api_base, account::fixed_token(token));
  auto enrolled =
      co_await async::capture(account::enrol_donor_tos(session, std::string(kTermsVersion)));
  if (enrolled) {
    ZLOG_INFO(kDonorLogTarget, "donor ToS enrolment complete",
              {"profile_id", enrolled->profileId.to_string()}, {"status", enrolled->status});
  } else {
    ZLOG_WARN(kDonorLogTarget,
              "donor ToS enrolment failed — heartbeats may be rejected until re-enrolled",
              {"error", util::outermost_message(enrolled.error())});
  }

  const auto snapshot = co_await fetch_start_settings(session);

  co_await settle_served_models(config,
                                ServedModelInputs{.pick_model = options.pick_model,
                                                  .model_given = options.model_given,
                                                  .snapshot = snapshot,
                                                  .api_base = api_base,
                                                  .access_token = token},
                                options.served_model_seams);
  print_donor_banner(config);

  const auto folder = util::with_context("resolving zembric dir for capacity state",
                                         [] { return core::resolve_config_dir(); });
  const auto capacity = util::with_context("initialising capacity registry", [&] {
    return account::open_capacity_registry(folder, config.plan_type);
  });

  auto state = new_donor_state(config);
  if (snapshot) apply_settings_snapshot(*state, *capacity, *snapshot);

  const auto pipe_path = core::resolve_ipc_pipe_path(core::DaemonMode::donor);
  auto handler = options.ipc_handler(state);
  auto publisher = account::new_heartbeat_publisher(account::HeartbeatOptions{
      .session = account::ServiceSession(
          api_base, account::stored_login_or_static(api_base, config.access_token)),
      .donor = state,
      .served_models = core::donor_model_list(config),
      .max_concurrent = config.max_concurrent_tasks,
      .plan_type = config.plan_type,
      .capacity = capacity,
      .tos_version = std::string(kTermsVersion)});

  co_await async::with_task_group(
      co_await async::asio::this_coro::executor, [&](async::TaskGroup& tasks) -> async::Task<void> {
        tasks.spawn(run_donor_relay_loop(
            DonorRelayLoop{.relay_url = relay::relay_endpoint_url(api_base, relay::kDonorRelayPath),
                           .config = config,
                           .device_key = device_key,
                           .state = state,
                           .capacity = capacity,
                           .handlers = options.frame_handlers(state),
                           .tasks = tasks.spawner(),
                           .executor = options.executor}));
        platform::create_local_endpoint_folder();
        co_await account::run_heartbeat_publisher(std::move(publisher), pipe_path, handler);
      });
}

}  // namespace zembric::donor
