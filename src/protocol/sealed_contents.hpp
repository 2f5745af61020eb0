#pragma once
// The records that travel sealed between the user's machine and the donor's:
// the task envelope and the six forwarded-call records. Each is written as
// compact JSON, sealed under the delegation's session key and carried as
// base64url text in an `encrypted_envelope`; no member is ever written as
// null. seal_record and open_record do the standard steps and name the
// failing step in the error's context.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/io.hpp"
#include "json/util_codecs.hpp"
#include "protocol/catalog_entries.hpp"
#include "protocol/context_bundle.hpp"
#include "protocol/decision_vocabularies.hpp"
#include "protocol/envelope_sealer.hpp"
#include "protocol/turn_delta.hpp"
#include "util/base64.hpp"
#include "util/error.hpp"

namespace zembric::protocol {

// The sealed task. The user daemon writes an empty tool list, `{}` as MCP
// configuration and 0 turns; the donor's runner uses the prompt and the
// bundle or the delta.
struct TaskEnvelope {
  util::Uuid task_id;
  std::string prompt;
  std::vector<std::string> allowed_tools;
  nlohmann::json mcp_config;  // null is a value here
  std::uint32_t max_turns = 0;
  std::optional<ContextBundle> context_bundle;
  std::optional<TurnDelta> turn_delta;

  friend bool operator==(const TaskEnvelope&, const TaskEnvelope&) = default;
};

constexpr auto describe_record(std::type_identity<TaskEnvelope>) {
  using T = TaskEnvelope;
  return json::record<T>(
      "TaskEnvelope", json::field("task_id", &T::task_id), json::field("prompt", &T::prompt),
      json::field("allowed_tools", &T::allowed_tools), json::field("mcp_config", &T::mcp_config),
      json::field("max_turns", &T::max_turns),
      json::field("context_bundle", &T::context_bundle).defaulted().skip_if_none(),
      json::field("turn_delta", &T::turn_delta).defaulted().skip_if_none());
}

// A tool call of the donor's agent, run on the user's machine. Any other key
// of a JSON-RPC request (jsonrpc, id) is skipped on reading.
struct ToolCallEnvelope {
  std::string method;
  nlohmann::json params;

  friend bool operator==(const ToolCallEnvelope&, const ToolCallEnvelope&) = default;
};

constexpr auto describe_record(std::type_identity<ToolCallEnvelope>) {
  using T = ToolCallEnvelope;
  return json::record<T>("ToolCallEnvelope", json::field("method", &T::method),
                         json::field("params", &T::params));
}

// A failed call may still carry a result (a command's output with a non-zero
// exit code).
struct ToolResultEnvelope {
  bool success = false;
  std::optional<nlohmann::json> result;
  std::optional<std::string> error;

  friend bool operator==(const ToolResultEnvelope&, const ToolResultEnvelope&) = default;
};

constexpr auto describe_record(std::type_identity<ToolResultEnvelope>) {
  using T = ToolResultEnvelope;
  return json::record<T>("ToolResultEnvelope", json::field("success", &T::success),
                         json::field("result", &T::result).skip_if_none(),
                         json::field("error", &T::error).skip_if_none());
}

// A request to run one of the user's registered hooks about a tool call.
struct HookRunEnvelope {
  std::string hook_id;
  HookEvent event = HookEvent::pre_tool_use;
  std::string tool_name;
  nlohmann::json tool_args;
  std::uint32_t timeout_ms = 0;

  friend bool operator==(const HookRunEnvelope&, const HookRunEnvelope&) = default;
};

constexpr auto describe_record(std::type_identity<HookRunEnvelope>) {
  using T = HookRunEnvelope;
  return json::record<T>("HookRunEnvelope", json::field("hook_id", &T::hook_id),
                         json::field("event", &T::event), json::field("tool_name", &T::tool_name),
                         json::field("tool_args", &T::tool_args),
                         json::field("timeout_ms", &T::timeout_ms));
}

// `modify` goes ahead with `modified_args` in place of the call's arguments.
struct HookResultEnvelope {
  HookDecision decision = HookDecision::allow;
  std::optional<nlohmann::json> modified_args;
  std::optional<std::string> stderr_text;

  friend bool operator==(const HookResultEnvelope&, const HookResultEnvelope&) = default;
};

constexpr auto describe_record(std::type_identity<HookResultEnvelope>) {
  using T = HookResultEnvelope;
  return json::record<T>("HookResultEnvelope", json::field("decision", &T::decision),
                         json::field("modified_args", &T::modified_args).skip_if_none(),
                         json::field("stderr", &T::stderr_text).skip_if_none());
}

// A request to let the agent use one of the user's MCP servers.
struct PermissionRequestEnvelope {
  std::string server_name;
  std::string tool_name;
  std::optional<std::string> rationale;

