#pragma once
// The reply slot of one call forwarded to the user's machine, and the table
// of slots waiting for their replies by call id.
//
// The forwarder registers a slot before its request frame leaves, so a reply
// can never arrive ahead of it, and waits on it; the handler of the reply
// frame takes the slot out of the table and delivers the opened reply, or
// closes the slot when the reply cannot be used. A forwarder that gives up
// (a failed send, its time-out) removes its own entry. Every operation is one
// short step under the table's lock; nothing is held across a wait.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "async/event.hpp"
#include "async/runtime.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {

template <class Reply>
class ReplySlot {
 public:
  // The first of deliver and close completes the slot; false when it was
  // completed already (the later value is dropped).
  bool deliver(Reply reply) {
    {
      std::scoped_lock lock(mutex_);
      if (completed_) return false;
      completed_ = true;
      reply_.emplace(std::move(reply));
    }
    ready_.set();
    return true;
  }

  void close() {
    {
      std::scoped_lock lock(mutex_);
      if (completed_) return;
      completed_ = true;
    }
    ready_.set();
  }

  bool completed() const {
    std::scoped_lock lock(mutex_);
    return completed_;
  }

  // The reply once the slot completes; none when it was closed without one.
  // One waiter per slot: the reply is moved out to it. Cancellable.
  async::Task<std::optional<Reply>> wait() {
    co_await ready_.wait();
    std::scoped_lock lock(mutex_);
    co_return std::exchange(reply_, std::nullopt);
  }

 private:
  mutable std::mutex mutex_;
  bool completed_ = false;
  std::optional<Reply> reply_;
  async::Event ready_;
};

template <class Reply>
class PendingCallTable {
 public:
  using Slot = std::shared_ptr<ReplySlot<Reply>>;

  // A fresh slot under `call_id`. A slot already registered under the same id
  // is closed, so its waiter does not wait for a reply that goes elsewhere.
  Slot register_call(const util::Uuid& call_id) {
    auto slot = std::make_shared<ReplySlot<Reply>>();
    Slot replaced;
    {
      std::scoped_lock lock(mutex_);
      auto& entry = slots_[call_id];
      replaced = std::exchange(entry, slot);
    }
    if (replaced) replaced->close();
    return slot;
  }

  // Takes the slot of `call_id` out of the table; null when none waits.
  Slot take(const util::Uuid& call_id) {
    std::scoped_lock lock(mutex_);
    const auto found = slots_.find(call_id);
    if (found == slots_.end()) return nullptr;
    auto slot = std::move(found->second);
    slots_.erase(found);
    return slot;
  }

  // Drops the entry of `call_id` when it is still there.
  void remove(const util::Uuid& call_id) {
    std::scoped_lock lock(mutex_);
    slots_.erase(call_id);
  }

  bool contains(const util::Uuid& call_id) const {
    std::scoped_lock lock(mutex_);
    return slots_.contains(call_id);
  }

  std::size_t size() const {
    std::scoped_lock lock(mutex_);
    return slots_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<util::Uuid, Slot> slots_;
};

}  // namespace zembric::donor
