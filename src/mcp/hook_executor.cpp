#include "mcp/hook_executor.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <set>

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

// A hook's output that begins as JSON, member by member: each copy of a
// member given twice is seen, where a parsed value keeps only the last one.
// A hook that prints the agent's words inside its JSON (printf '{"decision":
// "block","reason":"%s"}') can be made to print a later copy that allows; a
// deny must never pass as an allow because a copy after it said otherwise.
class DecisionMembers final : public nlohmann::json_sax<nlohmann::json> {
 public:
  // Where the text stops being one JSON value, in bytes; none when it is one.
  std::optional<std::size_t> broken_at;
  // The first member found given twice in one object.
  std::optional<std::string> repeated;

  // What the copies that stop the call say, the first reason given of each
  // kind; none when no copy stops it.
  std::optional<StructuredDecision> stopping() const {
    if (!go_on_false_ && !block_ && !deny_) return std::nullopt;
    StructuredDecision stops;
    if (go_on_false_) {
      stops.go_on = false;
      stops.stop_reason = stop_reason_;
    }
    if (block_) {
      stops.decision = "block";
      stops.reason = reason_;
      stops.stderr_text = stderr_;
    }
    if (deny_) {
      PreToolUseOutput deny;
      deny.permission_decision = "deny";
      deny.permission_decision_reason = deny_reason_;
      stops.hook_specific_output = std::move(deny);
    }
    return stops;
  }

  bool null() override { return member_value(nullptr); }
  bool boolean(bool value) override { return member_value(value); }
  bool number_integer(number_integer_t value) override { return member_value(value); }
  bool number_unsigned(number_unsigned_t value) override { return member_value(value); }
  bool number_float(number_float_t value, const string_t&) override { return member_value(value); }
  bool string(string_t& value) override { return member_value(value); }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    levels_.push_back({true, {}, {}});
    return true;
  }
  bool key(string_t& name) override {
    auto& level = levels_.back();
    if (!level.keys.insert(name).second && !repeated) repeated = name;
    level.key = name;
    return true;
  }
  bool end_object() override {
    levels_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    levels_.push_back({false, {}, {}});
    return true;
  }
  bool end_array() override {
    levels_.pop_back();
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception&) override {
    broken_at = position;
    return false;
  }

 private:
  struct Level {
    bool object = true;
    std::string key;  // the member being read
    std::set<std::string, std::less<>> keys;
  };

  // Whether the value being read is the member `path` names from the top.
  bool at(std::initializer_list<std::string_view> path) const {
    if (levels_.size() != path.size()) return false;
    auto level = levels_.begin();
    for (const auto name : path) {
      if (!level->object || level->key != name) return false;
      ++level;
    }
    return true;
  }

  static void keep_first(std::optional<std::string>& kept, const nlohmann::json& value) {
    if (!kept && value.is_string() && !value.get_ref<const std::string&>().empty()) {
      kept = value.get<std::string>();
    }
  }

  bool member_value(const nlohmann::json& value) {
    if (at({"continue"}) && value == false) go_on_false_ = true;
    if (at({"stopReason"})) keep_first(stop_reason_, value);
    if (at({"decision"}) && value == "block") block_ = true;
    if (at({"reason"})) keep_first(reason_, value);
    if (at({"stderr"})) keep_first(stderr_, value);
    if (at({"hookSpecificOutput", "permissionDecision"}) && value == "deny") deny_ = true;
    if (at({"hookSpecificOutput", "permissionDecisionReason"})) keep_first(deny_reason_, value);
    return true;
  }

  std::vector<Level> levels_;
  bool go_on_false_ = false;
  bool block_ = false;
  bool deny_ = false;
  std::optional<std::string> stop_reason_;
  std::optional<std::string> reason_;
  std::optional<std::string> stderr_;
  std::optional<std::string> deny_reason_;
};

