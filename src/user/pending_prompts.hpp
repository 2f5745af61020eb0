#pragma once
// The two questions only the local user can answer while a delegation runs:
// a permission prompt for one of the user's MCP servers, and a context-bundle
// confirmation. A producer appends an entry, notifies, and waits a bounded
// time on the entry's one-shot reply; local clients long-poll for the oldest
// entry and answer it by id. A client that shows a question to its person
// takes it first: from then on no other client is offered it, and the
// client learns from the entry's fate how it ended. Each queue has its own
// lock, held only to copy, append or remove, never across a wait.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "async/clock.hpp"
#include "async/notifier.hpp"
#include "async/one_shot.hpp"
#include "async/runtime.hpp"
#include "ipc/results.hpp"
#include "protocol/sealed_contents.hpp"
#include "user/question_fate.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

struct PendingPermissionEntry {
  std::string server_name;
  std::string tool_name;
  std::optional<std::string> rationale;
  util::Uuid call_id;
  util::Uuid delegation_id;
  async::OneShotSender<protocol::PermissionGrantEnvelope> grant_sender;
  // When the requester stops waiting, on its clock.
  std::optional<async::Clock::time_point> answer_by = std::nullopt;
  std::shared_ptr<QuestionFate> fate = std::make_shared<QuestionFate>();
  bool taken = false;
  // False for a question the person's own hook asks: a "deny forever" then
  // names no server to deny in the MCP policy.
  bool names_a_server = true;
  // What the call is about, and what an allow for the session covers.
  std::optional<std::string> about = std::nullopt;
  std::optional<std::string> session_covers = std::nullopt;

  const util::Uuid& id() const { return call_id; }
  ipc::PendingPermissionPrompt visible() const {
    return {.call_id = call_id,
            .delegation_id = delegation_id,
            .server_name = server_name,
            .tool_name = tool_name,
            .rationale = rationale,
            .about = about,
            .session_covers = session_covers};
  }
};

enum class ContextDecision { approve, approve_once, reject };

struct PendingContextConfirmEntry {
  std::string project_key;
  std::string shape_hash;
  // "auto_approve", "prompt" or "strict".
  std::string stance;
  nlohmann::json counts;
  util::Uuid confirm_id;
  util::Uuid delegation_id;
  bool drift_from_previous = false;
  async::OneShotSender<ContextDecision> decision_sender;
  std::shared_ptr<QuestionFate> fate = std::make_shared<QuestionFate>();
  bool taken = false;

  const util::Uuid& id() const { return confirm_id; }
  ipc::PendingContextConfirm visible() const {
    return {confirm_id, delegation_id,       project_key, shape_hash,
            stance,     drift_from_previous, counts};
  }
};

// Oldest first. Entries are found by their id (call_id / confirm_id).
template <class Entry>
class PendingQueue {
 public:
  using Visible = decltype(std::declval<const Entry&>().visible());

  void append(Entry entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(std::move(entry));
  }

  // A copy of the visible fields of the oldest entry no client took (and
  // that `wanted` accepts); the entry stays queued. `wanted` runs without
  // the queue's lock.
  template <class Wanted>
  std::optional<Visible> peek_oldest(const Wanted& wanted) const {
    for (auto& visible : untaken()) {
      if (wanted(visible)) return std::move(visible);
    }
    return std::nullopt;
  }
  std::optional<Visible> peek_oldest() const {
    return peek_oldest([](const Visible&) { return true; });
  }

