#pragma once
// Frame payloads of a delegated task's life: the relay's greeting and errors,
// the delegation's state at the service, the assignment to a donor and its
// answer, streamed output, the sealed result, the usage receipt, and donor
// settings pushed by the relay. Integer members keep the widths the wire
// gives them; narrowing is the business of whoever acts on a value.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::protocol {

// The relay's greeting on a new connection; logged, otherwise unused.
struct HelloPayload {
  std::vector<util::Uuid> agent_ids;
  std::uint32_t heartbeat_interval_secs = 0;
  util::Timestamp server_time;

  friend bool operator==(const HelloPayload&, const HelloPayload&) = default;
};

constexpr auto describe_record(std::type_identity<HelloPayload>) {
  using T = HelloPayload;
  return json::record<T>("HelloPayload", json::field("agent_ids", &T::agent_ids),
                         json::field("heartbeat_interval_secs", &T::heartbeat_interval_secs),
                         json::field("server_time", &T::server_time));
}

// Part of the relay's vocabulary; the daemon neither builds nor reads one
// (its heartbeat goes to the REST API).
struct HeartbeatPayload {
  util::Uuid donor_id;
  std::string model;
  std::optional<std::uint64_t> remaining_tokens;
  std::uint8_t tasks_in_flight = 0;
  std::uint8_t max_concurrent = 0;
  std::vector<std::string> excluded_categories;
  std::string daemon_version;
  util::Timestamp timestamp;
  std::string signature;

  friend bool operator==(const HeartbeatPayload&, const HeartbeatPayload&) = default;
};

constexpr auto describe_record(std::type_identity<HeartbeatPayload>) {
  using T = HeartbeatPayload;
  return json::record<T>(
      "HeartbeatPayload", json::field("donor_id", &T::donor_id), json::field("model", &T::model),
      json::field("remaining_tokens", &T::remaining_tokens),
      json::field("tasks_in_flight", &T::tasks_in_flight),
      json::field("max_concurrent", &T::max_concurrent),
      json::field("excluded_categories", &T::excluded_categories),
      json::field("daemon_version", &T::daemon_version), json::field("timestamp", &T::timestamp),
      json::field("signature", &T::signature));
}

// A task for a donor. `encrypted_envelope` is normally the base64url text of
// a sealed TaskEnvelope; `cli_binary` counts only as exactly "claude" or
// "gemini".
struct TaskAssignment {
  util::Uuid task_id;
  util::Uuid agent_id;
  std::string donor_ephemeral_pubkey;
  std::string user_ephemeral_pubkey;
  std::string encrypted_envelope;
  std::string model;
  std::optional<std::uint64_t> token_budget;
  std::optional<std::string> backend_kind;
  std::optional<std::string> provider;
  std::optional<std::string> cli_binary;
  util::Timestamp assigned_at;

  friend bool operator==(const TaskAssignment&, const TaskAssignment&) = default;
};

constexpr auto describe_record(std::type_identity<TaskAssignment>) {
  using T = TaskAssignment;
  return json::record<T>(
      "TaskAssignment", json::field("task_id", &T::task_id), json::field("agent_id", &T::agent_id),
      json::field("donor_ephemeral_pubkey", &T::donor_ephemeral_pubkey),
      json::field("user_ephemeral_pubkey", &T::user_ephemeral_pubkey),
      json::field("encrypted_envelope", &T::encrypted_envelope), json::field("model", &T::model),
      json::field("token_budget", &T::token_budget), json::field("backend_kind", &T::backend_kind),
      json::field("provider", &T::provider), json::field("cli_binary", &T::cli_binary),
      json::field("assigned_at", &T::assigned_at));
}

// The donor admits an assignment.
struct TaskAck {
  util::Uuid task_id;
  util::Uuid agent_id;

  friend bool operator==(const TaskAck&, const TaskAck&) = default;
};

constexpr auto describe_record(std::type_identity<TaskAck>) {
  using T = TaskAck;
  return json::record<T>("TaskAck", json::field("task_id", &T::task_id),
                         json::field("agent_id", &T::agent_id));
}

// Why a donor refuses an assignment.
inline constexpr std::string_view kRejectMaxConcurrency = "max_concurrency";
inline constexpr std::string_view kRejectInsufficientCapacity = "insufficient_capacity";

struct TaskRejection {
  util::Uuid task_id;
  util::Uuid agent_id;
  std::string reason;

  friend bool operator==(const TaskRejection&, const TaskRejection&) = default;
};

constexpr auto describe_record(std::type_identity<TaskRejection>) {
  using T = TaskRejection;
  return json::record<T>("TaskRejection", json::field("task_id", &T::task_id),
                         json::field("agent_id", &T::agent_id), json::field("reason", &T::reason));
}

// The usage report after every run of an assigned task, successful or not.
struct TaskReceipt {
  util::Uuid task_id;
  util::Uuid donor_id;
  std::int32_t exit_code = 0;  // -1 when the run failed before the tool gave one
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t thinking_tokens = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t active_ms = 0;
  util::Timestamp completed_at;
  std::vector<std::uint64_t> tool_durations_ms;

  friend bool operator==(const TaskReceipt&, const TaskReceipt&) = default;
};

