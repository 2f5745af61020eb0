#include "user/hook_run_memory.hpp"

#include <algorithm>

namespace zembric::user {

HookRunStart HookRunMemory::begin(const util::Uuid& call_id, HookRunKey key) {
  const auto same_request =
      std::ranges::find_if(entries_, [&](const Entry& entry) { return entry.call_id == call_id; });
  if (same_request != entries_.end()) {
    if (!same_request->outcome) return {HookRunStart::Kind::repeat_running, std::nullopt};
    return {HookRunStart::Kind::repeat_settled, same_request->outcome};
  }
  // An earlier request's outcome about this call answered a call that never
  // came, or one that was refused: the new request's run decides.
  std::erase_if(entries_, [&](const Entry& entry) { return entry.outcome && entry.key == key; });
  if (entries_.size() >= kKeptHookRuns) entries_.pop_front();
  entries_.push_back({call_id, std::move(key), std::nullopt});
  return {};
}

void HookRunMemory::settle(const util::Uuid& call_id, protocol::HookResultEnvelope outcome) {
  const auto found =
      std::ranges::find_if(entries_, [&](const Entry& entry) { return entry.call_id == call_id; });
  if (found != entries_.end()) found->outcome = std::move(outcome);
}

std::optional<protocol::HookResultEnvelope> HookRunMemory::take(const std::string& hook_id,
                                                                const std::string& tool_name,
                                                                const nlohmann::json& arguments) {
  const auto about_the_call = [&](const Entry& entry) {
    return entry.outcome && entry.key.hook_id == hook_id && entry.key.tool_name == tool_name &&
           entry.key.tool_args == arguments;
  };
  // The latest: an earlier run's call may have been made with another's.
  const auto found = std::ranges::find_if(entries_.rbegin(), entries_.rend(), about_the_call);
  if (found == entries_.rend()) return std::nullopt;
  auto outcome = std::move(found->outcome);
  entries_.erase(std::next(found).base());
  return outcome;
}

std::vector<mcp::HookChange> HookRunMemory::makers(const std::string& tool_name,
                                                   const nlohmann::json& arguments) const {
  std::vector<mcp::HookChange> made;
  for (const auto& entry : entries_) {
    if (!entry.outcome || entry.outcome->decision != protocol::HookDecision::modify ||
        entry.outcome->modified_args != arguments || entry.key.tool_name != tool_name) {
      continue;
    }
    const auto same_hook = std::ranges::find(made, entry.key.hook_id, &mcp::HookChange::hook_id);
    if (same_hook == made.end()) {
      made.push_back({entry.key.hook_id, entry.key.tool_args});
    } else {
      same_hook->before = entry.key.tool_args;
    }
  }
  return made;
}

}  // namespace zembric::user
