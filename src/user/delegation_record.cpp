#include "user/delegation_record.hpp"

#include <array>
#include <utility>

namespace zembric::user {

namespace {

constexpr std::array<std::pair<DelegationPhase, std::string_view>, 5> kPhaseWords{{
    {DelegationPhase::matching, "matching"},
    {DelegationPhase::connecting, "connecting"},
    {DelegationPhase::running, "running"},
    {DelegationPhase::done, "done"},
    {DelegationPhase::failed, "failed"},
}};

}  // namespace

std::string_view phase_word(DelegationPhase phase) {
  return kPhaseWords[static_cast<std::size_t>(phase)].second;
}

std::optional<DelegationPhase> phase_named(std::string_view word) {
  for (const auto& [phase, known] : kPhaseWords) {
    if (known == word) return phase;
  }
  return std::nullopt;
}

bool DelegationRecord::empty() const {
  return !held && hold_waiters.empty() && !phase && !stash && !session_link && !pending_pair &&
         !key && output.empty() && notices.empty() && !finished && questions_open == 0 && !result &&
         !failure && !waiter && !cwd && !service_rules && !catalog && grants.empty() &&
         hook_runs.empty() && told_in_chat.empty();
}

void DelegationRecord::forget_tools() {
  cwd.reset();
  service_rules.reset();
  catalog.reset();
  grants.clear();
  hook_runs = {};
  guard_memory.reset();
  reach_memory.reset();
  told_in_chat.clear();
  environment_told = false;
}

}  // namespace zembric::user
