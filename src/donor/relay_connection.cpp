#include "donor/relay_connection.hpp"

#include <algorithm>
#include <set>
#include <variant>

#include "async/context.hpp"
#include "donor/admission.hpp"
#include "donor/handshake.hpp"
#include "donor/log_target.hpp"
#include "donor/settings_updates.hpp"
#include "log/log.hpp"
#include "protocol/frame.hpp"
#include "util/error.hpp"

namespace zembric::donor {
namespace {

// A spawned frame task's failure is its own: logged, never the connection's.
async::Task<void> guarded(async::Task<void> work, std::string_view frame,
                          util::Uuid delegation_id) {
  std::exception_ptr error;
  try {
    co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() == async::asio::error::operation_aborted) throw;
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    ZLOG_WARN(kDonorLogTarget, "donor frame handling failed", {"frame", std::string(frame)},
              {"delegation_id", delegation_id.to_string()},
              {"error", util::outermost_message(error)});
  }
}

bool ends_delegation(std::string_view state) {
  return state == "COMPLETED" || state == "FAILED" || state == "EXPIRED" || state == "CANCELLED";
}

class Dispatcher {
 public:
  Dispatcher(DonorConnection& connection, const relay::RelaySender& sender)
      : connection_(connection), sender_(sender) {}

  void set_frame(const protocol::Frame& frame) { frame_ = &frame; }

  async::Task<void> operator()(const protocol::HelloPayload& hello) {
    agents_.insert(hello.agent_ids.begin(), hello.agent_ids.end());
    ZLOG_INFO(kDonorLogTarget, "donor channel ready",
              {"agent_count", static_cast<std::uint64_t>(hello.agent_ids.size())},
              {"heartbeat_secs", std::uint64_t{hello.heartbeat_interval_secs}});
    co_return;
  }

  async::Task<void> operator()(protocol::TaskAssignment& assignment) {
    co_await admit_task_assignment(std::move(assignment),
                                   AdmissionContext{.config = connection_.config,
                                                    .state = connection_.state,
                                                    .capacity = connection_.capacity,
                                                    .access_token = connection_.access_token,
                                                    .sender = sender_,
                                                    .runners = connection_.tasks,
                                                    .executor = connection_.executor});
  }

  async::Task<void> operator()(protocol::DelegationRequestPayload& request) {
    if (!agents_.contains(request.agent_id)) {
      ZLOG_WARN(kDonorLogTarget,
                "refusing delegation request for an agent this relay connection does not serve",
                {"delegation_id", request.delegation_id.to_string()},
                {"agent_id", request.agent_id.to_string()});
      co_return;
    }
    connection_.tasks.spawn(handle_delegation_request(
        std::move(request), HandshakeContext{.state = connection_.state,
                                             .sender = sender_,
                                             .device_key = connection_.device_key,
                                             .handlers = connection_.handlers}));
  }

  async::Task<void> operator()(protocol::TunnelFrame& frame) {
    const auto id = frame.task_id;
    spawn(connection_.handlers->tunnel_frame(std::move(frame)), "tunnel_frame", id);
    co_return;
  }
  async::Task<void> operator()(protocol::ToolResultPayload& reply) {
    const auto id = reply.delegation_id;
    spawn(connection_.handlers->tool_result(std::move(reply)), "tool_result", id);
    co_return;
  }
  async::Task<void> operator()(protocol::HookResultPayload& reply) {
    const auto id = reply.delegation_id;
    spawn(connection_.handlers->hook_result(std::move(reply)), "hook_result", id);
    co_return;
  }
  async::Task<void> operator()(protocol::PermissionGrantPayload& reply) {
    const auto id = reply.delegation_id;
    spawn(connection_.handlers->permission_grant(std::move(reply)), "permission_grant", id);
    co_return;
  }

  // The service's word that a delegation is over frees what the donor kept
  // for it across its tasks (a warm chat's turns): the session key above all.
  async::Task<void> operator()(const protocol::TaskStatePayload& change) {
    if (ends_delegation(change.state)) {
      connection_.state->end_delegation(change.delegation_id);
      ZLOG_INFO(kDonorLogTarget, "delegation ended at the service \u2014 session key dropped",
                {"delegation_id", change.delegation_id.to_string()}, {"state", change.state});
    }
    co_return;
  }

  async::Task<void> operator()(const protocol::ControlMessage& control) {
    static constexpr std::array<std::string_view, 3> kNames{"Pause", "Resume", "Drain"};
    ZLOG_INFO(kDonorLogTarget, "received control message",
              {"ctrl", std::string(kNames[static_cast<std::size_t>(control)])});
    co_return;
  }

  async::Task<void> operator()(const protocol::RelayErrorFrame& error) {
    ZLOG_ERROR(kDonorLogTarget, "relay error", {"code", error.code}, {"msg", error.message});
    co_return;
  }

  async::Task<void> operator()(const protocol::SettingsUpdatePayload& update) {
    if (update.daily_token_budget) {
      ZLOG_INFO(kDonorLogTarget, "received settings update from relay",
                {"max_concurrent", std::int64_t{update.max_concurrent_total}},
                {"daily_token_budget", *update.daily_token_budget});
    } else {
      ZLOG_INFO(kDonorLogTarget, "received settings update from relay",
                {"max_concurrent", std::int64_t{update.max_concurrent_total}});
    }
    apply_settings_update(*connection_.state, *connection_.capacity, update);
    co_return;
  }

  template <class Other>
  async::Task<void> operator()(const Other&) {
    ZLOG_WARN(kDonorLogTarget, "unexpected frame in donor mode",
              {"other", protocol::debug_text(*frame_)});
    co_return;
  }

 private:
  void spawn(async::Task<void> work, std::string_view frame, util::Uuid delegation_id) {
    connection_.tasks.spawn(guarded(std::move(work), frame, delegation_id));
  }

  DonorConnection& connection_;
  const relay::RelaySender& sender_;
  const protocol::Frame* frame_ = nullptr;
  // The agents the relay announced for this connection.
  std::set<util::Uuid> agents_;
};

}  // namespace

std::string donor_relay_url(std::string_view relay_url) {
  while (relay_url.ends_with('/')) relay_url.remove_suffix(1);
  return std::string(relay_url) + "/ws/donor";
}

async::Task<void> run_donor_relay_connection(DonorConnection connection) {
  auto link = co_await async::with_context(
      "connecting to relay",
      relay::connect_relay(connection.relay_url, connection.access_token, connection.options));
  if (connection.connected_at) *connection.connected_at = connection.clock->now();
  ZLOG_INFO(kDonorLogTarget, "donor daemon connected to relay");
  connection.state->set_relay_sender(link.sender);

  // However the loop ends (the stream's end, or the daemon stopping), the
  // forwarders must not keep sending into this connection.
  struct Unpublish {
    DonorState& state;
    ~Unpublish() { state.clear_relay_sender(); }
  } unpublish{*connection.state};

  Dispatcher dispatch(connection, link.sender);
  while (auto frame = co_await relay::receive_relay_frame(link.receiver)) {
    dispatch.set_frame(*frame);
    co_await std::visit(dispatch, frame->payload());
  }
  throw util::Error("relay disconnected");
}

}  // namespace zembric::donor
