#pragma once
// The calls forwarded to the user that wait for their answer, by call id. Each
// entry is bound to the delegation it was sent for: an answer is handed over
// only when it names the same delegation, so a user (or a relay) answering
// for another delegation cannot complete, or use up, someone else's call.
// Every operation is one short step under the table's own lock.

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "donor/reply_slot.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {

template <class Envelope>
class PendingCallTable {
 public:
  enum class Match { taken, no_entry, other_delegation };

  struct Taken {
    Match match = Match::no_entry;
    ReplySender<Envelope> sender;  // set when taken
  };

  // Registers a call before its frame leaves. An entry already under the id
  // is replaced, which closes its slot.
  void insert(const util::Uuid& call_id, const util::Uuid& delegation_id,
              ReplySender<Envelope> sender) {
    ReplySender<Envelope> displaced;
    std::scoped_lock lock(mutex_);
    auto& entry = entries_[call_id];
    displaced = std::exchange(entry.sender, std::move(sender));
    entry.delegation_id = delegation_id;
  }

  // The forwarder's own clean-up (failed send, deadline). True when the entry
  // was still there.
  bool remove(const util::Uuid& call_id) {
    std::optional<Entry> removed;
    std::scoped_lock lock(mutex_);
    const auto it = entries_.find(call_id);
    if (it == entries_.end()) return false;
    removed = std::move(it->second);
    entries_.erase(it);
    return true;
  }

  // Takes the entry of `call_id` out for delivery, only when it belongs to
  // `delegation_id`; an entry of another delegation stays in place for the
  // answer it waits for.
  Taken take(const util::Uuid& call_id, const util::Uuid& delegation_id) {
    std::scoped_lock lock(mutex_);
    const auto it = entries_.find(call_id);
    if (it == entries_.end()) return {};
    if (it->second.delegation_id != delegation_id) return {Match::other_delegation, {}};
    Taken taken{Match::taken, std::move(it->second.sender)};
    entries_.erase(it);
    return taken;
  }

  // Drops every call of a delegation that has ended; their waiters wake at
  // once with a closed slot. Returns how many there were.
  std::size_t drop_delegation(const util::Uuid& delegation_id) {
    std::vector<Entry> dropped;
    std::scoped_lock lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end();) {
      if (it->second.delegation_id == delegation_id) {
        dropped.push_back(std::move(it->second));
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
    return dropped.size();
  }

  std::size_t size() const {
    std::scoped_lock lock(mutex_);
    return entries_.size();
  }

 private:
  struct Entry {
    util::Uuid delegation_id;
    ReplySender<Envelope> sender;
  };

  mutable std::mutex mutex_;
  std::unordered_map<util::Uuid, Entry> entries_;
};

}  // namespace zembric::donor
