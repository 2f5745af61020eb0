#include "daemon/mode_run.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <exception>
#include <memory>

#include "account/access_token.hpp"
#include "account/device_login.hpp"
#include "account/enrolment.hpp"
#include "account/service_session.hpp"
#include "async/blocking.hpp"
#include "async/context.hpp"
#include "async/outcome.hpp"
#include "core/device_key.hpp"
#include "core/version.hpp"
#include "donor/donor_run.hpp"
#include "donor/setup_wizard.hpp"
#include "http/client.hpp"
#include "ipc/basic_handler.hpp"
#include "ipc/server.hpp"
#include "log/log.hpp"
#include "platform/local_socket.hpp"
#include "relay/relay_session.hpp"
#include "user/agent_call_handlers.hpp"
#include "user/result_handlers.hpp"
#include "user/run_loop.hpp"
#include "user/user_ipc_handler.hpp"
#include "util/base64.hpp"
#include "util/base_url.hpp"
#include "util/error.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::daemon {
namespace {

constexpr std::string_view kLogTarget = "zembric_daemon";

void log_starting(core::DaemonMode mode, const core::DaemonConfig& config) {
  const std::string mode_text(core::to_string(mode));
  if (!log::enabled(log::Level::info, kLogTarget)) return;
  if (mode != core::DaemonMode::donor) {
    ZLOG_INFO(kLogTarget, "daemon starting", {"mode", mode_text}, {"relay", config.relay_url});
    return;
  }
  std::vector<log::Field> fields{
      {"mode", mode_text},
      {"relay", config.relay_url},
      {"model", config.donor_model},
      {"max_concurrent", static_cast<std::uint64_t>(config.max_concurrent_tasks)}};
  if (config.per_task_token_cap) fields.emplace_back("per_task_tokens", *config.per_task_token_cap);
  if (config.weekly_token_budget) fields.emplace_back("weekly_budget", *config.weekly_token_budget);
  log::emit(log::Level::info, kLogTarget, "daemon starting", fields);
}

async::Task<void> run_helper_internal() {
  constexpr std::string_view target = "zembric_daemon::mode::helper_internal";
  ZLOG_INFO(target, "helper-internal daemon starting");
  const auto socket_path = core::resolve_ipc_pipe_path(core::DaemonMode::helper_internal);
  auto handler = std::make_shared<const ipc::BasicIpcHandler>(std::string(core::kDaemonVersion),
                                                              std::chrono::steady_clock::now());
  ZLOG_INFO(target, "IPC server ready \u2014 waiting for Helper connections");
  co_await async::with_context("IPC server error",
                               [](std::string path, auto handler) -> async::Task<void> {
                                 platform::create_local_endpoint_folder();
                                 co_await ipc::serve_ipc(std::move(path), std::move(handler));
                               }(socket_path, std::move(handler)));
}

// Once this process serves the pipe: the REST client is loaded ahead of the
// first prompt, then the chat sessions an earlier daemon left are ended.
async::Task<void> once_serving_user(std::shared_ptr<const user::UserIpcHandler> handler,
                                    std::vector<user::OpenChatSession> left_over) {
  co_await http::prepare_rest_calls();
  co_await handler->end_left_over_chat_sessions(std::move(left_over));
}

async::Task<void> run_user_mode(const core::DaemonConfig& config,
                                std::shared_ptr<const core::DeviceKeyPair> device_key) {
  constexpr std::string_view target = user::kUserLogTarget;
  ZLOG_INFO(target, "user daemon starting");
  const auto socket_path = core::resolve_ipc_pipe_path(core::DaemonMode::user);
  auto relay_url = relay::relay_endpoint_url(config.relay_url, relay::kUserRelayPath);
  ZLOG_INFO(target, "connecting to relay", {"relay_endpoint", relay_url});

  auto state = std::make_shared<user::UserDaemonState>(util::trim_base_url(config.relay_url),
                                                       co_await async::asio::this_coro::executor);
  auto handler = std::make_shared<const user::UserIpcHandler>(
      std::string(core::kDaemonVersion), std::chrono::steady_clock::now(), state);
  // Read before this process serves the pipe: whatever the record names then
  // was left by an earlier daemon, not opened by this one. A first turn waits
  // until they are ended.
  auto left_over = co_await user::OpenChatFile::in_product_folder().load();
  if (!left_over.empty()) state->left_over_chats_ended.reset();
  const auto outcome = co_await user::run_user_daemon_tasks(
      {.pipe_path = socket_path,
       .handler = handler,
       .relay_url = std::move(relay_url),
       .static_token = config.access_token,
       .state = state,
       .frame_handlers = std::make_shared<user::AgentCallFrameHandlers>(
           user::AgentCallContext{.state = state, .mcp_sessions = user::user_mcp_sessions()},
           std::move(device_key)),
       .idle_timeout_secs = config.idle_timeout_seconds,
       .once_serving = [handler, left_over = std::move(left_over)] {
         return once_serving_user(handler, left_over);
       }});
  switch (outcome.end) {
    case user::UserDaemonEnd::ipc_failed:
      util::with_context("IPC server exited unexpectedly",
                         [&] { std::rethrow_exception(outcome.error); });
      break;
    case user::UserDaemonEnd::relay_failed:
      util::with_context("relay loop exited unexpectedly",
                         [&] { std::rethrow_exception(outcome.error); });
      break;
    case user::UserDaemonEnd::shutdown:
      ZLOG_INFO(target, "shutdown signal received \u2014 user daemon exiting");
      break;
    case user::UserDaemonEnd::idle:
      ZLOG_INFO(target, "idle timeout reached \u2014 user daemon exiting",
                {"idle_timeout_secs", config.idle_timeout_seconds});
      break;
  }
}

// Registration with a stored login or a static token; a daemon that cannot
// enrol still starts.
async::Task<void> try_device_enrolment(const core::DaemonConfig& config,
                                       const core::DeviceKeyPair& device_key) {
  const auto base = util::trim_base_url(config.relay_url);
  auto token = co_await async::capture(account::access_token_or_static(base, config.access_token));
  if (!token) {
    ZLOG_WARN(kLogTarget, "no access token available — run `zembric-daemon login` first",
              {"error", util::outermost_message(token.error())});
    co_return;
  }
  auto enrolled = co_await async::capture(account::enrol_device(
      account::ServiceSession(base, account::fixed_token(std::move(*token))), device_key));
  if (enrolled) {
    ZLOG_INFO(kLogTarget, "device enrolment complete",
              {"device_id", enrolled->deviceId.to_string()});
  } else {
    ZLOG_WARN(kLogTarget, "device enrolment failed — continuing without registration",
              {"error", util::outermost_message(enrolled.error())});
  }
}

async::Task<void> run_donor_mode(const Cli& cli, core::DaemonConfig config,
                                 const core::DeviceKeyPair& device_key) {
  co_await try_device_enrolment(config, device_key);
  co_await async::with_context("donor setup wizard", donor::run_donor_setup_wizard(config));
  {
    auto token = co_await account::ensure_access_token(util::trim_base_url(config.relay_url));
    util::wipe(token);
  }
  co_await donor::run_donor_daemon(donor::DonorRunOptions{.config = std::move(config),
                                                          .pick_model = cli.pick_model,
                                                          .model_given = cli.model.has_value()});
}

}  // namespace

