#include "agent_reach/reach_memory.hpp"

#include <utility>

#include "agent_reach/run_admissions.hpp"
#include "context/user_allowlist.hpp"

namespace zembric::agent_reach {

std::shared_ptr<const AgentReach> ReachMemory::reach(std::vector<AllowlistRule> service,
                                                     const std::optional<std::string>& cwd,
                                                     const std::filesystem::path& allowlist,
                                                     ReachPlaces places) {
  auto text = context::user_allowlist_text(allowlist);
  // Where the chat's folder leads is looked at anew too: only whether it is
  // admitted is part of what was judged.
  auto own_folder = cwd && context::chat_admits_own_folder(*cwd) ? cwd : std::nullopt;
  std::shared_ptr<const JudgedRules> judged;
  {
    const std::lock_guard lock(mutex_);
    if (kept_ && kept_->service == service && kept_->own_folder == own_folder &&
        kept_->allowlist_text == text && kept_->judged->places == places) {
      judged = kept_->judged;
    }
  }
  if (!judged) {
    auto rules = service;
    auto local = chat_rules(own_folder, context::user_allowlist_of(text));
    rules.insert(rules.end(), std::make_move_iterator(local.begin()),
                 std::make_move_iterator(local.end()));
    judged =
        std::make_shared<const JudgedRules>(JudgedRules::of(std::move(rules), std::move(places)));
    const std::lock_guard lock(mutex_);
    kept_ = Kept{std::move(service), std::move(own_folder), std::move(text), judged};
  }
  return std::make_shared<const AgentReach>(*judged);
}

}  // namespace zembric::agent_reach
