#include "user/delegation_store.hpp"

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <variant>

#include "async/one_shot.hpp"

namespace zembric::user {

namespace asio = async::asio;

// One-shot: the first of result, failure or replacement wins. A waiter
// dropped unsent (replaced by a newer wait) ends its wait as closed.
struct DelegationStore::Waiter {
  using Outcome = std::variant<DelegationResult, std::exception_ptr>;
  explicit Waiter(async::OneShotSender<Outcome> to) : sender(std::move(to)) {}
  void send(Outcome outcome) { sender.send(std::move(outcome)); }
  async::OneShotSender<Outcome> sender;
};

void DelegationStore::hold(const util::Uuid& id) {
  std::scoped_lock lock(held_mutex_);
  held_.insert(id);
  const auto [first, last] = hold_waiters_.equal_range(id);
  for (auto waiter = first; waiter != last; ++waiter) waiter->second->set();
  hold_waiters_.erase(first, last);
}

async::Task<bool> DelegationStore::wait_until_held(util::Uuid id, std::chrono::milliseconds bound) {
  auto held = std::make_shared<async::Event>();
  {
    // Looked at and registered under one lock: a hold() in between cannot
    // be missed.
    std::scoped_lock lock(held_mutex_);
    if (held_.contains(id)) co_return true;
    hold_waiters_.emplace(id, held);
  }
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound);
  co_await (held->wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  std::scoped_lock lock(held_mutex_);
  const auto [first, last] = hold_waiters_.equal_range(id);
  for (auto waiter = first; waiter != last; ++waiter) {
    if (waiter->second == held) {
      hold_waiters_.erase(waiter);
      break;
    }
  }
  co_return held_.contains(id);
}

void DelegationStore::stash_submission(const util::Uuid& id, PendingSubmission submission) {
  std::scoped_lock lock(held_mutex_);
  submissions_.insert_or_assign(id, std::move(submission));
}

std::optional<PendingSubmission> DelegationStore::take_submission(const util::Uuid& id) {
  std::scoped_lock lock(held_mutex_);
  const auto found = submissions_.find(id);
  if (found == submissions_.end()) return std::nullopt;
  auto submission = std::move(found->second);
  submissions_.erase(found);
  return submission;
}

void DelegationStore::link_session(const util::Uuid& id, std::string session_id) {
  std::scoped_lock lock(held_mutex_);
  session_links_.insert_or_assign(id, std::move(session_id));
}

std::optional<std::string> DelegationStore::take_session_link(const util::Uuid& id) {
  std::scoped_lock lock(held_mutex_);
  const auto found = session_links_.find(id);
  if (found == session_links_.end()) return std::nullopt;
  auto session = std::move(found->second);
  session_links_.erase(found);
  return session;
}

bool DelegationStore::holds(const util::Uuid& id) const {
  std::scoped_lock lock(held_mutex_);
  return held_.contains(id);
}

bool DelegationStore::release(const util::Uuid& id) {
  std::scoped_lock lock(held_mutex_);
  return held_.erase(id) > 0;
}

void DelegationStore::set_pending_pair(const util::Uuid& id,
                                       std::shared_ptr<core::X25519KeyPair> pair) {
  std::shared_ptr<core::X25519KeyPair> replaced;
  {
    std::scoped_lock lock(held_mutex_);
    auto& slot = pending_pairs_[id];
    replaced = std::move(slot);
    slot = std::move(pair);
  }
  // FixedSecret wipes itself when the last holder lets go.
}

std::shared_ptr<core::X25519KeyPair> DelegationStore::take_pending_pair(const util::Uuid& id) {
  std::scoped_lock lock(held_mutex_);
  const auto found = pending_pairs_.find(id);
  if (found == pending_pairs_.end()) return nullptr;
  auto pair = std::move(found->second);
  pending_pairs_.erase(found);
  return pair;
}

void DelegationStore::discard_pending_pair(const util::Uuid& id,
                                           const std::shared_ptr<core::X25519KeyPair>& pair) {
  std::scoped_lock lock(held_mutex_);
  if (const auto found = pending_pairs_.find(id);
      found != pending_pairs_.end() && found->second == pair) {
    pending_pairs_.erase(found);
  }
}

void DelegationStore::set_session_key(const util::Uuid& id, Key key) {
  std::scoped_lock lock(keys_mutex_);
  keys_[id] = std::move(key);
}

DelegationStore::Key DelegationStore::session_key(const util::Uuid& id) const {
  std::scoped_lock lock(keys_mutex_);
  const auto found = keys_.find(id);
  return found == keys_.end() ? nullptr : found->second;
}

void DelegationStore::remove_session_key(const util::Uuid& id) {
  std::scoped_lock lock(keys_mutex_);
  keys_.erase(id);
}

void DelegationStore::append_output(const util::Uuid& id, std::string_view piece) {
  std::scoped_lock lock(output_mutex_);
  output_[id].append(piece);
}

void DelegationStore::mark_finished(const util::Uuid& id) {
  std::scoped_lock lock(output_mutex_);
  finished_.insert(id);
}

OutputSlice DelegationStore::peek_output(const util::Uuid& id, std::size_t offset) const {
  std::scoped_lock lock(output_mutex_);
  OutputSlice slice;
  slice.done = finished_.contains(id);
  const auto found = output_.find(id);
  if (found == output_.end()) return slice;
  const auto& text = found->second;
  slice.next_offset = text.size();
  if (offset < text.size()) slice.text = text.substr(offset);
  return slice;
}

void DelegationStore::deliver(const util::Uuid& id, const DelegationResult& result) {
  std::optional<util::Uuid> evicted;
  {
    std::scoped_lock lock(results_mutex_);
    if (!results_.contains(id) && results_.size() >= kKeptResults) {
      evicted = result_order_.front();
      result_order_.pop_front();
      results_.erase(*evicted);
    }
    std::erase(result_order_, id);
    result_order_.push_back(id);
    results_[id] = result;
    failures_.erase(id);
    std::erase(failure_order_, id);
  }
  if (evicted) {
    std::scoped_lock lock(output_mutex_);
    output_.erase(*evicted);
    finished_.erase(*evicted);
  }
  if (auto waiter = take_waiter(id)) waiter->send(result);
}

void DelegationStore::fail(const util::Uuid& id, std::exception_ptr failure) {
  {
    std::scoped_lock lock(results_mutex_);
    if (!failures_.contains(id) && failures_.size() >= kKeptResults) {
      failures_.erase(failure_order_.front());
      failure_order_.pop_front();
    }
    std::erase(failure_order_, id);
    failure_order_.push_back(id);
    failures_[id] = failure;
  }
  if (auto waiter = take_waiter(id)) waiter->send(std::move(failure));
}

std::optional<DelegationResult> DelegationStore::result(const util::Uuid& id) const {
  std::scoped_lock lock(results_mutex_);
  const auto found = results_.find(id);
  if (found == results_.end()) return std::nullopt;
  return found->second;
}

std::optional<DelegationResult> DelegationStore::outcome(const util::Uuid& id) const {
  std::exception_ptr failure;
  {
    std::scoped_lock lock(results_mutex_);
    if (const auto found = results_.find(id); found != results_.end()) return found->second;
    if (const auto found = failures_.find(id); found != failures_.end()) failure = found->second;
  }
  if (failure) std::rethrow_exception(failure);
  return std::nullopt;
}

std::size_t DelegationStore::result_count() const {
  std::scoped_lock lock(results_mutex_);
  return results_.size();
}

std::shared_ptr<DelegationStore::Waiter> DelegationStore::take_waiter(const util::Uuid& id) {
  std::scoped_lock lock(waiters_mutex_);
  const auto found = waiters_.find(id);
  if (found == waiters_.end()) return nullptr;
  auto waiter = std::move(found->second);
  waiters_.erase(found);
  return waiter;
}

async::Task<AwaitEnd> DelegationStore::await_end(util::Uuid id, std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  using Kind = AwaitEnd::Kind;
  // A kept result or failure answers at once.
  const auto kept = [&]() -> std::optional<AwaitEnd> {
    try {
      if (auto result = outcome(id)) return AwaitEnd{Kind::ready, std::move(result), nullptr};
    } catch (...) {
      return AwaitEnd{Kind::failed, std::nullopt, std::current_exception()};
    }
    return std::nullopt;
  };
  if (auto end = kept()) co_return std::move(*end);
  auto [sender, receiver] = async::make_one_shot<Waiter::Outcome>();
  // Only the table holds the waiter, so that whoever takes it out decides
  // how this wait ends; `mine` tells it apart from a newer one.
  auto waiter = std::make_shared<Waiter>(std::move(sender));
  const std::weak_ptr<Waiter> mine = waiter;
  {
    std::scoped_lock lock(waiters_mutex_);
    std::swap(waiters_[id], waiter);
  }
  waiter.reset();  // an older wait ends as closed
  const auto forget_waiter = [&] {
    std::shared_ptr<Waiter> taken;
    std::scoped_lock lock(waiters_mutex_);
    if (const auto found = waiters_.find(id); found != waiters_.end() &&
                                              !found->second.owner_before(mine) &&
                                              !mine.owner_before(found->second)) {
      taken = std::move(found->second);
      waiters_.erase(found);
    }
  };
  // A delivery between the first look and the registration found no waiter.
  if (auto end = kept()) {
    forget_waiter();
    co_return std::move(*end);
  }
  asio::steady_timer timer(co_await asio::this_coro::executor, timeout);
  auto first =
      co_await (receiver.receive() || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (first.index() == 1) {
    forget_waiter();
    // A delivery that came with the time-out is kept: it still answers.
    if (auto end = kept()) co_return std::move(*end);
    co_return AwaitEnd{Kind::timed_out, std::nullopt, nullptr};
  }
  const auto& delivered = std::get<0>(first);
  if (!delivered) co_return AwaitEnd{Kind::closed, std::nullopt, nullptr};
  if (const auto* failure = std::get_if<std::exception_ptr>(&*delivered)) {
    co_return AwaitEnd{Kind::failed, std::nullopt, *failure};
  }
  co_return AwaitEnd{Kind::ready, std::get<DelegationResult>(*delivered), nullptr};
}

async::Task<std::optional<DelegationResult>> DelegationStore::await_result(
    util::Uuid id, std::chrono::milliseconds timeout) {
  auto end = co_await await_end(id, timeout);
  if (end.kind == AwaitEnd::Kind::failed) std::rethrow_exception(end.failure);
  co_return std::move(end.result);
}

void DelegationStore::drop_result(const util::Uuid& id) {
  std::scoped_lock lock(results_mutex_);
  results_.erase(id);
  std::erase(result_order_, id);
  failures_.erase(id);
  std::erase(failure_order_, id);
}

void DelegationStore::drop_output(const util::Uuid& id) {
  std::scoped_lock lock(output_mutex_);
  output_.erase(id);
  finished_.erase(id);
}

bool DelegationStore::awaited(const util::Uuid& id) const {
  std::scoped_lock lock(waiters_mutex_);
  return waiters_.contains(id);
}

void DelegationStore::clear_turn(const util::Uuid& id) {
  drop_result(id);
  drop_output(id);
  take_waiter(id).reset();  // the wait ends as closed
}

void DelegationStore::forget(const util::Uuid& id) {
  remove_session_key(id);
  drop_result(id);
  drop_output(id);
}

}  // namespace zembric::user
