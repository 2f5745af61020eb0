#pragma once
// The process's asynchronous runtime: one io_context served by a pool of
// threads (one per logical processor) for every coroutine, and a separate
// pool for blocking work (Argon2id, keychain calls, terminal prompts, file
// walks), reached only through run_blocking.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstddef>
#include <functional>

namespace zembric::async {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

class Runtime {
 public:
  // Zero threads means one per logical processor.
  explicit Runtime(std::size_t threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& context() { return context_; }
  asio::any_io_executor executor() { return context_.get_executor(); }

  // Runs the task to completion on the pool and returns its result; an
  // exception of the task is rethrown here. Other tasks still running when it
  // ends are stopped.
  void block_on(std::function<Task<void>()> make_task);

 private:
  asio::io_context context_;
  std::size_t threads_;
};

// The pool that run_blocking posts to. Created on first use, lives until exit.
asio::thread_pool& blocking_pool();

}  // namespace zembric::async