  friend bool operator==(const PermissionRequestEnvelope&,
                         const PermissionRequestEnvelope&) = default;
};

constexpr auto describe_record(std::type_identity<PermissionRequestEnvelope>) {
  using T = PermissionRequestEnvelope;
  return json::record<T>("PermissionRequestEnvelope", json::field("server_name", &T::server_name),
                         json::field("tool_name", &T::tool_name),
                         json::field("rationale", &T::rationale).defaulted().skip_if_none());
}

struct PermissionGrantEnvelope {
  PermissionDecision decision = PermissionDecision::deny_once;
  std::optional<std::uint32_t> ttl_seconds;
  std::optional<std::string> reason;

  friend bool operator==(const PermissionGrantEnvelope&, const PermissionGrantEnvelope&) = default;
};

constexpr auto describe_record(std::type_identity<PermissionGrantEnvelope>) {
  using T = PermissionGrantEnvelope;
  return json::record<T>("PermissionGrantEnvelope", json::field("decision", &T::decision),
                         json::field("ttl_seconds", &T::ttl_seconds).defaulted().skip_if_none(),
                         json::field("reason", &T::reason).defaulted().skip_if_none());
}

// The context of each step of sealing and opening one kind of record.
struct SealingSteps {
  std::string_view writing;
  std::string_view decoding;
  std::string_view opening;
  std::string_view parsing;
};

constexpr SealingSteps sealing_steps(std::type_identity<ToolCallEnvelope>) {
  return {"serialising tool-call envelope", "base64url decoding tool-call envelope",
          "opening tool-call envelope under session key", "parsing tool-call envelope JSON"};
}
constexpr SealingSteps sealing_steps(std::type_identity<ToolResultEnvelope>) {
  return {"serialising tool-result envelope", "base64url decoding tool-result envelope",
          "opening tool-result envelope under session key", "parsing tool-result envelope JSON"};
}
constexpr SealingSteps sealing_steps(std::type_identity<HookRunEnvelope>) {
  return {"serialising hook-run envelope", "base64url decoding hook-run envelope",
          "opening hook-run envelope under session key", "parsing hook-run envelope JSON"};
}
constexpr SealingSteps sealing_steps(std::type_identity<HookResultEnvelope>) {
  return {"serialising hook-result envelope", "base64url decoding hook-result envelope",
          "opening hook-result envelope under session key", "parsing hook-result envelope JSON"};
}
constexpr SealingSteps sealing_steps(std::type_identity<PermissionRequestEnvelope>) {
  return {"serialising permission-request envelope",
          "base64url decoding permission-request envelope",
          "opening permission-request envelope under session key",
          "parsing permission-request envelope JSON"};
}
constexpr SealingSteps sealing_steps(std::type_identity<PermissionGrantEnvelope>) {
  return {"serialising permission-grant envelope", "base64url decoding permission-grant envelope",
          "opening permission-grant envelope under session key",
          "parsing permission-grant envelope JSON"};
}
// The task envelope is opened by its own steps (task_envelope_opening.hpp).
constexpr SealingSteps sealing_steps(std::type_identity<TaskEnvelope>) {
  return {"serialising TaskEnvelope to JSON", {}, {}, {}};
}

template <class T>
concept SealedRecord = requires {
  sealing_steps(std::type_identity<T>{});
};

// The `encrypted_envelope` text of a record: compact JSON, sealed, base64url.
template <SealedRecord T>
std::string seal_record(const T& record, const EnvelopeSealer& sealer) {
  constexpr auto steps = sealing_steps(std::type_identity<T>{});
  const auto text = util::with_context(steps.writing, [&] { return json::write_text(record); });
  return util::encode_base64url(sealer.seal(util::bytes_of(text)));
}

// The record sealed in an `encrypted_envelope` text.
template <SealedRecord T>
requires(!std::is_same_v<T, TaskEnvelope>) T
    open_record(std::string_view encrypted_envelope, const EnvelopeSealer& sealer) {
  constexpr auto steps = sealing_steps(std::type_identity<T>{});
  const auto sealed = util::with_context(
      steps.decoding, [&] { return util::decode_base64url(encrypted_envelope); });
  const auto plaintext = util::with_context(steps.opening, [&] { return sealer.open(sealed); });
  return util::with_context(steps.parsing, [&] {
    return json::read_text<T>(
        std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
  });
}

}  // namespace zembric::protocol
