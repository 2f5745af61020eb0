#pragma once
// Errors carry a message and a chain of causes. Each layer wraps what failed
// beneath it with a short present-participle context ("loading daemon config")
// instead of concatenating strings, so the report can show every step.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace zembric::util {

class Error : public std::runtime_error {
 public:
  explicit Error(std::string message, std::exception_ptr cause = nullptr)
      : std::runtime_error(std::move(message)), cause_(std::move(cause)) {}

  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  std::exception_ptr cause_;
};

// The operating system's error text for an errno value, in the form
// "No such file or directory (os error 2)".
std::string os_error_message(int errnum);

// An error for a failed system call, from errno at the time of the call.
class OsError : public Error {
 public:
  explicit OsError(int errnum) : Error(os_error_message(errnum)), errnum_(errnum) {}
  int errnum() const noexcept { return errnum_; }

 private:
  int errnum_;
};

// Throws OsError for the current errno. Call it right after the failed call.
[[noreturn]] void throw_os_error();

// Must be called inside a catch block: throws Error(context) whose cause is the
// exception being handled.
[[noreturn]] void rethrow_with_context(std::string context);

// Runs f; any exception it throws becomes the cause of Error(context).
template <class F>
decltype(auto) with_context(std::string_view context, F&& f) {
  try {
    return std::forward<F>(f)();
  } catch (...) {
    rethrow_with_context(std::string(context));
  }
}

// The messages of an error and of each of its causes, outermost first.
std::vector<std::string> error_chain(const std::exception_ptr& error);
std::vector<std::string> error_chain(const std::exception& error);

// The outermost error message followed by its causes, joined by ": ", for log
// fields and one-line messages.
std::string error_chain_text(const std::exception_ptr& error);

// The error's own message, without its causes: for log fields and answers
// where a cause may quote what came over the wire.
std::string outermost_message(const std::exception_ptr& error);

// The report the process prints on a failed exit: "Error: " and the message,
// then a "Caused by:" section listing the causes.
std::string format_error_report(const std::exception_ptr& error);

// The first error of type E in the chain (the error itself included).
template <class E>
const E* find_in_chain(const std::exception_ptr& error) {
  std::exception_ptr current = error;
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const E& found) {
      // The exception object outlives this frame: exception_ptr keeps it.
      return &found;
    } catch (const Error& wrapped) {
      current = wrapped.cause();
    } catch (...) {
      return nullptr;
    }
  }
  return nullptr;
}

}  // namespace zembric::util