constexpr auto describe_record(std::type_identity<TaskReceipt>) {
  using T = TaskReceipt;
  return json::record<T>(
      "TaskReceipt", json::field("task_id", &T::task_id), json::field("donor_id", &T::donor_id),
      json::field("exit_code", &T::exit_code), json::field("prompt_tokens", &T::prompt_tokens),
      json::field("completion_tokens", &T::completion_tokens),
      json::field("thinking_tokens", &T::thinking_tokens).defaulted(),
      json::field("duration_ms", &T::duration_ms),
      json::field("active_ms", &T::active_ms).defaulted(),
      json::field("completed_at", &T::completed_at),
      json::field("tool_durations_ms", &T::tool_durations_ms).defaulted().skip_if_empty());
}

// A delegation's state at the service, for the user daemon.
struct TaskStatePayload {
  util::Uuid delegation_id;
  std::string state;
  std::optional<std::string> model;
  std::optional<std::string> message;
  util::Timestamp timestamp;

  friend bool operator==(const TaskStatePayload&, const TaskStatePayload&) = default;
};

constexpr auto describe_record(std::type_identity<TaskStatePayload>) {
  using T = TaskStatePayload;
  return json::record<T>(
      "TaskStatePayload", json::field("delegation_id", &T::delegation_id),
      json::field("state", &T::state), json::field("model", &T::model).skip_if_none(),
      json::field("message", &T::message).skip_if_none(), json::field("timestamp", &T::timestamp));
}

// The sealed output of a run; both ids carry the assignment's task id.
struct TaskResultPayload {
  util::Uuid delegation_id;
  util::Uuid task_id;
  std::string encrypted_envelope;
  std::int32_t exit_code = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t thinking_tokens = 0;
  std::uint64_t duration_ms = 0;
  std::uint64_t active_ms = 0;
  util::Timestamp completed_at;

  friend bool operator==(const TaskResultPayload&, const TaskResultPayload&) = default;
};

constexpr auto describe_record(std::type_identity<TaskResultPayload>) {
  using T = TaskResultPayload;
  return json::record<T>("TaskResultPayload", json::field("delegation_id", &T::delegation_id),
                         json::field("task_id", &T::task_id),
                         json::field("encrypted_envelope", &T::encrypted_envelope),
                         json::field("exit_code", &T::exit_code),
                         json::field("prompt_tokens", &T::prompt_tokens),
                         json::field("completion_tokens", &T::completion_tokens),
                         json::field("thinking_tokens", &T::thinking_tokens).defaulted(),
                         json::field("duration_ms", &T::duration_ms),
                         json::field("active_ms", &T::active_ms).defaulted(),
                         json::field("completed_at", &T::completed_at));
}

// One piece of streamed output: a sealed chunk (`encrypted`, base64url text),
// or the closing frame (empty text, `is_last`).
struct TaskTokenPayload {
  util::Uuid delegation_id;
  std::uint64_t chunk_index = 0;
  std::string text;
  bool encrypted = false;
  bool is_last = false;

  friend bool operator==(const TaskTokenPayload&, const TaskTokenPayload&) = default;
};

constexpr auto describe_record(std::type_identity<TaskTokenPayload>) {
  using T = TaskTokenPayload;
  return json::record<T>("TaskTokenPayload", json::field("delegation_id", &T::delegation_id),
                         json::field("chunk_index", &T::chunk_index), json::field("text", &T::text),
                         json::field("encrypted", &T::encrypted).defaulted(),
                         json::field("is_last", &T::is_last).defaulted());
}

// An error the relay reports; it changes nothing but the log.
struct RelayErrorFrame {
  std::string code;
  std::string message;
  std::optional<util::Uuid> task_id;

  friend bool operator==(const RelayErrorFrame&, const RelayErrorFrame&) = default;
};

constexpr auto describe_record(std::type_identity<RelayErrorFrame>) {
  using T = RelayErrorFrame;
  return json::record<T>("RelayErrorFrame", json::field("code", &T::code),
                         json::field("message", &T::message),
                         json::field("task_id", &T::task_id).skip_if_none());
}

// Donor settings changed at the service; absent members leave the donor's
// values as they are.
struct SettingsUpdatePayload {
  std::int32_t max_concurrent_total = 0;
  std::optional<std::vector<std::string>> excluded_categories;
  std::optional<std::int32_t> daily_hours_active;
  std::optional<std::int32_t> quiet_hours_start;
  std::optional<std::int32_t> quiet_hours_end;
  std::optional<std::int64_t> daily_token_budget;

  friend bool operator==(const SettingsUpdatePayload&, const SettingsUpdatePayload&) = default;
};

constexpr auto describe_record(std::type_identity<SettingsUpdatePayload>) {
  using T = SettingsUpdatePayload;
  return json::record<T>("SettingsUpdatePayload",
                         json::field("max_concurrent_total", &T::max_concurrent_total),
                         json::field("excluded_categories", &T::excluded_categories).skip_if_none(),
                         json::field("daily_hours_active", &T::daily_hours_active).skip_if_none(),
                         json::field("quiet_hours_start", &T::quiet_hours_start).skip_if_none(),
                         json::field("quiet_hours_end", &T::quiet_hours_end).skip_if_none(),
                         json::field("daily_token_budget", &T::daily_token_budget).skip_if_none());
}

}  // namespace zembric::protocol