core::DaemonMode check_mode(const std::string& text) {
  try {
    return core::parse_daemon_mode(text);
  } catch (const util::Error&) {
    throw util::Error(
        fmt::format("unknown mode: {}", text),
        std::make_exception_ptr(util::Error(fmt::format("unknown daemon mode: {}", text))));
  }
}

void apply_mode_overrides(const Cli& cli, core::DaemonMode mode, core::DaemonConfig& config) {
  config.mode = mode;
  if (cli.access_token) config.access_token = cli.access_token;
  if (cli.model) config.donor_model = *cli.model;
  if (cli.max_concurrent) config.max_concurrent_tasks = *cli.max_concurrent;
  if (cli.per_task_tokens) config.per_task_token_cap = cli.per_task_tokens;
  if (cli.weekly_budget) config.weekly_token_budget = cli.weekly_budget;
}

async::Task<void> run_daemon_mode(Cli cli, core::DaemonConfig config) {
  const auto mode = check_mode(cli.mode);
  apply_mode_overrides(cli, mode, config);
  log_starting(mode, config);

  // The pair serves enrolment only; its secret half is wiped when it goes.
  auto device_key = co_await async::with_context(
      "initialising device key pair",
      async::run_blocking([] { return core::load_or_create_device_key(); }));
  ZLOG_INFO(kLogTarget, "device key ready",
            {"pubkey", util::encode_base64url(device_key.public_key)});

  if (mode == core::DaemonMode::helper_internal) {
    co_await run_helper_internal();
    co_return;
  }
  if (mode == core::DaemonMode::user) {
    co_await run_user_mode(config,
                           std::make_shared<const core::DeviceKeyPair>(std::move(device_key)));
    co_return;
  }
  co_await run_donor_mode(cli, std::move(config), device_key);
}

}  // namespace zembric::daemon
