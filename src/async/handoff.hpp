#pragma once
// What run_blocking and run_on share: an operation handed to another
// executor whose caller may be cancelled. Exactly one of the other side and
// the caller's cancellation completes the caller's handler; the completion
// is posted, never run inline, so the caller never resumes inside the other
// side's handler (holding its strand) or inside the cancellation signal.
//
// The other side may finish after the caller's context has shut down (a
// daemon or a fixture stopping its runtime while blocking work still runs).
// The context's shutdown therefore drops every handoff still aimed at it, as
// it drops its own pending operations, and a completion that comes later is
// dropped: it never posts into a context that is gone.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include "async/runtime.hpp"

namespace zembric::async::detail {

struct PendingHandoff {
  virtual ~PendingHandoff() = default;
  // Called when the caller's context shuts down first: drops the handler
  // unrun (a coroutine parked on it is freed with the context).
  virtual void abandon() = 0;
};

// The handoffs pending in one execution context. Outlives the context: the
// other side reaches it after the context may be gone.
class HandoffRegistry {
 public:
  // False when the context has already shut down.
  bool add(std::shared_ptr<PendingHandoff> handoff);
  // Runs `deliver` (which posts into the context) unless the context has
  // shut down; the context cannot shut down meanwhile.
  template <class Deliver>
  void finish(const PendingHandoff* handoff, Deliver deliver) {
    std::shared_ptr<PendingHandoff> kept;  // released after the lock
    std::scoped_lock lock(mutex_);
    auto found = pending_.find(handoff);
    if (found == pending_.end()) return;  // shut down: abandoned already
    kept = std::move(found->second);
    pending_.erase(found);
    deliver();
  }
  void shut_down();

 private:
  std::mutex mutex_;
  bool shut_down_ = false;
  std::unordered_map<const PendingHandoff*, std::shared_ptr<PendingHandoff>> pending_;
};

class HandoffService final : public asio::execution_context::service {
 public:
  using key_type = HandoffService;
  static inline asio::execution_context::id id;

  explicit HandoffService(asio::execution_context& context) : service(context) {}
  const std::shared_ptr<HandoffRegistry>& registry() const { return registry_; }

 private:
  void shutdown() override { registry_->shut_down(); }

  std::shared_ptr<HandoffRegistry> registry_ = std::make_shared<HandoffRegistry>();
};

template <class Handler, class Result>
struct Handoff final : PendingHandoff {
  explicit Handoff(Handler h)
      : handler(std::move(h)),
        registry(asio::use_service<HandoffService>(
                     asio::query(asio::get_associated_executor(*handler), asio::execution::context))
                     .registry()) {}

  void complete(std::exception_ptr error, std::optional<Result> result) {
    if (done.exchange(true)) return;
    registry->finish(this, [&] {
      auto executor = asio::get_associated_executor(*handler);
      asio::post(executor, [h = std::move(*handler), error = std::move(error),
                            result = std::move(result)]() mutable {
        std::move(h)(std::move(error), std::move(result));
      });
      handler.reset();
    });
  }

  void abandon() override { handler.reset(); }

  std::optional<Handler> handler;
  std::shared_ptr<HandoffRegistry> registry;
  std::atomic<bool> done{false};
};

// Awaits `start(handoff)`, which must eventually call handoff->complete.
// A cancelled caller resumes at once with operation_aborted.
template <class Result, class Start>
Task<Result> await_handoff(Start start) {
  using Signature = void(std::exception_ptr, std::optional<Result>);
  auto token = asio::as_tuple(asio::use_awaitable);
  auto [error, result] = co_await asio::async_initiate<decltype(token), Signature>(
      [](auto handler, Start start) {
        using Operation = Handoff<decltype(handler), Result>;
        auto operation = std::make_shared<Operation>(std::move(handler));
        if (!operation->registry->add(operation)) return;  // the context is shutting down
        auto slot = asio::get_associated_cancellation_slot(*operation->handler);
        if (slot.is_connected()) {
          slot.assign([operation](asio::cancellation_type) {
            operation->complete(std::make_exception_ptr(
                                    boost::system::system_error(asio::error::operation_aborted)),
                                std::nullopt);
          });
        }
        start(std::move(operation));
      },
      token, std::move(start));
  if (error) std::rethrow_exception(error);
  co_return std::move(*result);
}

struct Unit {};

}  // namespace zembric::async::detail
