/*
 * Keeps one optional sender under a mutex and lets a frame wait for a usable one. Setting it
 * stores first and notifies afterwards, so a woken waiter that looks again finds the new value;
 * clearing it wakes nobody.
 */
#include "relay/current_sender.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>
#include <utility>

#include "util/error.hpp"

namespace zembric::relay {

void CurrentRelaySender::set(RelaySender sender) {
  std::optional<RelaySender> previous;  // let go of after the lock
  {
    std::scoped_lock lock(mutex_);
    previous = std::exchange(sender_, std::move(sender));
  }
  published_.notify_all();
}

void CurrentRelaySender::clear() {
  // Declared before the lock, so it is destroyed after the unlock: dropping the last copy of a
  // sender runs its handle's destructor.
  std::optional<RelaySender> previous;
  std::scoped_lock lock(mutex_);
  previous = std::exchange(sender_, std::nullopt);
}

std::optional<RelaySender> CurrentRelaySender::get() const {
  std::scoped_lock lock(mutex_);
  return sender_;
}

async::Task<void> CurrentRelaySender::send_when_connected(Frame frame, const async::Clock& clock,
                                                          async::Clock::time_point deadline) {
  using namespace boost::asio::experimental::awaitable_operators;
  std::optional<RelaySender> tried;
  for (;;) {
    // Subscribed before looking, so a connection published in between is
    // not missed.
    auto next = published_.subscribe();
    auto sender = get();
    // A sender that has already failed is passed over; otherwise the loop would retry it without
    // ever waiting.
    if (sender && sender != tried) {
      try {
        co_await send_frame_to_relay(*sender, frame);
        co_return;
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) throw;
      } catch (const util::Error&) {
        // That connection has ended: the next one takes the frame.
      }
      tried = std::move(sender);
      continue;
    }
    // Checked after an untried sender had its chance, so a deadline already past still allows an
    // attempt.
    if (clock.now() >= deadline) throw util::Error("relay send channel closed");
    co_await (next.wait() || clock.sleep_until(deadline));
  }
}

}  // namespace zembric::relay
