#pragma once
// The parameter record of every IPC method that takes one, read from the
// request's `params` value in the object or the positional array form, and
// written (by clients such as the MCP bridge) as a JSON value whose keys come
// out sorted. Optional members are left out when they have no value.

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "util/uuid.hpp"

namespace zembric::ipc {

// The task settings of a daemon: the argument of `settings.set` and the
// result of `settings.get`.
struct DaemonSettings {
  std::uint8_t max_concurrent = 0;
  std::optional<std::string> quiet_hours_start;
  std::optional<std::string> quiet_hours_end;
  std::optional<std::uint64_t> daily_token_budget;
  std::vector<std::string> content_categories_excluded;
  friend bool operator==(const DaemonSettings&, const DaemonSettings&) = default;
};

constexpr auto describe_record(std::type_identity<DaemonSettings>) {
  using R = DaemonSettings;
  return json::record<R>(
      "DaemonSettings", json::field("max_concurrent", &R::max_concurrent),
      json::field("quiet_hours_start", &R::quiet_hours_start).skip_if_none(),
      json::field("quiet_hours_end", &R::quiet_hours_end).skip_if_none(),
      json::field("daily_token_budget", &R::daily_token_budget).skip_if_none(),
      json::field("content_categories_excluded", &R::content_categories_excluded));
}

struct DelegationSubmitParams {
  std::string prompt;
  std::string model_requested;
  std::uint64_t max_coins = 0;
  std::optional<std::string> cwd;
  std::optional<std::string> session_id;
  // The id the submitting client polls questions with: the questions of this
  // delegation go to that client alone.
  std::optional<std::string> asker_id;
  friend bool operator==(const DelegationSubmitParams&, const DelegationSubmitParams&) = default;
};

constexpr auto describe_record(std::type_identity<DelegationSubmitParams>) {
  using R = DelegationSubmitParams;
  return json::record<R>("DelegationSubmitParams", json::field("prompt", &R::prompt),
                         json::field("model_requested", &R::model_requested),
                         json::field("max_coins", &R::max_coins),
                         json::field("cwd", &R::cwd).defaulted().skip_if_none(),
                         json::field("session_id", &R::session_id).defaulted().skip_if_none(),
                         json::field("asker_id", &R::asker_id).defaulted().skip_if_none());
}

struct DelegationAwaitResultParams {
  util::Uuid delegation_id;
  // No value: the user daemon's own wait applies.
  std::optional<std::uint64_t> timeout_secs;
  friend bool operator==(const DelegationAwaitResultParams&,
                         const DelegationAwaitResultParams&) = default;
};

constexpr auto describe_record(std::type_identity<DelegationAwaitResultParams>) {
  using R = DelegationAwaitResultParams;
  return json::record<R>("DelegationAwaitResultParams",
                         json::field("delegation_id", &R::delegation_id),
                         json::field("timeout_secs", &R::timeout_secs).defaulted().skip_if_none());
}

struct DelegationPeekOutputParams {
  util::Uuid delegation_id;
  std::uint64_t offset = 0;
  friend bool operator==(const DelegationPeekOutputParams&,
                         const DelegationPeekOutputParams&) = default;
};

constexpr auto describe_record(std::type_identity<DelegationPeekOutputParams>) {
  using R = DelegationPeekOutputParams;
  return json::record<R>("DelegationPeekOutputParams",
                         json::field("delegation_id", &R::delegation_id),
                         json::field("offset", &R::offset).defaulted());
}

struct McpDispatchToolParams {
  util::Uuid delegation_id;
  std::string method;
  nlohmann::json params;
  friend bool operator==(const McpDispatchToolParams&, const McpDispatchToolParams&) = default;
};

constexpr auto describe_record(std::type_identity<McpDispatchToolParams>) {
  using R = McpDispatchToolParams;
  return json::record<R>("McpDispatchToolParams", json::field("delegation_id", &R::delegation_id),
                         json::field("method", &R::method), json::field("params", &R::params));
}

struct McpGetCatalogParams {
  util::Uuid delegation_id;
  friend bool operator==(const McpGetCatalogParams&, const McpGetCatalogParams&) = default;
};

constexpr auto describe_record(std::type_identity<McpGetCatalogParams>) {
  using R = McpGetCatalogParams;
  return json::record<R>("McpGetCatalogParams", json::field("delegation_id", &R::delegation_id));
}

struct HookDispatchParams {
  util::Uuid delegation_id;
  util::Uuid hook_id;
  std::string event;
  std::string tool_name;
  nlohmann::json tool_args;
  std::uint32_t timeout_ms = 0;
  friend bool operator==(const HookDispatchParams&, const HookDispatchParams&) = default;
};

constexpr auto describe_record(std::type_identity<HookDispatchParams>) {
  using R = HookDispatchParams;
  return json::record<R>("HookDispatchParams", json::field("delegation_id", &R::delegation_id),
                         json::field("hook_id", &R::hook_id), json::field("event", &R::event),
                         json::field("tool_name", &R::tool_name),
                         json::field("tool_args", &R::tool_args),
                         json::field("timeout_ms", &R::timeout_ms));
}

struct PermissionDispatchParams {
  util::Uuid delegation_id;
  std::string server_name;
  std::string tool_name;
  std::optional<std::string> rationale;
  std::uint32_t timeout_ms = 0;
  friend bool operator==(const PermissionDispatchParams&,
                         const PermissionDispatchParams&) = default;
};

constexpr auto describe_record(std::type_identity<PermissionDispatchParams>) {
  using R = PermissionDispatchParams;
  return json::record<R>(
      "PermissionDispatchParams", json::field("delegation_id", &R::delegation_id),
      json::field("server_name", &R::server_name), json::field("tool_name", &R::tool_name),
      json::field("rationale", &R::rationale).skip_if_none(),
      json::field("timeout_ms", &R::timeout_ms));
}

// How long a next-pending call may wait while nothing is pending. A request
// without readable params waits 0 ms (the dispatcher's choice); a params
// object without the key waits the key's default.
struct PermissionNextPendingParams {
  std::uint32_t timeout_ms = 25000;
  // Only the questions of the delegations this client submitted under the
  // id; without it, every question.
  std::optional<std::string> asker_id;
  friend bool operator==(const PermissionNextPendingParams&,
                         const PermissionNextPendingParams&) = default;
};

constexpr auto describe_record(std::type_identity<PermissionNextPendingParams>) {
  using R = PermissionNextPendingParams;
  return json::record<R>("PermissionNextPendingParams",
                         json::field("timeout_ms", &R::timeout_ms).defaulted(),
                         json::field("asker_id", &R::asker_id).defaulted().skip_if_none());
}

struct ContextConfirmNextPendingParams {
  std::uint32_t timeout_ms = 25000;
  // As for permission requests.
  std::optional<std::string> asker_id;
  friend bool operator==(const ContextConfirmNextPendingParams&,
                         const ContextConfirmNextPendingParams&) = default;
};

constexpr auto describe_record(std::type_identity<ContextConfirmNextPendingParams>) {
  using R = ContextConfirmNextPendingParams;
  return json::record<R>("ContextConfirmNextPendingParams",
                         json::field("timeout_ms", &R::timeout_ms).defaulted(),
                         json::field("asker_id", &R::asker_id).defaulted().skip_if_none());
}

// `decision` stays text here: the user daemon judges it when it handles the
// call, so that its refusal can quote what was sent.
struct PermissionRespondParams {
  util::Uuid call_id;
  std::string decision;
  std::optional<std::string> reason;
  friend bool operator==(const PermissionRespondParams&, const PermissionRespondParams&) = default;
};

constexpr auto describe_record(std::type_identity<PermissionRespondParams>) {
  using R = PermissionRespondParams;
  return json::record<R>("PermissionRespondParams", json::field("call_id", &R::call_id),
                         json::field("decision", &R::decision),
                         json::field("reason", &R::reason).skip_if_none());
}

struct ContextConfirmRespondParams {
  util::Uuid confirm_id;
  std::string decision;
  std::optional<std::string> reason;
  friend bool operator==(const ContextConfirmRespondParams&,
                         const ContextConfirmRespondParams&) = default;
};

constexpr auto describe_record(std::type_identity<ContextConfirmRespondParams>) {
  using R = ContextConfirmRespondParams;
  return json::record<R>("ContextConfirmRespondParams", json::field("confirm_id", &R::confirm_id),
                         json::field("decision", &R::decision),
                         json::field("reason", &R::reason).skip_if_none());
}

// The question a client shows to its person: it waits for that person (or
// for the client's end) from then on, and no other client is offered it.
struct PermissionTakeParams {
  util::Uuid call_id;
  friend bool operator==(const PermissionTakeParams&, const PermissionTakeParams&) = default;
};

constexpr auto describe_record(std::type_identity<PermissionTakeParams>) {
  using R = PermissionTakeParams;
  return json::record<R>("PermissionTakeParams", json::field("call_id", &R::call_id));
}

struct ContextTakeParams {
  util::Uuid confirm_id;
  friend bool operator==(const ContextTakeParams&, const ContextTakeParams&) = default;
};

constexpr auto describe_record(std::type_identity<ContextTakeParams>) {
  using R = ContextTakeParams;
  return json::record<R>("ContextTakeParams", json::field("confirm_id", &R::confirm_id));
}

struct ChatSessionSendParams {
  std::string client_session_id;
  std::string prompt;
  std::string model_requested;
  std::uint64_t session_coin_budget = 0;
  std::optional<std::string> cwd;
  // As for a submission.
  std::optional<std::string> asker_id;
  friend bool operator==(const ChatSessionSendParams&, const ChatSessionSendParams&) = default;
};

constexpr auto describe_record(std::type_identity<ChatSessionSendParams>) {
  using R = ChatSessionSendParams;
  return json::record<R>("ChatSessionSendParams",
                         json::field("client_session_id", &R::client_session_id),
                         json::field("prompt", &R::prompt),
                         json::field("model_requested", &R::model_requested).defaulted(),
                         json::field("session_coin_budget", &R::session_coin_budget).defaulted(),
                         json::field("cwd", &R::cwd).defaulted().skip_if_none(),
                         json::field("asker_id", &R::asker_id).defaulted().skip_if_none());
}

struct ChatSessionEndParams {
  std::string client_session_id;
  friend bool operator==(const ChatSessionEndParams&, const ChatSessionEndParams&) = default;
};

constexpr auto describe_record(std::type_identity<ChatSessionEndParams>) {
  using R = ChatSessionEndParams;
  return json::record<R>("ChatSessionEndParams",
                         json::field("client_session_id", &R::client_session_id));
}

}  // namespace zembric::ipc
