#pragma once
// Per-delegation data the relay side produces and local clients read: session
// keys, streamed output, the done mark, final results and the clients waiting
// for them. Every table has its own lock, held only for one lookup, insert or
// removal.
//
// Results are kept for the 32 most recent deliveries; the oldest goes first,
// and its streamed output and done mark go with it so that nothing of an
// evicted delegation lingers. A waiter is always woken: by the result, or by
// the failure that means no result will come (an answer that does not open,
// a delegation that expired, was cancelled or failed).

#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "async/event.hpp"
#include "async/runtime.hpp"
#include "core/session_crypto.hpp"
#include "user/pending_submission.hpp"
#include "util/error.hpp"
#include "util/uuid.hpp"

namespace zembric::user {

inline constexpr std::size_t kKeptResults = 32;

struct DelegationResult {
  std::string result;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t completion_tokens = 0;
  std::uint64_t duration_ms = 0;
  std::int32_t exit_code = 0;
  friend bool operator==(const DelegationResult&, const DelegationResult&) = default;
};

// The end of a delegation that will bring no result, as the service reported
// it: `code` is its word for the end ("EXPIRED", "CANCELLED") or the failure
// code of a delegation it reported failed ("DONOR_DISCONNECTED").
class DelegationFailure : public util::Error {
 public:
  DelegationFailure(std::string code, std::string message)
      : util::Error(std::move(message)), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

// How a wait for a delegation's result ended.
struct AwaitEnd {
  enum class Kind {
    ready,      // `result` holds it
    timed_out,  // nothing within the time
    closed,     // a newer wait or a new chat turn took the waiter's place
    failed,     // no result will come; `failure` says why
  };
  Kind kind = Kind::timed_out;
  std::optional<DelegationResult> result;
  std::exception_ptr failure;
};

struct OutputSlice {
  std::string text;  // from the offset asked for to the end
  std::size_t next_offset = 0;
  bool done = false;
};

class DelegationStore {
 public:
  using Key = std::shared_ptr<const core::SessionKeyBytes>;

  // The delegations this daemon submitted and still waits on: only these get
  // a handshake. The submission side holds them.
  void hold(const util::Uuid& id);
  bool holds(const util::Uuid& id) const;
  // True once the delegation is held, waiting at most `bound` for it: the
  // service may report a match before the submission's answer has been
  // read and the delegation held.
  async::Task<bool> wait_until_held(util::Uuid id, std::chrono::milliseconds bound);

  // The submission waiting for the session key; a later stash replaces it.
  void stash_submission(const util::Uuid& id, PendingSubmission submission);
  std::optional<PendingSubmission> take_submission(const util::Uuid& id);

  // The client session a delegation was sent for (its turn-delta base).
  void link_session(const util::Uuid& id, std::string session_id);
  std::optional<std::string> take_session_link(const util::Uuid& id);
  // The delegation is over for this daemon (a result, an end the service
  // reported, a settled chat session): true only for the first of these for
  // a held delegation, so that each gives its count back once.
  bool release(const util::Uuid& id);

  // The ephemeral pair of a handshake in progress; a replaced pair is wiped
  // as it goes.
  void set_pending_pair(const util::Uuid& id, std::shared_ptr<core::X25519KeyPair> pair);
  std::shared_ptr<core::X25519KeyPair> take_pending_pair(const util::Uuid& id);
  // Drops the delegation's pending pair only while it is still `pair` (a
  // newer handshake's pair stays).
  void discard_pending_pair(const util::Uuid& id, const std::shared_ptr<core::X25519KeyPair>& pair);

  void set_session_key(const util::Uuid& id, Key key);
  Key session_key(const util::Uuid& id) const;
  void remove_session_key(const util::Uuid& id);

  // Creates the entry when missing, also for an empty piece.
  void append_output(const util::Uuid& id, std::string_view piece);
  void mark_finished(const util::Uuid& id);
  OutputSlice peek_output(const util::Uuid& id, std::size_t offset) const;

  // Keeps the record (evicting the oldest beyond 32), then wakes the waiter.
  void deliver(const util::Uuid& id, const DelegationResult& result);
  // Wakes the waiter with `failure`, and keeps it (for the 32 most recent
  // failures) for a client that starts waiting later, until a result comes.
  void fail(const util::Uuid& id, std::exception_ptr failure);
  std::optional<DelegationResult> result(const util::Uuid& id) const;
  std::size_t result_count() const;

  // The result, at once when kept, else when delivered within `timeout`;
  // nothing on time-out. Throws the failure passed to fail(). A newer wait
  // for the same delegation ends an older one with nothing.
  async::Task<std::optional<DelegationResult>> await_result(util::Uuid id,
                                                            std::chrono::milliseconds timeout);
  // The same wait, telling how it ended instead of throwing.
  async::Task<AwaitEnd> await_end(util::Uuid id, std::chrono::milliseconds timeout);

  // A client waits for the delegation's result.
  bool awaited(const util::Uuid& id) const;

  // A new chat turn starts on the delegation: the previous turn's result,
  // failure, output and done mark go, and a client still waiting for that
  // turn is let go (its wait ends as closed).
  void clear_turn(const util::Uuid& id);
  // The delegation is over for this daemon: its session key, result,
  // failure, output and done mark go. A waiting client is left alone.
  void forget(const util::Uuid& id);

 private:
  struct Waiter;
  std::shared_ptr<Waiter> take_waiter(const util::Uuid& id);
  void drop_result(const util::Uuid& id);
  void drop_output(const util::Uuid& id);
  // Throws a kept failure; the kept result, if any.
  std::optional<DelegationResult> outcome(const util::Uuid& id) const;

  mutable std::mutex held_mutex_;
  std::set<util::Uuid> held_;
  std::multimap<util::Uuid, std::shared_ptr<async::Event>> hold_waiters_;
  std::map<util::Uuid, PendingSubmission> submissions_;
  std::map<util::Uuid, std::string> session_links_;
  std::map<util::Uuid, std::shared_ptr<core::X25519KeyPair>> pending_pairs_;
  mutable std::mutex keys_mutex_;
  std::map<util::Uuid, Key> keys_;
  mutable std::mutex output_mutex_;
  std::map<util::Uuid, std::string> output_;
  std::set<util::Uuid> finished_;
  mutable std::mutex results_mutex_;
  std::map<util::Uuid, DelegationResult> results_;
  std::deque<util::Uuid> result_order_;  // oldest first
  std::map<util::Uuid, std::exception_ptr> failures_;
  std::deque<util::Uuid> failure_order_;
  mutable std::mutex waiters_mutex_;
  std::map<util::Uuid, std::shared_ptr<Waiter>> waiters_;
};

}  // namespace zembric::user
