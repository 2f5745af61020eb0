#include "user/task_group.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

namespace zembric::user {

namespace asio = async::asio;

struct TaskGroup::Shared {
  struct Member {
    asio::strand<asio::any_io_executor> strand;
    std::shared_ptr<asio::cancellation_signal> signal;
  };

  explicit Shared(asio::any_io_executor executor) : all_ended(executor, 1) {}

  void ended(std::size_t id) {
    std::scoped_lock lock(mutex);
    members.erase(id);
    if (members.empty()) all_ended.try_send(boost::system::error_code{});
  }

  // Each signal is emitted on the strand of the task it belongs to.
  void cancel_all() {
    std::scoped_lock lock(mutex);
    for (auto& [id, member] : members) {
      asio::dispatch(member.strand,
                     [signal = member.signal] { signal->emit(asio::cancellation_type::terminal); });
    }
  }

  mutable std::mutex mutex;
  std::size_t next_id = 0;
  std::map<std::size_t, Member> members;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> all_ended;
};

TaskGroup::TaskGroup(asio::any_io_executor executor)
    : executor_(executor), shared_(std::make_shared<Shared>(executor)) {}

TaskGroup::~TaskGroup() {
  shared_->cancel_all();
}

void TaskGroup::spawn(async::Task<void> task) {
  auto strand = asio::make_strand(executor_);
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::size_t id;
  {
    std::scoped_lock lock(shared_->mutex);
    id = shared_->next_id++;
    shared_->members.emplace(id, Shared::Member{strand, signal});
  }
  asio::co_spawn(strand, std::move(task),
                 asio::bind_cancellation_slot(
                     signal->slot(),
                     [shared = shared_, id, signal](std::exception_ptr) { shared->ended(id); }));
}

std::size_t TaskGroup::running() const {
  std::scoped_lock lock(shared_->mutex);
  return shared_->members.size();
}

async::Task<void> TaskGroup::cancel_and_join() {
  {
    std::scoped_lock lock(shared_->mutex);
    if (shared_->members.empty()) co_return;
  }
  shared_->cancel_all();
  co_await join();
}

async::Task<void> TaskGroup::join() {
  while (running() > 0) {
    co_await shared_->all_ended.async_receive(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace zembric::user
