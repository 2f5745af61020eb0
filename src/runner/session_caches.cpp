#include "runner/session_caches.hpp"

#include <algorithm>

namespace zembric::runner {

namespace {

template <class Map>
void evict_least_recent(Map& entries) {
  const auto oldest = std::min_element(entries.begin(), entries.end(), [](auto& a, auto& b) {
    return a.second.last_use < b.second.last_use;
  });
  if (oldest != entries.end()) entries.erase(oldest);
}

}  // namespace

void BaseBundleCache::insert(const util::Uuid& session_id, protocol::ContextBundle bundle) {
  const auto now = clock_();
  std::scoped_lock lock(mutex_);
  std::erase_if(entries_,
                [&](const auto& item) { return now - item.second.last_use >= kBaseBundleExpiry; });
  if (!entries_.contains(session_id) && entries_.size() >= kMaxBaseBundles) {
    evict_least_recent(entries_);
  }
  entries_[session_id] = Entry{std::move(bundle), now};
}

std::optional<protocol::ContextBundle> BaseBundleCache::find(const util::Uuid& session_id) {
  const auto now = clock_();
  std::scoped_lock lock(mutex_);
  const auto found = entries_.find(session_id);
  if (found == entries_.end()) return std::nullopt;
  if (now - found->second.last_use >= kBaseBundleExpiry) {
    entries_.erase(found);
    return std::nullopt;
  }
  found->second.last_use = now;
  return found->second.bundle;
}

std::size_t BaseBundleCache::size() const {
  std::scoped_lock lock(mutex_);
  return entries_.size();
}

std::optional<std::string> CliSessionCache::lookup(const util::Uuid& session_id) {
  const auto now = clock_();
  std::scoped_lock lock(mutex_);
  const auto found = entries_.find(session_id);
  if (found == entries_.end()) return std::nullopt;
  if (now - found->second.last_use >= kCliSessionIdle) {
    entries_.erase(found);
    return std::nullopt;
  }
  found->second.last_use = now;
  return found->second.cli_session_id;
}

void CliSessionCache::remember(const util::Uuid& session_id, std::string cli_session_id) {
  const auto now = clock_();
  std::scoped_lock lock(mutex_);
  if (!entries_.contains(session_id) && entries_.size() >= kMaxCliSessions) {
    evict_least_recent(entries_);
  }
  entries_[session_id] = Entry{std::move(cli_session_id), now};
}

void CliSessionCache::forget(const util::Uuid& session_id) {
  std::scoped_lock lock(mutex_);
  entries_.erase(session_id);
}

std::size_t CliSessionCache::size() const {
  std::scoped_lock lock(mutex_);
  return entries_.size();
}

}  // namespace zembric::runner
