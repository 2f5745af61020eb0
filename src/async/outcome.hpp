#pragma once
// The "catch, then act" shape of coroutines: a catch handler cannot co_await,
// so the failure of an awaited operation is taken as a value and acted on
// after it (closing a socket, logging, stopping a task group), then rethrown
// or dropped.
//
//   auto outcome = co_await async::capture(read_request(socket));
//   if (!outcome) co_await answer_with_error(socket, outcome.error());

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <exception>
#include <optional>
#include <utility>

#include "async/runtime.hpp"

namespace zembric::async {

template <class T>
class Outcome {
 public:
  static Outcome success(T value) {
    Outcome outcome;
    outcome.value_.emplace(std::move(value));
    return outcome;
  }
  static Outcome failure(std::exception_ptr error) {
    Outcome outcome;
    outcome.error_ = std::move(error);
    return outcome;
  }

  explicit operator bool() const { return !error_; }
  const std::exception_ptr& error() const { return error_; }
  // The value; rethrows the failure when there is one.
  T& value() {
    rethrow_if_failed();
    return *value_;
  }
  T& operator*() { return value(); }
  T* operator->() { return &value(); }
  void rethrow_if_failed() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::optional<T> value_;
  std::exception_ptr error_;
};

template <>
class Outcome<void> {
 public:
  static Outcome success() { return {}; }
  static Outcome failure(std::exception_ptr error) {
    Outcome outcome;
    outcome.error_ = std::move(error);
    return outcome;
  }

  explicit operator bool() const { return !error_; }
  const std::exception_ptr& error() const { return error_; }
  void rethrow_if_failed() const {
    if (error_) std::rethrow_exception(error_);
  }

 private:
  std::exception_ptr error_;
};

template <class T>
Task<Outcome<T>> capture(Task<T> operation) {
  try {
    co_return Outcome<T>::success(co_await std::move(operation));
  } catch (...) {
    co_return Outcome<T>::failure(std::current_exception());
  }
}

template <>
inline Task<Outcome<void>> capture(Task<void> operation) {
  try {
    co_await std::move(operation);
  } catch (...) {
    co_return Outcome<void>::failure(std::current_exception());
  }
  co_return Outcome<void>::success();
}

// Whether `error` is the operation_aborted of a cancelled wait.
inline bool is_cancellation(const std::exception_ptr& error) {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace zembric::async
