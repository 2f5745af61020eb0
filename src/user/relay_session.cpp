/*
 * Runs one relay connection and turns its frames into changes of the shared state or into tasks.
 * run_user_relay_session gives the relay layer a factory, and the Dispatcher it makes has one
 * overload per frame payload. Phases, and the end of an expired or cancelled delegation, are
 * recorded inside the overload; work for the frame handlers goes through spawn, which ties it to
 * the session's task group and to a log text for its failure. The overloads await nothing
 * themselves, so a slow handler does not hold up the next frame.
 */
#include "user/relay_session.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <vector>

#include "log/log.hpp"
#include "relay/relay_session.hpp"
#include "user/delegation_following.hpp"
#include "user/kept_results.hpp"
#include "util/time.hpp"

namespace zembric::user {
namespace {

// The hold ends with the work, however it ends.
async::Task<void> holding_output(OutputHold /*hold*/, async::Task<void> work) {
  // The hold is a by-value parameter, so it lives in this coroutine's frame and is destroyed with
  // it, be that after a return, after a throw or when the task is dropped unstarted.
  co_await std::move(work);
}

// The user's handlers of the frames of a relay connection; whatever one
// hands to a task of its own is owned by the session's task group.
class Dispatcher {
 public:
  // Both are kept by reference: the session lives in the suspended frame of
  // run_user_relay_session, and the sender has to outlive the dispatcher. Handlers that reply take
  // the sender by value, so their tasks hold a copy of their own.
  Dispatcher(UserRelaySession& session, const relay::RelaySender& sender)
      : session_(session), sender_(sender) {}

  async::Task<void> operator()(const protocol::HelloPayload& hello) {
    ZLOG_INFO(kUserLogTarget, "user channel hello",
              {"heartbeat_interval_secs", std::uint64_t{hello.heartbeat_interval_secs}},
              {"server_time", util::format_rfc3339(hello.server_time)});
    // The service relays to this connection from now on: what a donor sent
    // while the daemon was away is asked for, and anything newer comes here.
    session_.tasks.spawn(relay::guarded_frame_task(
        take_kept_results(session_.state), kUserLogTarget, "kept result lookup failed", {}));
    co_return;
  }
  async::Task<void> operator()(const protocol::TaskAssignment& assignment) {
    ZLOG_INFO(kUserLogTarget, "received task assignment",
              {"task_id", assignment.task_id.to_string()});
    co_return;
  }
  async::Task<void> operator()(protocol::TaskStatePayload& change) {
    ZLOG_INFO(kUserLogTarget, "delegation state change",
              {"delegation_id", change.delegation_id.to_string()}, {"state", change.state},
              {"model", change.model.value_or("-")});
    // A state word outside the table leaves the phase as it was; the checks below still run on it.
    if (const auto phase = delegation_phase_from_state(change.state)) {
      session_.state->set_delegation_phase(change.delegation_id, *phase);
    }
    if (change.state == "EXPIRED" || change.state == "CANCELLED") {
      // No result will come: a client waiting for one hears it now, and the
      // delegation no longer keeps the daemon busy.
      session_.state->end_delegation(
          change.delegation_id, DelegationEnd::ended,
          std::make_exception_ptr(DelegationFailure(
              change.state, fmt::format("delegation {} ended without a result: {}",
                                        change.delegation_id.to_string(), change.state))));
    }
    // Unlike the two states above, FAILED is not ended on the spot: a task of its own does it, and
    // the next frame does not wait for that.
    if (change.state == "FAILED") {
      spawn(end_failed_delegation(session_.state, change.delegation_id),
            "failed delegation lookup failed", change.delegation_id);
    }
    // Both states start a handshake, so a delegation that reports MATCHED and then HANDSHAKING
    // reaches start_handshake twice; a handler has to cope with the repeat.
    if (change.state == "HANDSHAKING" || change.state == "MATCHED") {
      spawn(session_.handlers->start_handshake(change.delegation_id), "handshake initiation failed",
            change.delegation_id);
    }
    co_return;
  }
  async::Task<void> operator()(protocol::HandshakeReplyPayload& reply) {
    // Copied before the move, because the log fields still need the id once the payload belongs to
    // the handler's task.
    const auto id = reply.delegation_id;
    spawn(session_.handlers->complete_handshake(std::move(reply)), "handshake completion failed",
          id);
    co_return;
  }
  async::Task<void> operator()(protocol::TaskResultPayload& result) {
    const auto id = result.delegation_id;
    spawn(session_.handlers->task_result(std::move(result)), "task result decryption failed", id);
    co_return;
  }
  async::Task<void> operator()(protocol::TaskTokenPayload& chunk) {
    const auto id = chunk.delegation_id;
    spawn(session_.handlers->task_token(std::move(chunk)),
          "failed to open streamed chunk — skipping", id);
    co_return;
  }
  async::Task<void> operator()(protocol::ToolCallPayload& call) {
    const auto id = call.delegation_id;
    const auto call_id = call.call_id;
    spawn(session_.handlers->tool_call(std::move(call), sender_), "tool call handling failed", id,
          call_id);
    co_return;
  }
  async::Task<void> operator()(protocol::HookRunPayload& run) {
    const auto id = run.delegation_id;
    const auto call_id = run.call_id;
    spawn(session_.handlers->hook_run(std::move(run), sender_), "hook run handling failed", id,
          call_id);
    co_return;
  }
  async::Task<void> operator()(protocol::PermissionRequestPayload& request) {
    const auto id = request.delegation_id;
    const auto call_id = request.call_id;
    // Held from the frame on: the donor's next chunks may be handled before
    // the question reaches the person.
    OutputHold hold(std::shared_ptr<DelegationStore>(session_.state, &session_.state->delegations),
                    id);
    // The hold moves into the task, which then decides how long it lasts. Its shared_ptr points at
    // the store but shares ownership of the whole state, so the store cannot go away under it.
    spawn(holding_output(std::move(hold),
                         session_.handlers->permission_request(std::move(request), sender_)),
          "permission request handling failed", id, call_id);
    co_return;
  }