StructuredDecision read_structured_decision(std::string_view text) {
  auto decision = json::read_text<StructuredDecision>(text);
  if (decision.modified_args && decision.modified_args->is_null()) {
    decision.modified_args.reset();
  }
  return decision;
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

HookVerdict interpret_hook_output(const HookProcessOutput& output, std::string_view hook) {
  const auto capped = cap_hook_stderr(output.stderr_text);
  const auto text = util::trim_white_space(output.stdout_text);
  // Output that does not begin as JSON is what the hook has to say, not a
  // decision: its exit status decides.
  if (!text.starts_with('{')) return {exit_status_outcome(output, capped), {}, {}};
  DecisionMembers members;
  nlohmann::json::sax_parse(text, &members);
  std::string unread;
  if (members.broken_at) {
    const auto skipped = static_cast<std::size_t>(text.data() - output.stdout_text.data());
    unread = fmt::format("does not parse (at byte {})", skipped + *members.broken_at);
  } else if (const auto stops = members.stopping()) {
    return from_structured(*stops, output, capped);
  } else if (members.repeated) {
    unread = fmt::format("gives the member \"{}\" more than once", *members.repeated);
  } else {
    try {
      return from_structured(read_structured_decision(text), output, capped);
    } catch (const std::exception& error) {
      unread = fmt::format("does not read as a decision ({})", error.what());
    }
  }
  // What the hook meant cannot be read: the call goes on only if nothing is
  // read into it. An exit status that stops the call says so itself.
  auto by_status = exit_status_outcome(output, capped);
  if (by_status.decision == HookDecision::block) return {std::move(by_status), {}, {}};
  return {
      blocked_hook_outcome(fmt::format(
          "{} printed output that begins as JSON but {}, so the call is blocked", hook, unread)),
      {},
      {}};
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

std::optional<HookVerdict> hook_refusal(const HookRegistry& registry,
                                        const HookRunRequest& request) {
  if (request.delegation_hooks) {
    const auto& offered = *request.delegation_hooks;
    const bool listed = std::any_of(offered.begin(), offered.end(), [&](const auto& entry) {
      return entry.hook_id.to_string() == request.hook_id && entry.event == "PreToolUse";
    });
    if (!listed) {
      ZLOG_WARN(kHookExecutorLog, "hook id not in the delegation's hook catalog — refusing",
                {"hook_id", request.hook_id});
      return HookVerdict{
          blocked_hook_outcome(fmt::format(
              "hook id {} was not offered in this delegation's hook catalog", request.hook_id)),
          std::nullopt, std::nullopt};
    }
  }
  if (!registry.hooks.contains(request.hook_id)) {
    ZLOG_WARN(kHookExecutorLog, "hook id not registered locally — defaulting to Block",
              {"hook_id", request.hook_id});
    return HookVerdict{blocked_hook_outcome(fmt::format("hook id {} not registered on this machine",
                                                        request.hook_id)),
                       std::nullopt, std::nullopt};
  }
  return std::nullopt;
}

async::Task<HookVerdict> hook_verdict(HookRegistry registry, HookRunRequest request,
                                      platform::ChildBounds bounds) {
  if (auto refused = hook_refusal(registry, request)) co_return std::move(*refused);
  const auto& hook = registry.hooks.find(request.hook_id)->second;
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
    bounds.apply_to(spec);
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
    output.stderr_text = fmt::format("it timed out after {} ms", timeout_ms);
    output.timed_out = true;
  } else {
    output.stdout_text = util::decode_utf8_lossy(run.out.head);
    // Output cut where its keeping stopped is not the decision the hook
    // printed: what follows the cut keeps output that begins as JSON from
    // parsing, and plain text stays plain text.
    if (run.out.truncated()) output.stdout_text += "\n[cut]";
    output.stderr_text = util::decode_utf8_lossy(run.err.head);
    if (run.status.code) output.exit_code = *run.status.code;
  }
  // Named by the user's side, which knows its command and file: its id
  // means nothing to the person.
  auto verdict = interpret_hook_output(output, "the hook");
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
      co_await hook_verdict(std::move(registry), std::move(request),
                            platform::ChildBounds::unconfined_ending_whole()),
      std::move(ask_person));
}

}  // namespace zembric::mcp
