#pragma once
// Runs one REST call (or any task) to completion on a fresh runtime.

#include <exception>
#include <optional>
#include <utility>

#include "async/runtime.hpp"

namespace zembric::test {

template <class MakeTask>
auto run_task(MakeTask make_task) {
  using T = typename decltype(make_task())::value_type;
  async::Runtime runtime;
  std::optional<T> result;
  runtime.block_on([&]() -> async::Task<void> { result.emplace(co_await make_task()); });
  return std::move(*result);
}

// The error the task fails with; null when it succeeds.
template <class MakeTask>
std::exception_ptr failure_of(MakeTask make_task) {
  try {
    run_task(std::move(make_task));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

}  // namespace zembric::test
