#pragma once
// The PreToolUse hook runs a delegation's donor asked for, each kept for the
// tool call it is about: that call goes ahead on the one run's outcome
// instead of running the hook again. Each request of the donor's runs the
// hook once: the same request sent again (its call id) gets the kept answer,
// never a second run, while a new request about the same call (the agent
// made it again after a block, a denial or a question nobody answered) runs
// the hook afresh and its outcome replaces the earlier one, so a cause the
// person has since removed, or a hook that failed once, stops nothing. A
// request whose call never comes is pushed out by later ones: at most
// kKeptHookRuns are kept.

#include <cstddef>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "mcp/hook_matcher.hpp"
#include "protocol/sealed_contents.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

inline constexpr std::size_t kKeptHookRuns = 8;

// The call a hook run is about: the hook, the tool as hooks see its name, and
// the arguments the hook was given.
struct HookRunKey {
  std::string hook_id;
  std::string tool_name;
  nlohmann::json tool_args;

  friend bool operator==(const HookRunKey&, const HookRunKey&) = default;
};

// What a request of the donor's is answered with.
struct HookRunStart {
  enum class Kind {
    run,             // a new request: the hook runs
    repeat_running,  // sent again while its run goes on: that run answers it
    repeat_settled,  // sent again once answered: `outcome` is the answer
  } kind = Kind::run;
  std::optional<protocol::HookResultEnvelope> outcome;
};

class HookRunMemory {
 public:
  // The donor's request `call_id` about `key`. A new one drops what earlier
  // requests about the same call left.
  HookRunStart begin(const util::Uuid& call_id, HookRunKey key);
  // Keeps the outcome of the run begun for `call_id`; nothing when it was
  // pushed out.
  void settle(const util::Uuid& call_id, protocol::HookResultEnvelope outcome);
  // The kept outcome of the latest run about a call of `tool_name` under
  // `hook_id` with `arguments`, taken: only a run given those very
  // arguments. A run whose modify gave them judged the call before the
  // change, not the call that goes ahead (the bridge asks every hook about
  // the changed call again before it sends it).
  std::optional<protocol::HookResultEnvelope> take(const std::string& hook_id,
                                                   const std::string& tool_name,
                                                   const nlohmann::json& arguments);

  // The hooks whose kept run changed a call of `tool_name` into `arguments`,
  // each once with the arguments its latest such run was shown: each made
  // that form itself, and is not asked about it again.
  std::vector<mcp::HookChange> makers(const std::string& tool_name,
                                      const nlohmann::json& arguments) const;

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    util::Uuid call_id;
    HookRunKey key;
    std::optional<protocol::HookResultEnvelope> outcome;  // absent while it runs
  };
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace zembric::user
