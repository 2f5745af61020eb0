#include "mcp/hook_matcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <regex>
#include <utility>

#include "util/utf8.hpp"

namespace zembric::mcp {
namespace {

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Calls `each` with every alternative of `matcher`, trimmed, empty ones too;
// stops when it returns true, and says whether one did.
template <class Each>
bool any_alternative(std::string_view matcher, Each&& each) {
  for (;;) {
    const auto bar = matcher.find('|');
    if (each(util::trim_white_space(matcher.substr(0, bar)))) return true;
    if (bar == std::string_view::npos) return false;
    matcher.remove_prefix(bar + 1);
  }
}

// Names, each perhaps ending in one "*": what the settings files always
// allowed, read as exact names and prefixes.
bool is_name_list(std::string_view matcher) {
  return !any_alternative(matcher, [](std::string_view alternative) {
    if (alternative.ends_with('*')) alternative.remove_suffix(1);
    return !std::ranges::all_of(alternative, is_name_character);
  });
}

bool name_list_fits(std::string_view matcher, std::string_view name) {
  return any_alternative(matcher, [&](std::string_view alternative) {
    if (alternative.empty()) return false;
    if (alternative.ends_with('*')) {
      return name.starts_with(alternative.substr(0, alternative.size() - 1));
    }
    return alternative == name;
  });
}

bool expression_fits(std::string_view matcher, std::string_view name) {
  if (name.size() > kLongestMatchedToolName || matcher.size() > kLongestMatcherExpression) {
    return true;
  }
  try {
    auto flags = std::regex_constants::ECMAScript;
#ifdef __GLIBCXX__
    // Matched in time linear in the name, whatever the expression (a
    // back-reference then fails to compile): the name comes from the donor's
    // agent, which may choose one that makes a backtracking search run on.
    flags |= std::regex_constants::__polynomial;
#endif
    const std::regex expression(matcher.begin(), matcher.end(), flags);
    return std::regex_search(name.begin(), name.end(), expression);
  } catch (...) {
    return true;
  }
}

// The server part of a proxy tool's name and the tool the call names, when
// `method` is a proxy tool and `params` name a tool.
std::optional<std::pair<std::string_view, std::string>> proxied_tool(std::string_view method,
                                                                     const nlohmann::json& params) {
  constexpr std::string_view kPrefix = "mcp__";
  constexpr std::string_view kSuffix = "__call";
  if (method.size() <= kPrefix.size() + kSuffix.size() || !method.starts_with(kPrefix) ||
      !method.ends_with(kSuffix) || !params.is_object()) {
    return std::nullopt;
  }
  const auto tool = params.find("tool");
  if (tool == params.end() || !tool->is_string() || tool->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  const auto server =
      method.substr(kPrefix.size(), method.size() - kPrefix.size() - kSuffix.size());
  return std::pair{server, tool->get<std::string>()};
}

}  // namespace

HookedCall hooked_call(std::string_view method, const nlohmann::json& params) {
  const auto proxied = proxied_tool(method, params);
  if (!proxied) return {hook_matcher_tool_name(method), params};
  const auto args = params.find("args");
  return {fmt::format("mcp__{}__{}", proxied->first, proxied->second),
          args == params.end() ? nlohmann::json::object() : *args};
}

nlohmann::json params_after_hook(std::string_view method, nlohmann::json params,
                                 nlohmann::json modified) {
  if (!proxied_tool(method, params)) return modified;
  params["args"] = std::move(modified);
  return params;
}

std::string hook_matcher_tool_name(std::string_view tool_name) {
  if (tool_name.size() >= 5 && tool_name.starts_with("mcp__")) return std::string(tool_name);
  if (tool_name.empty()) return {};
  if (tool_name == "read") return "Read";
  if (tool_name == "bash") return "Bash";
  if (tool_name == "write") return "Write";
  std::string mapped(tool_name);
  if (mapped[0] >= 'a' && mapped[0] <= 'z') mapped[0] = static_cast<char>(mapped[0] - 'a' + 'A');
  return mapped;
}

bool hook_matcher_fits(std::string_view matcher, std::string_view name) {
  matcher = util::trim_white_space(matcher);
  if (matcher.empty() || matcher == "*") return true;
  if (is_name_list(matcher)) return name_list_fits(matcher, name);
  return expression_fits(matcher, name);
}

std::vector<protocol::HookEntry> pre_tool_use_hooks(const std::vector<protocol::HookEntry>& hooks,
                                                    std::string_view tool_name) {
  const auto name = hook_matcher_tool_name(tool_name);
  std::vector<protocol::HookEntry> fitting;
  for (const auto& hook : hooks) {
    if (hook.event != "PreToolUse" || !hook_matcher_fits(hook.matcher, name)) continue;
    // One hook listed twice (in two settings files) is one hook: a second
    // run about the same call would be refused as a repeat.
    const bool listed = std::ranges::any_of(
        fitting, [&](const protocol::HookEntry& kept) { return kept.hook_id == hook.hook_id; });
    if (!listed) fitting.push_back(hook);
  }
  return fitting;
}

HookStep hook_step(protocol::HookDecision decision, std::optional<nlohmann::json> modified_args,
                   const std::optional<std::string>& stderr_text) {
  switch (decision) {
    case protocol::HookDecision::allow:
      return {};
    case protocol::HookDecision::modify:
      if (!modified_args || modified_args->is_null()) {
        return {"hook returned Modify but no modified_args \u2014 refusing", std::nullopt};
      }
      return {std::nullopt, std::move(modified_args)};
    case protocol::HookDecision::block:
      break;
  }
  return {stderr_text.value_or("hook denied without explanation"), std::nullopt};
}

async::Task<HookJudgement> judge_by_every_hook(std::vector<protocol::HookEntry> hooks,
                                               std::string method, nlohmann::json params,
                                               AskHook ask, std::vector<std::string> made_by) {
  // The hooks that judged the form now standing, or made it.
  std::vector<std::string> judged = std::move(made_by);
  // Each form the call has had, and the hook that made each after the first.
  std::vector<nlohmann::json> forms = {params};
  std::vector<std::string> makers;
  std::optional<HookChange> last_change;
  const auto most_changes =
      static_cast<std::size_t>(kHookRounds) * std::max<std::size_t>(hooks.size(), 1);
  std::size_t next = 0;
  for (;;) {
    // The name the matchers see may change with the call: a change can name
    // another tool of a relayed server.
    const auto fitting = pre_tool_use_hooks(hooks, hooked_call(method, params).tool_name);
    const auto has_judged = [&](const protocol::HookEntry& hook) {
      return std::ranges::find(judged, hook.hook_id.to_string()) != judged.end();
    };
    std::optional<std::size_t> asked;
    for (std::size_t step = 0; step < hooks.size() && !asked; ++step) {
      const auto at = (next + step) % hooks.size();
      const auto fits = std::ranges::any_of(fitting, [&](const protocol::HookEntry& hook) {
        return hook.hook_id == hooks[at].hook_id;
      });
      if (fits && !has_judged(hooks[at])) asked = at;
    }
    if (!asked) {
      co_return HookJudgement{
          std::nullopt, std::nullopt, {}, std::move(params), std::move(last_change)};
    }
    const auto& hook = hooks[*asked];
    const auto hook_id = hook.hook_id.to_string();
    next = *asked + 1;
    auto step = co_await ask(hook, hooked_call(method, params));
    if (step.block_reason) {
      co_return HookJudgement{std::move(step.block_reason), hook_id, {}, std::move(params)};
    }
    auto changed = step.modified_args
                       ? params_after_hook(method, params, std::move(*step.modified_args))
                       : params;
    if (changed == params) {
      judged.push_back(hook_id);
      continue;
    }
    makers.push_back(hook_id);
    const auto earlier = std::ranges::find(forms, changed);
    if (earlier == forms.end() && makers.size() <= most_changes) {
      forms.push_back(changed);
      last_change = HookChange{hook_id, hooked_call(method, params).tool_args};
      params = std::move(changed);
      judged = {hook_id};
      continue;
    }
    // Named: the hooks that changed the form since it last stood as it
    // stands again, or every one that changed it.
    const auto since =
        earlier == forms.end() ? std::size_t{0} : static_cast<std::size_t>(earlier - forms.begin());
    std::vector<std::string> unsettled;
    for (auto maker = makers.begin() + static_cast<std::ptrdiff_t>(since); maker != makers.end();
         ++maker) {
      if (std::ranges::find(unsettled, *maker) == unsettled.end()) unsettled.push_back(*maker);
    }
    co_return HookJudgement{
        "the person's hooks kept changing each other's forms of the call, so it does not run",
        std::nullopt, std::move(unsettled), std::move(params)};
  }
}

}  // namespace zembric::mcp
