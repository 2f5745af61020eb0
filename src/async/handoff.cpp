#include "async/handoff.hpp"

namespace zembric::async::detail {

bool HandoffRegistry::add(std::shared_ptr<PendingHandoff> handoff) {
  std::scoped_lock lock(mutex_);
  if (shut_down_) return false;
  auto key = handoff.get();
  pending_.emplace(key, std::move(handoff));
  return true;
}

void HandoffRegistry::shut_down() {
  std::unordered_map<const PendingHandoff*, std::shared_ptr<PendingHandoff>> left;
  {
    std::scoped_lock lock(mutex_);
    shut_down_ = true;
    left.swap(pending_);
  }
  // Outside the lock: dropping a handler frees coroutine frames, whose
  // destructors may reach other handoffs.
  for (auto& [key, handoff] : left) handoff->abandon();
}

}  // namespace zembric::async::detail
