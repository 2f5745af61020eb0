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
//
// Each slot is bound to the delegation it was registered for: a reply is
// handed over only when it names the same delegation, so an answer for
// another delegation can neither complete nor use up someone else's call.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "async/clock.hpp"
#include "async/event.hpp"
#include "async/runtime.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {

// How a wait on a slot ended.
enum class ReplyEnd { delivered, closed, timed_out };

template <class Reply>
struct ReplyOutcome {
  ReplyEnd end = ReplyEnd::closed;
  std::optional<Reply> reply;  // set when delivered
};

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

  // The reply, the slot's closing, or `deadline` on `clock`, whichever comes
  // first; a deadline already passed ends the wait at once (after a look at
  // the slot).
  async::Task<ReplyOutcome<Reply>> wait_until(const async::Clock& clock,
                                              async::Clock::time_point deadline) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (auto done = settled()) co_return std::move(*done);
    if (clock.now() < deadline) {
      co_await (ready_.wait() || clock.sleep_until(deadline));
      if (auto done = settled()) co_return std::move(*done);
    }
    co_return ReplyOutcome<Reply>{ReplyEnd::timed_out, std::nullopt};
  }

 private:
  std::optional<ReplyOutcome<Reply>> settled() {
    std::scoped_lock lock(mutex_);
    if (!completed_) return std::nullopt;
    if (reply_)
      return ReplyOutcome<Reply>{ReplyEnd::delivered, std::exchange(reply_, std::nullopt)};
    return ReplyOutcome<Reply>{ReplyEnd::closed, std::nullopt};
  }

  mutable std::mutex mutex_;
  bool completed_ = false;
  std::optional<Reply> reply_;
  async::Event ready_;
};

template <class Reply>
class PendingCallTable {
 public:
  using Slot = std::shared_ptr<ReplySlot<Reply>>;

  enum class Match { taken, no_entry, other_delegation };
  struct Taken {
    Match match = Match::no_entry;
    Slot slot;  // set when taken
  };

  // A fresh slot under `call_id` for a call of `delegation_id`. A slot
  // already registered under the same id is closed, so its waiter does not
  // wait for a reply that goes elsewhere.
  Slot register_call(const util::Uuid& call_id, const util::Uuid& delegation_id) {
    auto slot = std::make_shared<ReplySlot<Reply>>();
    Entry replaced;
    {
      std::scoped_lock lock(mutex_);
      auto& entry = slots_[call_id];
      replaced = std::exchange(entry, Entry{delegation_id, slot});
    }
    if (replaced.slot) replaced.slot->close();
    return slot;
  }

  // Takes the slot of `call_id` out of the table when it belongs to
  // `delegation_id`; a slot of another delegation stays for its own reply.
  Taken take(const util::Uuid& call_id, const util::Uuid& delegation_id) {
    std::scoped_lock lock(mutex_);
    const auto found = slots_.find(call_id);
    if (found == slots_.end()) return {};
    if (found->second.delegation_id != delegation_id) return {Match::other_delegation, nullptr};
    Taken taken{Match::taken, std::move(found->second.slot)};
    slots_.erase(found);
    return taken;
  }

  // Drops the entry of `call_id` when it is still there.
  void remove(const util::Uuid& call_id) {
    std::scoped_lock lock(mutex_);
    slots_.erase(call_id);
  }

  // A delegation has ended: its calls still waiting are closed (their waiters
  // wake at once) and their entries go. Returns how many there were.
  std::size_t drop_delegation(const util::Uuid& delegation_id) {
    std::vector<Slot> dropped;
    {
      std::scoped_lock lock(mutex_);
      std::erase_if(slots_, [&](auto& entry) {
        if (entry.second.delegation_id != delegation_id) return false;
        dropped.push_back(std::move(entry.second.slot));
        return true;
      });
    }
    for (const auto& slot : dropped) slot->close();
    return dropped.size();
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
  struct Entry {
    util::Uuid delegation_id;
    Slot slot;
  };

  mutable std::mutex mutex_;
  std::map<util::Uuid, Entry> slots_;
};

}  // namespace zembric::donor