  // Calls f on the entry with this id, under the lock; false when none is
  // queued.
  template <class F>
  bool visit(const util::Uuid& id, F&& f) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
      if (entry.id() == id) {
        f(entry);
        return true;
      }
    }
    return false;
  }

  // Marks the entry taken by a client and returns its fate; nothing when it
  // is no longer queued or another client took it.
  std::shared_ptr<QuestionFate> take_for_asking(const util::Uuid& id) {
    std::lock_guard lock(mutex_);
    for (auto& entry : entries_) {
      if (entry.id() == id && !entry.taken) {
        entry.taken = true;
        return entry.fate;
      }
    }
    return nullptr;
  }

  // Removes the entry unless a client took it; true when it removed it.
  bool remove_untaken(const util::Uuid& id) {
    std::lock_guard lock(mutex_);
    return std::erase_if(entries_, [&](const Entry& e) { return e.id() == id && !e.taken; }) > 0;
  }

  // Removes and returns the oldest entry with this id.
  std::optional<Entry> take(const util::Uuid& id) {
    std::lock_guard lock(mutex_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->id() == id) {
        Entry entry = std::move(*it);
        entries_.erase(it);
        return entry;
      }
    }
    return std::nullopt;
  }

  // Removes every entry with this id (a producer giving up); returns how many.
  std::size_t remove_all(const util::Uuid& id) {
    std::lock_guard lock(mutex_);
    return std::erase_if(entries_, [&](const Entry& e) { return e.id() == id; });
  }

  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  std::vector<Visible> untaken() const {
    std::lock_guard lock(mutex_);
    std::vector<Visible> copies;
    for (const auto& entry : entries_) {
      if (!entry.taken) copies.push_back(entry.visible());
    }
    return copies;
  }

  mutable std::mutex mutex_;
  std::list<Entry> entries_;
};

// Whether a local client can see a queue's questions: a long poll waits on
// it now, or one was seen lately (a client between two polls, or one that
// looked without waiting). A producer whose question nobody can see has no
// answer to wait for.
class QueueWatch {
 public:
  using time_point = async::Clock::time_point;

  // One long poll, counted as waiting for as long as it lives; its start and
  // its end count as seen.
  class Visit {
   public:
    Visit(QueueWatch& watch, const async::Clock& clock) : watch_(watch), clock_(clock) {
      watch_.arrive(clock_.now());
    }
    ~Visit() { watch_.leave(clock_.now()); }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

   private:
    QueueWatch& watch_;
    const async::Clock& clock_;
  };

  // True while a poll waits, or when one was seen within `recent` before `now`.
  bool watched(time_point now, async::Clock::duration recent) const {
    std::lock_guard lock(mutex_);
    return waiting_ > 0 || (last_seen_ && now - *last_seen_ <= recent);
  }

 private:
  void arrive(time_point now) {
    std::lock_guard lock(mutex_);
    ++waiting_;
    last_seen_ = now;
  }
  void leave(time_point now) {
    std::lock_guard lock(mutex_);
    --waiting_;
    last_seen_ = now;
  }

  mutable std::mutex mutex_;
  std::size_t waiting_ = 0;
  std::optional<time_point> last_seen_;
};

// The long poll: the oldest entry's copy, waiting up to `wait` for one to be
// queued (nothing when the time passes). Subscribes before it looks, so an
// entry appended between the look and the wait is never missed; while it
// waits it costs nothing (a notification and a timer, no polling).
template <class Entry>
async::Task<std::optional<typename PendingQueue<Entry>::Visible>> wait_for_oldest(
    const PendingQueue<Entry>& queue, async::Notifier& notify, std::chrono::milliseconds wait,
    const async::Clock& clock,
    std::function<bool(const typename PendingQueue<Entry>::Visible&)> wanted = {}) {
  using namespace async::asio::experimental::awaitable_operators;
  const auto deadline = clock.now() + wait;
  for (;;) {
    auto subscription = notify.subscribe();
    auto oldest = wanted ? queue.peek_oldest(wanted) : queue.peek_oldest();
    if (oldest) co_return oldest;
    if (clock.now() >= deadline) co_return std::nullopt;
    auto woke = co_await (subscription.wait() || clock.sleep_until(deadline));
    if (woke.index() == 1) co_return std::nullopt;
  }
}
}  // namespace zembric::user
