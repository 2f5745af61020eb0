#pragma once
// The donor's side of the calls its agent has answered on the user's machine:
// hook runs, tool calls and permission requests, each sealed under the
// delegation's session key, sent through the relay and waited for under its
// own limit; and the user's answers, opened and handed to the call that waits
// for them.
//
// Every wait ends: by the answer, by the closing of its slot (an answer that
// could not be opened, or the delegation's end), or by its limit. However it
// ends, the call's entry is gone from its table when the call returns.

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "async/clock.hpp"
#include "async/runtime.hpp"
#include "donor/forwarding_links.hpp"
#include "donor/pending_calls.hpp"
#include "ipc/params.hpp"
#include "ipc/results.hpp"
#include "protocol/handshake_payloads.hpp"
#include "protocol/sealed_contents.hpp"

namespace zembric::donor {

struct ForwardingLimits {
  std::chrono::milliseconds tool_call{std::chrono::seconds(120)};
  // Hook runs and permission requests wait what the bridge asks, up to this.
  std::chrono::milliseconds longest_user_wait{60'000};
};

// The allow_for_session grants of running delegations, by server name.
class SessionGrants {
 public:
  bool contains(const util::Uuid& delegation_id, const std::string& server_name) const;
  void add(const util::Uuid& delegation_id, std::string server_name);
  void drop_delegation(const util::Uuid& delegation_id);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::pair<util::Uuid, std::string>> grants_;
};

class UserForwarding {
 public:
  explicit UserForwarding(std::shared_ptr<const async::Clock> clock = async::steady_clock(),
                          ForwardingLimits limits = {})
      : clock_(std::move(clock)), limits_(limits) {}

  // The bodies of hook.dispatch, mcp.dispatch_tool and permission.dispatch.
  async::Task<ipc::HookDispatchResult> dispatch_hook(const ForwardingLinks& links,
                                                     ipc::HookDispatchParams params);
  async::Task<ipc::McpDispatchToolResult> dispatch_tool_call(const ForwardingLinks& links,
                                                             ipc::McpDispatchToolParams params);
  async::Task<ipc::PermissionDispatchResult> dispatch_permission_request(
      const ForwardingLinks& links, ipc::PermissionDispatchParams params);

  // The user's answers, as the relay brings them. Never wait and never fail:
  // what cannot be delivered is logged.
  void handle_tool_result(const ForwardingLinks& links, const protocol::ToolResultPayload& frame);
  void handle_hook_result(const ForwardingLinks& links, const protocol::HookResultPayload& frame);
  void handle_permission_grant(const ForwardingLinks& links,
                               const protocol::PermissionGrantPayload& frame);

  // A delegation's task has ended: its calls still waiting end at once (their
  // slots close) and its session grants go.
  void end_delegation(const util::Uuid& delegation_id);

  struct Counts {
    std::size_t tool_calls = 0;
    std::size_t hook_runs = 0;
    std::size_t permission_requests = 0;
    std::size_t session_grants = 0;
  };
  Counts counts() const;

  SessionGrants& session_grants() { return grants_; }

 private:
  std::shared_ptr<const async::Clock> clock_;
  ForwardingLimits limits_;
  PendingCallTable<protocol::ToolResultEnvelope> tool_calls_;
  PendingCallTable<protocol::HookResultEnvelope> hook_runs_;
  PendingCallTable<protocol::PermissionGrantEnvelope> permission_requests_;
  SessionGrants grants_;
};

}  // namespace zembric::donor
