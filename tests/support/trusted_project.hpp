#pragma once
// A project the person trusted: its commands and servers as its files
// define them when it was trusted.

#include <filesystem>

#include "context/project_trust.hpp"

namespace zembric::test {

// Trusts the project in `folder` as its files define it now.
inline void trust_project_as_it_is(const std::filesystem::path& folder) {
  const auto check = context::check_project_commands(folder);
  context::save_project_trust(check.project_key, check.digest);
}

}  // namespace zembric::test
