/*
 * Runs one child process to its end by driving a coroutine on a private event loop, blocking the
 * caller meanwhile.
 */
#include "support/run_child_spec.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>

namespace zembric::test {

namespace asio = boost::asio;

platform::ChildRun run_child_spec(const platform::ChildSpec& spec) {
  asio::io_context context;
  auto future = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<platform::ChildRun> {
        auto child = platform::ChildProcess::spawn(co_await asio::this_coro::executor, spec);
        co_return co_await platform::run_child(child, {}, {}, {}, std::nullopt);
      },
      asio::use_future);
  context.run();
  // run() returns once no work is left; get() then rethrows anything the coroutine threw.
  return future.get();
}

}  // namespace zembric::test
