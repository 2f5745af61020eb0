#include "user/hook_run_memory.hpp"

#include <algorithm>

namespace zembric::user {

bool HookRunMemory::begin(HookRunKey key) {
  const bool known =
      std::ranges::any_of(entries_, [&](const Entry& entry) { return entry.key == key; });
  if (known) return false;
  if (entries_.size() >= kKeptHookRuns) entries_.pop_front();
  entries_.push_back({std::move(key), std::nullopt});
  return true;
}

void HookRunMemory::settle(const HookRunKey& key, protocol::HookResultEnvelope outcome) {
  const auto found =
      std::ranges::find_if(entries_, [&](const Entry& entry) { return entry.key == key; });
  if (found != entries_.end()) found->outcome = std::move(outcome);
}

std::optional<protocol::HookResultEnvelope> HookRunMemory::take(const std::string& hook_id,
                                                                const std::string& tool_name,
                                                                const nlohmann::json& arguments) {
  const auto about_the_call = [&](const Entry& entry) {
    if (!entry.outcome || entry.key.hook_id != hook_id || entry.key.tool_name != tool_name) {
      return false;
    }
    if (entry.key.tool_args == arguments) return true;
    return entry.outcome->decision == protocol::HookDecision::modify &&
           entry.outcome->modified_args == arguments;
  };
  const auto found = std::ranges::find_if(entries_, about_the_call);
  if (found == entries_.end()) return std::nullopt;
  auto outcome = std::move(found->outcome);
  entries_.erase(found);
  return outcome;
}

}  // namespace zembric::user
