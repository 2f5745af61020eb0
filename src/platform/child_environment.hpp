#pragma once
// The environment a child starts with. Every child's environment is built
// here from this process's own, so that what a child inherits, and what it
// is told instead, is read in one place.

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zembric::platform {

struct ChildEnvironment {
  // Start from this process's environment, or from nothing.
  bool inherit = true;
  // Set (a value) or remove (nothing) on top of the starting point.
  std::map<std::string, std::optional<std::string>> changes;

  // The child's entries, "NAME=value": the inherited ones in this process's
  // order, those set by `changes` after them in name order.
  std::vector<std::string> entries() const;
};

}  // namespace zembric::platform
