#include "async/runtime.hpp"

#include <openssl/crypto.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <exception>
#include <thread>

namespace zembric::async {

Runtime::Runtime() = default;

Runtime::~Runtime() {
  context_.stop();
}

void Runtime::block_on(std::function<Task<void>()> make_task) {
  std::exception_ptr failure;
  asio::co_spawn(context_, make_task(), [&](std::exception_ptr e) {
    failure = e;
    context_.stop();
  });
  context_.run();
  context_.restart();
  if (failure) std::rethrow_exception(failure);
}

asio::thread_pool& blocking_pool() {
  // OpenSSL keeps state for each thread that uses it (its error queue, for
  // one) and frees it when the thread ends, but only until its own clean-up
  // has run. Its set-up registers that clean-up for exit, and exit runs the
  // later registrations first: set up before the pool, the library outlives
  // the pool's threads, which end with the pool.
  [[maybe_unused]] static const bool crypto_ready =
      OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr) == 1;
  static asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace zembric::async
