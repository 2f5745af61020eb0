#pragma once
// What a failing call reports: its error's message and those of its causes.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace zembric::test {

// The messages of the error `action` fails with and of its causes, outermost
// first; {"no failure"} when it does not fail.
template <class Action>
std::vector<std::string> failure_chain(Action&& action) {
  try {
    std::forward<Action>(action)();
  } catch (const std::exception& error) {
    return util::error_chain(error);
  }
  return {"no failure"};
}

// The messages of an error and its causes, outermost first; empty for none.
inline std::vector<std::string> chain_of(const std::exception_ptr& error) {
  return error ? util::error_chain(error) : std::vector<std::string>{};
}

}  // namespace zembric::test
