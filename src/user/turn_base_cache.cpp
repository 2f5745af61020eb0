#include "user/turn_base_cache.hpp"

#include <algorithm>
#include <utility>

namespace zembric::user {

const std::vector<protocol::McpServerEntry>& TurnPlan::mcp_catalog() const {
  return delta ? protocol::delta_mcp_catalog(chain_, *delta) : bundle->mcp_catalog;
}

const std::vector<protocol::HookEntry>& TurnPlan::hook_catalog() const {
  return delta ? protocol::delta_hook_catalog(chain_, *delta) : bundle->hook_catalog;
}

TurnBaseCache::TurnBaseCache(std::size_t capacity)
    : capacity_(std::max<std::size_t>(capacity, 1)) {}

TurnPlan TurnBaseCache::plan(const std::string& session_id, protocol::ContextBundle bundle) const {
  TurnPlan plan;
  {
    std::scoped_lock lock(mutex_);
    if (const auto found = entries_.find(session_id); found != entries_.end()) {
      plan.chain_ = found->second.chain;
      plan.extends_ = found->second.version;
    }
  }
  if (plan.extends_ != 0) {
    plan.delta = protocol::next_turn_delta(plan.chain_, bundle);
  } else {
    plan.chain_ = protocol::start_turn_delta_chain(bundle);
    plan.bundle = std::move(bundle);
  }
  return plan;
}

void TurnBaseCache::commit(const std::string& session_id, TurnPlan plan) {
  std::scoped_lock lock(mutex_);
  const auto found = entries_.find(session_id);
  if (plan.delta) {
    if (found == entries_.end() || found->second.version != plan.extends_) return;
  }
  ++clock_;
  if (found != entries_.end()) {
    found->second = Entry{std::move(plan.chain_), clock_, clock_};
    return;
  }
  if (entries_.size() >= capacity_) {
    const auto oldest = std::ranges::min_element(
        entries_, {}, [](const auto& item) { return item.second.last_used; });
    entries_.erase(oldest);
  }
  entries_.emplace(session_id, Entry{std::move(plan.chain_), clock_, clock_});
}

bool TurnBaseCache::evict(const std::string& session_id) {
  std::scoped_lock lock(mutex_);
  return entries_.erase(session_id) > 0;
}

std::optional<protocol::TurnDeltaChain> TurnBaseCache::entry(const std::string& session_id) const {
  std::scoped_lock lock(mutex_);
  const auto found = entries_.find(session_id);
  if (found == entries_.end()) return std::nullopt;
  return found->second.chain;
}

}  // namespace zembric::user
