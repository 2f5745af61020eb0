#pragma once
// The owner of the tool calls that run beside the server loop: at most
// kMaxCalls at once (a further spawn waits for one to end), each on a strand
// of its own with a cancellation signal. Only the loop that owns the group
// calls spawn, join and cancel_all.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/strand.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>

#include "async/runtime.hpp"

namespace zembric::platform_mcp {

class CallGroup {
 public:
  static constexpr std::size_t kMaxCalls = 64;

  explicit CallGroup(boost::asio::any_io_executor executor);

  async::Task<void> spawn(async::Task<void> call);
  // Waits until every spawned call has ended.
  async::Task<void> join();
  // Asks every running call to stop; join() still waits for them.
  void cancel_all();

 private:
  using Done =
      boost::asio::experimental::concurrent_channel<void(boost::system::error_code, std::uint64_t)>;
  struct Running {
    boost::asio::strand<boost::asio::any_io_executor> strand;
    std::shared_ptr<boost::asio::cancellation_signal> signal;
  };

  async::Task<void> wait_one();

  boost::asio::any_io_executor executor_;
  std::shared_ptr<Done> done_;
  std::map<std::uint64_t, Running> running_;
  std::uint64_t next_id_ = 0;
};

}  // namespace zembric::platform_mcp
