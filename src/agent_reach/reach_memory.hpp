#pragma once
// What a chat keeps of the rules its relayed calls are reached by. Each
// call is judged by the rules as they are at that call: the service's,
// the chat's own folder and the person's allowlist.json. Judging each
// folder rule's text (its written form, whether it names a hidden entry
// of home) costs a call more with each grant the person gave, and the
// rules seldom change within a chat: so the judged rules are kept while
// the service's rules, the chat's folder and whether it is admitted, the
// allowlist's text and this machine's places stay as they were.
//
// The allowlist is read at each call and its text compared, not its
// status: a grant the person just gave changes it within the tick a
// status could not tell apart. What is never kept is where a grant's path
// leads: a link the agent put on it since the last call sets the grant
// aside at this one (rules/set_aside_grants.hpp).

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_reach/reach.hpp"
#include "agent_reach/rules/allowlist_rules.hpp"
#include "agent_reach/rules/kept_out.hpp"

namespace zembric::agent_reach {

class ReachMemory {
 public:
  // Blocking: what one call of the chat in `cwd` reaches by the service's
  // `service` rules, then the chat's folder (unless it holds home), then
  // the rules of the allowlist file `allowlist`.
  std::shared_ptr<const AgentReach> reach(std::vector<AllowlistRule> service,
                                          const std::optional<std::string>& cwd,
                                          const std::filesystem::path& allowlist,
                                          ReachPlaces places = ReachPlaces::of_this_machine());

 private:
  struct Kept {
    std::vector<AllowlistRule> service;
    std::optional<std::string> own_folder;
    std::optional<std::string> allowlist_text;
    std::shared_ptr<const JudgedRules> judged;
  };

  std::mutex mutex_;
  std::optional<Kept> kept_;
};

}  // namespace zembric::agent_reach
