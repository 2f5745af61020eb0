#pragma once
// What this daemon remembers of the base bundle a donor holds for each chat
// session, so later turns ship only a turn delta. Planning and remembering
// are two steps: an envelope that never reached the service must not leave a
// base (or an advanced turn) behind that the donor never received, so a plan
// is committed only once its envelope was posted. Held in memory only, for
// a bounded number of sessions: the least recently used one goes first, and
// its next turn simply ships a full base again.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "protocol/context_bundle.hpp"
#include "protocol/turn_delta.hpp"

namespace zembric::user {

inline constexpr std::size_t kTurnBaseCacheCapacity = 256;

// What to ship for one turn, and what to remember once it was shipped.
struct TurnPlan {
  // Exactly one of the two: a new base (its session_id set) or a delta.
  std::optional<protocol::ContextBundle> bundle;
  std::optional<protocol::TurnDelta> delta;

  // The MCP servers and hooks the donor holds for this turn: the new base's
  // own, or the remembered base's with the delta's patches applied.
  const std::vector<protocol::McpServerEntry>& mcp_catalog() const;
  const std::vector<protocol::HookEntry>& hook_catalog() const;

 private:
  friend class TurnBaseCache;
  protocol::TurnDeltaChain chain_{};
  std::uint64_t extends_ = 0;  // version of the entry a delta advances
};

class TurnBaseCache {
 public:
  explicit TurnBaseCache(std::size_t capacity = kTurnBaseCacheCapacity);

  // The bundle as the envelope will carry it (after the gate's filters) for
  // a miss, or the delta against the remembered base for a hit. Changes
  // nothing.
  TurnPlan plan(const std::string& session_id, protocol::ContextBundle bundle) const;

  // After the plan's envelope was posted: a base becomes the session's
  // entry; a delta advances the entry it was planned against, and is
  // dropped when that entry was replaced, advanced or evicted meanwhile
  // (its messages then go out again with a later turn).
  void commit(const std::string& session_id, TurnPlan plan);

  // The donor lacks the base: the next turn ships a new one. Whether there
  // was a base to drop.
  bool evict(const std::string& session_id);

  // The remembered state of a session, if any.
  std::optional<protocol::TurnDeltaChain> entry(const std::string& session_id) const;

 private:
  struct Entry {
    protocol::TurnDeltaChain chain;
    std::uint64_t version = 0;
    std::uint64_t last_used = 0;
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  std::uint64_t clock_ = 0;
};

}  // namespace zembric::user
