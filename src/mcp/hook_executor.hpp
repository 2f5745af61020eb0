#pragma once
// Runs one of the user's registered hooks about a donor's tool call and turns
// what the hook did into allow, block or modify. Only a hook that the user's
// own registry holds is ever run; every problem ends as block with a reason.
// The person wrote their hooks for the model tool: its documented output
// forms are read as it reads them, so that no deny is read as an allow.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/runtime.hpp"
#include "json/record.hpp"
#include "mcp/hook_registry.hpp"
#include "platform/child_bounds.hpp"
#include "protocol/catalog_entries.hpp"
#include "protocol/sealed_contents.hpp"

namespace zembric::mcp {

inline constexpr std::uint32_t kHookTimeoutCeilingMs = 60000;
inline constexpr std::size_t kHookStderrCap = 4096;

struct HookProcessOutput {
  std::string stdout_text;
  std::string stderr_text;
  std::optional<std::int32_t> exit_code;
  bool timed_out = false;
};

// The PreToolUse member of the model tool's `hookSpecificOutput`.
struct PreToolUseOutput {
  std::optional<std::string> hook_event_name;
  // "allow", "deny" or "ask".
  std::optional<std::string> permission_decision;
  std::optional<std::string> permission_decision_reason;
  // The call's input in the model tool's members.
  std::optional<nlohmann::json> updated_input;
};

constexpr auto describe_record(std::type_identity<PreToolUseOutput>) {
  using T = PreToolUseOutput;
  return json::record<T>("PreToolUseOutput", json::field("hookEventName", &T::hook_event_name),
                         json::field("permissionDecision", &T::permission_decision),
                         json::field("permissionDecisionReason", &T::permission_decision_reason),
                         json::field("updatedInput", &T::updated_input));
}

// What a hook may print on standard output to state its decision: this
// system's own members (`decision` "allow", "block" or "modify",
// `modified_args`, `stderr`), and the model tool's (`decision` "approve" or
// "block" with its `reason`, `continue` with its `stopReason`, and
// `hookSpecificOutput`).
struct StructuredDecision {
  std::optional<std::string> decision;
  std::optional<nlohmann::json> modified_args;
  std::optional<std::string> stderr_text;
  std::optional<std::string> reason;
  std::optional<bool> go_on;
  std::optional<std::string> stop_reason;
  std::optional<PreToolUseOutput> hook_specific_output;
};

constexpr auto describe_record(std::type_identity<StructuredDecision>) {
  using T = StructuredDecision;
  return json::record<T>(
      "StructuredDecision", json::field("decision", &T::decision),
      json::field("modified_args", &T::modified_args), json::field("stderr", &T::stderr_text),
      json::field("reason", &T::reason).defaulted(), json::field("continue", &T::go_on).defaulted(),
      json::field("stopReason", &T::stop_reason).defaulted(),
      json::field("hookSpecificOutput", &T::hook_specific_output).defaulted());
}

// What a hook's output decides before anyone is asked.
struct HookVerdict {
  protocol::HookResultEnvelope result;
  // The call's new input in the model tool's members, for `result` to take
  // once it is mapped back to the relayed call's arguments.
  std::optional<nlohmann::json> updated_input;
  // The hook asks the person first, saying this: the call goes on as
  // `result` says only if they allow it.
  std::optional<std::string> ask;

  friend bool operator==(const HookVerdict&, const HookVerdict&) = default;
};

// Asks the person whether the call goes on, saying why their hook asks;
// true when they allow it.
using AskPerson = std::function<async::Task<bool>(std::string reason)>;

struct HookRunRequest {
  std::string hook_id;
  std::string tool_name;
  nlohmann::json tool_args;
  std::uint32_t timeout_ms = 0;
  // The PreToolUse hooks offered in the delegation's hook catalog. When set,
  // an id that is not among them is refused, whatever the registry holds.
  std::optional<std::vector<protocol::HookEntry>> delegation_hooks;
  // The folder of the project whose settings define the hook: it runs there,
  // with CLAUDE_PROJECT_DIR naming it, as the model tools run hooks, so that
  // its relative names are the files its trust judged. None: this process's
  // own folder.
  std::optional<std::filesystem::path> project_folder = std::nullopt;
  // The chat's folder on this machine, which the hook's input names as its
  // `cwd`, as the model tools name the folder they run in. None: this
  // process's own folder.
  std::optional<std::filesystem::path> cwd = std::nullopt;
  // Asks the person when their hook says "ask". None: nobody can be asked,
  // and the call is blocked with the hook's reason.
  AskPerson ask_person = nullptr;
};

// Never fails. Whatever the hook started ends with it, when it exits or at
// its time-out, even a process that left its group and session; its captured
// output is bounded. The same as hook_verdict within the bounds of the
// person's own command that ends whole, then settle_hook_verdict.
async::Task<protocol::HookResultEnvelope> run_local_hook(HookRegistry registry,
                                                         HookRunRequest request);

// The block of a hook `request` may not run from `registry`: one the
// delegation was not offered, or one not registered here. None: it may.
std::optional<HookVerdict> hook_refusal(const HookRegistry& registry,
                                        const HookRunRequest& request);

// Runs the hook, its process and all it starts within `bounds`, and reads
// what it decided, asking nobody (`ask_person` is not used): whoever runs it
// within a turn of the edit folders asks the person only once that turn is
// let go, so that nothing else waits for their answer. Never fails.
async::Task<HookVerdict> hook_verdict(HookRegistry registry, HookRunRequest request,
                                      platform::ChildBounds bounds);

// What `verdict` comes to: when the hook asks the person, their allow
// through `ask_person` (none: nobody can be asked) lets the call go on as
// its result says; anything else blocks it with the hook's reason.
async::Task<protocol::HookResultEnvelope> settle_hook_verdict(HookVerdict verdict,
                                                              AskPerson ask_person);

// Any status but 0, or a time-out, blocks whatever the output says; the
// output's own reason is kept when it blocks too. Output that begins as
// JSON (its first character past white space is "{") is the hook's
// decision: when it does not parse, gives a member twice without any copy
// stopping the call, or does not read as a decision, it blocks, with a line
// that names the hook as `hook` says; any copy of a member that stops the
// call (`decision` "block", `permissionDecision` "deny", `continue` false)
// stops it.
HookVerdict interpret_hook_output(const HookProcessOutput& output,
                                  std::string_view hook = "the hook");
std::string cap_hook_stderr(const std::string& text);
protocol::HookResultEnvelope blocked_hook_outcome(std::string message,
                                                  std::optional<std::string> error = {});
// The hook's standard input, compact with keys sorted and no line feed:
// what the model tools' settings document for a PreToolUse hook (`cwd`,
// `hook_event_name`, `tool_input` in the model tool's members, `tool_name`),
// so that a hook written for them reads it as written, and `tool_args`, the
// relayed call's own arguments, for hooks written for this system.
std::string hook_input_text(const std::string& tool_name, const nlohmann::json& tool_args,
                            const std::filesystem::path& cwd);

}  // namespace zembric::mcp
