#pragma once
// Whether a path lies inside one of the folders a confinement grants.

#include <algorithm>
#include <filesystem>
#include <vector>

namespace zembric::agent_reach::test_grants {

inline bool reaches(const std::vector<std::filesystem::path>& granted,
                    const std::filesystem::path& path) {
  return std::any_of(granted.begin(), granted.end(), [&](const std::filesystem::path& folder) {
    const auto below = path.lexically_relative(folder);
    return !below.empty() && *below.begin() != "..";
  });
}

}  // namespace zembric::agent_reach::test_grants
