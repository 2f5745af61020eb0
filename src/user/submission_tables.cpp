#include "user/submission_tables.hpp"

namespace zembric::user {

void ToolContexts::set(const util::Uuid& id, DelegationToolContext context) {
  std::scoped_lock lock(mutex_);
  contexts_.insert_or_assign(id, std::move(context));
}

std::optional<DelegationToolContext> ToolContexts::get(const util::Uuid& id) const {
  std::scoped_lock lock(mutex_);
  const auto found = contexts_.find(id);
  if (found == contexts_.end()) return std::nullopt;
  return found->second;
}

void ToolContexts::remove(const util::Uuid& id) {
  std::scoped_lock lock(mutex_);
  contexts_.erase(id);
}

}  // namespace zembric::user
