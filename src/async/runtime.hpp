#pragma once
// The process's asynchronous runtime: one io_context, run on the thread that
// calls block_on, for every coroutine, and a separate pool for blocking work
// (Argon2id, keychain calls, terminal prompts, file walks), reached only
// through run_blocking.
//
// One I/O thread on purpose: Asio's awaitable operators (`a || b`) spawn each
// branch on the awaiting coroutine's executor, and their shared cancellation
// state is not safe when two branches finish on two threads at once (seen as
// use-after-free under load). The daemons wait on sockets and children, and
// everything that computes or blocks already leaves through the pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>

namespace zembric::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  Runtime();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs the task to completion on this thread and returns its result; an
  // exception of the task is rethrown here. Other tasks still running when it
  // ends are stopped.
  void block_on(std::function<Task<void>()> make_task);

 private:
  asio::io_context context_;
};

// The pool that run_blocking posts to. Created on first use, lives until exit.
asio::thread_pool& blocking_pool();

}  // namespace zembric::async
