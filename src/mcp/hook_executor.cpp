#include "mcp/hook_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>

#include "json/io.hpp"
#include "log/log.hpp"
#include "mcp/hook_tool_input.hpp"
#include "platform/child_process.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::mcp {
namespace {

constexpr std::string_view kHookExecutorLog = "zembric_daemon::hook_executor";

// Hooks print a decision, not bulk data; beyond these the output is dropped.
constexpr std::size_t kStdoutKept = 1 << 20;
constexpr std::size_t kStderrKept = 2 * kHookStderrCap;

using protocol::HookDecision;
using protocol::HookResultEnvelope;

// A JSON object the strict reading refuses (a member given twice, one of
// another kind) is still read as the model tool's own reader would take it,
// last member winning, for the forms that stop a call alone: a deny must
// never pass as an allow because it was written loosely. Nothing in it
// allows, asks or changes the call.
std::optional<StructuredDecision> stopping_forms(std::string_view text) {
  const auto loose = nlohmann::json::parse(text, nullptr, false);
  if (!loose.is_object()) return std::nullopt;
  const auto text_of = [](const nlohmann::json& object,
                          const char* key) -> std::optional<std::string> {
    const auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  StructuredDecision stops;
  if (const auto go_on = loose.find("continue"); go_on != loose.end() && *go_on == false) {
    stops.go_on = false;
    stops.stop_reason = text_of(loose, "stopReason");
  }
  if (text_of(loose, "decision") == "block") {
    stops.decision = "block";
    stops.reason = text_of(loose, "reason");
    stops.stderr_text = text_of(loose, "stderr");
  }
  if (const auto specific = loose.find("hookSpecificOutput");
      specific != loose.end() && specific->is_object() &&
      text_of(*specific, "permissionDecision") == "deny") {
    PreToolUseOutput deny;
    deny.permission_decision = "deny";
    deny.permission_decision_reason = text_of(*specific, "permissionDecisionReason");
    stops.hook_specific_output = std::move(deny);
  }
  if (!stops.go_on && !stops.decision && !stops.hook_specific_output) return std::nullopt;
  return stops;
}

std::optional<StructuredDecision> structured_decision(const std::string& stdout_text) {
  const auto text = util::trim_white_space(stdout_text);
  if (text.empty()) return std::nullopt;
  try {
    auto decision = json::read_text<StructuredDecision>(text);
    if (decision.modified_args && decision.modified_args->is_null()) {
      decision.modified_args.reset();
    }
    return decision;
  } catch (const std::exception&) {
    return stopping_forms(text);
  }
}

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

// The first of `reasons` that is given and not empty, else `otherwise`.
std::string first_reason(std::initializer_list<const std::optional<std::string>*> reasons,
                         std::string otherwise) {
  for (const auto* reason : reasons) {
    if (*reason && !(*reason)->empty()) return **reason;
  }
  return otherwise;
}

// Whichever form says so, the call stops: a top-level `continue` false, the
// model tool's deny, or a block in either vocabulary.
std::optional<std::string> structured_block(const StructuredDecision& structured,
                                            const std::optional<std::string>& stderr_text) {
  const auto& specific = structured.hook_specific_output;
  if (structured.go_on == false) {
    return first_reason({&structured.stop_reason, &stderr_text},
                        "hook stopped the call (continue: false)");
  }
  if (specific && specific->permission_decision == "deny") {
    return first_reason({&specific->permission_decision_reason, &stderr_text},
                        "hook denied the call");
  }
  if (structured.decision == "block") {
    return first_reason({&structured.stderr_text, &structured.reason, &stderr_text}, "");
  }
  if (structured.decision == "modify" && !structured.modified_args) {
    return "hook returned decision=modify but no modified_args";
  }
  return std::nullopt;
}

// What the process's end says, when its output states no decision.
HookResultEnvelope exit_status_outcome(const HookProcessOutput& output, const std::string& capped) {
  if (output.timed_out) return {HookDecision::block, std::nullopt, capped};
  if (!output.exit_code) {
    return blocked_hook_outcome(
        fmt::format("hook terminated without exit code: {}", util::trim_white_space(capped)));
  }
  const int code = *output.exit_code;
  if (code == 0) return {HookDecision::allow, std::nullopt, non_empty(capped)};
  if (code == 2) {
    return {HookDecision::block, std::nullopt,
            capped.empty() ? std::string("hook exited 2 (deny)") : capped};
  }
  return blocked_hook_outcome(
      fmt::format("hook exited {}: {}", code, util::trim_white_space(capped)));
}

HookVerdict from_structured(const StructuredDecision& structured, const HookProcessOutput& output,
                            const std::string& capped) {
  const auto stderr_for_decision =
      structured.stderr_text ? structured.stderr_text : non_empty(capped);
  if (auto reason = structured_block(structured, non_empty(capped))) {
    // An empty reason: the hook's own block said nothing, as before.
    return {{HookDecision::block, std::nullopt, non_empty(std::move(*reason))}, {}, {}};
  }
  // Only a hook that ended well decides that the call goes on.
  if (output.timed_out || output.exit_code != 0)
    return {exit_status_outcome(output, capped), {}, {}};
  HookVerdict verdict{{HookDecision::allow, {}, {}}, {}, {}};
  if (structured.decision == "modify") {
    verdict.result = {HookDecision::modify, structured.modified_args, stderr_for_decision};
  } else if (structured.decision == "allow" || structured.decision == "approve") {
    verdict.result = {HookDecision::allow, structured.modified_args, stderr_for_decision};
  }
  if (const auto& specific = structured.hook_specific_output) {
    if (specific->updated_input && !specific->updated_input->is_null() &&
        verdict.result.decision != HookDecision::modify) {
      verdict.updated_input = specific->updated_input;
    }
    if (specific->permission_decision == "ask") {
      verdict.ask = first_reason({&specific->permission_decision_reason}, "");
    }
  }
  return verdict;
}

}  // namespace

std::string cap_hook_stderr(const std::string& text) {
  if (text.size() <= kHookStderrCap) return text;
  return std::string(util::cut_at_char_boundary(text, kHookStderrCap)) + "\n[truncated]";
}

HookResultEnvelope blocked_hook_outcome(std::string message, std::optional<std::string> error) {
  if (error) message = fmt::format("{}: {}", message, *error);
  return {HookDecision::block, std::nullopt, std::move(message)};
}

HookVerdict interpret_hook_output(const HookProcessOutput& output) {
  const auto capped = cap_hook_stderr(output.stderr_text);
  if (const auto structured = structured_decision(output.stdout_text)) {
    return from_structured(*structured, output, capped);
  }
  return {exit_status_outcome(output, capped), {}, {}};
}

std::string hook_input_text(const std::string& tool_name, const nlohmann::json& tool_args,
                            const std::filesystem::path& cwd) {
  // nlohmann's objects keep their keys sorted, nested ones included.
  nlohmann::json input = nlohmann::json::object();
  input["cwd"] = cwd.string();
  input["hook_event_name"] = "PreToolUse";
  input["tool_args"] = tool_args;
  input["tool_input"] = model_tool_input(tool_name, tool_args, cwd);
  input["tool_name"] = tool_name;
  return input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

async::Task<HookVerdict> hook_verdict(HookRegistry registry, HookRunRequest request) {
  if (request.delegation_hooks) {
    const auto& offered = *request.delegation_hooks;
    const bool listed = std::any_of(offered.begin(), offered.end(), [&](const auto& entry) {
      return entry.hook_id.to_string() == request.hook_id && entry.event == "PreToolUse";
    });
    if (!listed) {
      ZLOG_WARN(kHookExecutorLog, "hook id not in the delegation's hook catalog — refusing",
                {"hook_id", request.hook_id});
      co_return HookVerdict{
          blocked_hook_outcome(fmt::format(
              "hook id {} was not offered in this delegation's hook catalog", request.hook_id)),
          std::nullopt, std::nullopt};
    }
  }
  const auto found = registry.hooks.find(request.hook_id);
  if (found == registry.hooks.end()) {
    ZLOG_WARN(kHookExecutorLog, "hook id not registered locally — defaulting to Block",
              {"hook_id", request.hook_id});
    co_return HookVerdict{blocked_hook_outcome(fmt::format(
                              "hook id {} not registered on this machine", request.hook_id)),
                          std::nullopt, std::nullopt};
  }
  const auto& hook = found->second;
  const auto timeout_ms = std::min({request.timeout_ms, hook.timeout_ms, kHookTimeoutCeilingMs});
  std::error_code no_folder;
  const auto cwd = request.cwd.value_or(std::filesystem::current_path(no_folder));
  auto input = hook_input_text(request.tool_name, request.tool_args, cwd);
  ZLOG_DEBUG(kHookExecutorLog, "executing local hook", {"hook_id", hook.hook_id.to_string()},
             {"command", hook.command}, {"timeout_ms", timeout_ms});

  std::optional<platform::ChildProcess> child;
  try {
    platform::ChildSpec spec;
    spec.argv = {"/bin/sh", "-c", hook.command};
    request.bounds.apply_to(spec);
    if (request.project_folder) {
      spec.working_folder = *request.project_folder;
      spec.environment.changes["CLAUDE_PROJECT_DIR"] = request.project_folder->string();
    } else if (request.cwd) {
      spec.working_folder = *request.cwd;
    }
    child.emplace(platform::ChildProcess::spawn(co_await boost::asio::this_coro::executor, spec));
  } catch (const std::exception& error) {
    co_return HookVerdict{blocked_hook_outcome("hook subprocess error", error.what()), std::nullopt,
                          std::nullopt};
  }

  platform::ChildRun run;
  try {
    // One limit bounds the input write too: a hook that neither reads nor
    // ends must not hold the request. A hook that has no use for its input
    // (`true`, `echo ran >> log`) ends without reading it: its exit status
    // says what it decided, as it does under the model tools.
    run = co_await platform::run_child(
        *child, std::move(input), {.max_bytes = kStdoutKept}, {.max_bytes = kStderrKept},
        std::chrono::milliseconds(timeout_ms), platform::EarlyStdinClose::dropped);
  } catch (const std::exception& error) {
    co_return HookVerdict{
        blocked_hook_outcome("hook subprocess error",
                             fmt::format("wait_with_output failed: {}", error.what())),
        std::nullopt, std::nullopt};
  }
  HookProcessOutput output;
  if (run.timed_out) {
    output.stderr_text = fmt::format("hook exceeded {}ms timeout", timeout_ms);
    output.timed_out = true;
  } else {
    // Output beyond what was kept cannot be a well-formed decision.
    output.stdout_text =
        run.out.truncated() ? std::string() : util::decode_utf8_lossy(run.out.head);
    output.stderr_text = util::decode_utf8_lossy(run.err.head);
    if (run.status.code) output.exit_code = *run.status.code;
  }
  auto verdict = interpret_hook_output(output);
  if (verdict.updated_input) {
    verdict.result.decision = HookDecision::modify;
    verdict.result.modified_args = relayed_args_after_update(request.tool_name, request.tool_args,
                                                             cwd, *verdict.updated_input);
  }
  if (verdict.ask) {
    ZLOG_INFO(kHookExecutorLog, "hook asks the person about the call",
              {"hook_id", hook.hook_id.to_string()});
  }
  co_return verdict;
}

async::Task<HookResultEnvelope> settle_hook_verdict(HookVerdict verdict, AskPerson ask_person) {
  if (!verdict.ask) co_return std::move(verdict.result);
  auto reason = std::move(*verdict.ask);
  const bool allowed = ask_person && co_await ask_person(reason);
  if (allowed) co_return std::move(verdict.result);
  co_return blocked_hook_outcome(
      reason.empty() ? std::string("the hook asks the person first, and they did not allow it")
                     : std::move(reason));
}

async::Task<HookResultEnvelope> run_local_hook(HookRegistry registry, HookRunRequest request) {
  auto ask_person = std::move(request.ask_person);
  co_return co_await settle_hook_verdict(
      co_await hook_verdict(std::move(registry), std::move(request)), std::move(ask_person));
}

}  // namespace zembric::mcp
