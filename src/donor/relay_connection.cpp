#include "donor/relay_connection.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "donor/admission.hpp"
#include "donor/handshake.hpp"
#include "donor/log_target.hpp"
#include "donor/settings_updates.hpp"
#include "log/log.hpp"
#include "protocol/frame.hpp"
#include "relay/relay_session.hpp"

namespace zembric::donor {
namespace {

bool ends_delegation(std::string_view state) {
  return state == "COMPLETED" || state == "FAILED" || state == "EXPIRED" || state == "CANCELLED";
}

// The donor's handlers of the frames of one relay connection. While they
// live the connection's sending end is published in the state; however the
// loop ends (the stream's end, or the daemon stopping), the forwarders must
// not keep sending into this connection.
class Dispatcher {
 public:
  Dispatcher(DonorConnection& connection, const relay::RelaySender& sender)
      : connection_(connection), sender_(sender) {
    connection_.state->set_relay_sender(sender_);
  }
  ~Dispatcher() { connection_.state->clear_relay_sender(); }
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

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

 private:
  void spawn(async::Task<void> work, std::string_view frame, util::Uuid delegation_id) {
    std::vector<log::Field> fields;
    fields.emplace_back("frame", std::string(frame));
    fields.emplace_back("delegation_id", delegation_id.to_string());
    connection_.tasks.spawn(relay::guarded_frame_task(
        std::move(work), kDonorLogTarget, "donor frame handling failed", std::move(fields)));
  }

  DonorConnection& connection_;
  const relay::RelaySender& sender_;
  // The agents the relay announced for this connection.
  std::set<util::Uuid> agents_;
};

constexpr relay::RelaySessionLog kDonorRelayLog{kDonorLogTarget, "donor daemon connected to relay",
                                                "unexpected frame in donor mode", "msg"};

}  // namespace

async::Task<void> run_donor_relay_connection(DonorConnection connection) {
  co_await relay::run_relay_session({.relay_url = connection.relay_url,
                                     .access_token = connection.access_token,
                                     .options = connection.options,
                                     .log = kDonorRelayLog},
                                    [&connection](const relay::RelaySender& sender) {
                                      if (connection.connected_at)
                                        *connection.connected_at = connection.clock->now();
                                      return Dispatcher(connection, sender);
                                    });
}

}  // namespace zembric::donor
