#pragma once
// Error context for awaited operations: the coroutine form of
// util::with_context.

#include <string>
#include <utility>

#include "async/runtime.hpp"
#include "util/error.hpp"

namespace zembric::async {

template <class T>
Task<T> with_context(std::string context, Task<T> operation) {
  try {
    co_return co_await std::move(operation);
  } catch (...) {
    util::rethrow_with_context(std::move(context));
  }
}

template <>
inline Task<void> with_context(std::string context, Task<void> operation) {
  try {
    co_await std::move(operation);
  } catch (...) {
    util::rethrow_with_context(std::move(context));
  }
}

}  // namespace zembric::async
