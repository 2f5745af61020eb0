#include "platform_mcp/call_group.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace zembric::platform_mcp {

namespace asio = boost::asio;

CallGroup::CallGroup(asio::any_io_executor executor)
    : executor_(executor), done_(std::make_shared<Done>(executor, kMaxCalls)) {}

async::Task<void> CallGroup::spawn(async::Task<void> call) {
  if (running_.size() >= kMaxCalls) co_await wait_one();
  const auto id = next_id_++;
  Running entry{asio::make_strand(executor_), std::make_shared<asio::cancellation_signal>()};
  // The channel has room for every call that can be running, so the send
  // from a finishing call never waits or fails.
  asio::co_spawn(
      entry.strand, std::move(call),
      asio::bind_cancellation_slot(entry.signal->slot(), [done = done_, id](std::exception_ptr) {
        done->try_send(boost::system::error_code{}, id);
      }));
  running_.emplace(id, std::move(entry));
}

async::Task<void> CallGroup::wait_one() {
  const auto id = co_await done_->async_receive(asio::use_awaitable);
  running_.erase(id);
}

async::Task<void> CallGroup::join() {
  while (!running_.empty()) co_await wait_one();
}

void CallGroup::cancel_all() {
  // A signal is emitted on the strand its call runs on.
  for (auto& [id, entry] : running_) {
    asio::post(entry.strand,
               [signal = entry.signal] { signal->emit(asio::cancellation_type::terminal); });
  }
}

}  // namespace zembric::platform_mcp