 private:
  // The failure text and the ids are copied into owned strings here, since the task can outlive
  // both the caller's arguments and the frame.
  void spawn(async::Task<void> work, std::string_view failure, util::Uuid delegation_id,
             std::optional<util::Uuid> call_id = std::nullopt) {
    std::vector<log::Field> fields;
    fields.emplace_back("delegation_id", delegation_id.to_string());
    if (call_id) fields.emplace_back("call_id", call_id->to_string());
    session_.tasks.spawn(relay::guarded_frame_task(std::move(work), kUserLogTarget,
                                                   std::string(failure), std::move(fields)));
  }

  UserRelaySession& session_;
  const relay::RelaySender& sender_;
};

constexpr relay::RelaySessionLog kUserRelayLog{kUserLogTarget, "user daemon connected to relay",
                                               "unexpected frame type in user mode", "message"};

}  // namespace

async::Task<void> run_user_relay_session(UserRelaySession session) {
  bool opened = false;
  try {
    // The address and token are moved out of the session, so the dispatcher may rely only on its
    // other members from here on.
    co_await relay::run_relay_session({.relay_url = std::move(session.relay_url),
                                       .access_token = std::move(session.access_token),
                                       .options = session.options,
                                       .log = kUserRelayLog},
                                      [&session, &opened](const relay::RelaySender& sender) {
                                        // Set when the relay layer asks for a dispatcher. A
                                        // failure before that is not counted as a drop; one after
                                        // it is, whatever the exception.
                                        opened = true;
                                        return Dispatcher(session, sender);
                                      });
  } catch (...) {
    if (opened) session.state->delegations.count_relay_drop();
    throw;
  }
}

std::optional<std::string_view> delegation_phase_from_state(std::string_view state) {
  struct Entry {
    std::string_view state;
    std::string_view phase;
  };
  // The comparison is case-sensitive: "QUEUED" gives "matching", "queued" gives nothing. Keep the
  // array size equal to the number of rows, as spare entries would be empty and would match an
  // empty state word.
  static constexpr std::array<Entry, 12> kPhases{{{"QUEUED", "matching"},
                                                  {"PENDING", "matching"},
                                                  {"SUBMITTED", "matching"},
                                                  {"PENDING_MATCH", "matching"},
                                                  {"MATCHED", "connecting"},
                                                  {"HANDSHAKING", "connecting"},
                                                  {"TUNNEL_OPEN", "connecting"},
                                                  {"RUNNING", "running"},
                                                  {"COMPLETED", "done"},
                                                  {"FAILED", "failed"},
                                                  {"EXPIRED", "failed"},
                                                  {"CANCELLED", "failed"}}};
  for (const auto& entry : kPhases) {
    if (entry.state == state) return entry.phase;
  }
  return std::nullopt;
}

// The run loop stops reconnecting for good when this is true, so accepting further statuses here
// would park the daemon's relay side for them too.
bool is_http_404_error(const std::exception_ptr& error) {
  return relay::refused_upgrade_status(error) == 404u;
}

}  // namespace zembric::user
