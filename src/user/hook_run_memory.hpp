#pragma once
// The PreToolUse hook runs a delegation's donor asked for, each kept for the
// tool call it is about: that call goes ahead on the one run's outcome
// instead of running the hook again. A second request about the same call
// while its outcome is kept is refused, so the donor cannot run the user's
// hook over and over for one call. A request whose call never comes (its
// hook blocked it, the user refused the server) is pushed out by later ones:
// at most kKeptHookRuns are kept.

#include <cstddef>
#include <deque>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "protocol/sealed_contents.hpp"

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

class HookRunMemory {
 public:
  // False when a run about the same call is under way or its outcome is kept.
  bool begin(HookRunKey key);
  // Keeps the outcome of the run begun for `key`; nothing when it was pushed out.
  void settle(const HookRunKey& key, protocol::HookResultEnvelope outcome);
  // The kept outcome of a run about a call of `tool_name` under `hook_id`
  // with `arguments`, taken: a run given those arguments, or one whose
  // modify gave them (the bridge sends the call with the new arguments).
  std::optional<protocol::HookResultEnvelope> take(const std::string& hook_id,
                                                   const std::string& tool_name,
                                                   const nlohmann::json& arguments);

  bool empty() const { return entries_.empty(); }
  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    HookRunKey key;
    std::optional<protocol::HookResultEnvelope> outcome;  // absent while it runs
  };
  std::deque<Entry> entries_;  // oldest first
};

}  // namespace zembric::user
