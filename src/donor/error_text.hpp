#pragma once

#include <exception>
#include <string>

#include "util/error.hpp"

namespace zembric::donor {

// What a donor log line's `error` field holds: the error's own message,
// without its causes.
inline std::string outermost_message(const std::exception_ptr& error) {
  const auto chain = util::error_chain(error);
  return chain.empty() ? std::string("unknown error") : chain.front();
}

}  // namespace zembric::donor
