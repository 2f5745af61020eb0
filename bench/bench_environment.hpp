#pragma once
// A benchmark's count or length set in its environment, for a shorter or a
// longer run than its own.

#include <cstdlib>

namespace zembric::bench {

// The positive whole number in the environment variable `name`, else
// `otherwise`.
inline int count_from_environment(const char* name, int otherwise) {
  const char* given = std::getenv(name);
  const int n = given ? std::atoi(given) : otherwise;
  return n > 0 ? n : otherwise;
}

}  // namespace zembric::bench
