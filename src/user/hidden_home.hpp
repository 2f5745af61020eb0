#pragma once
// Home's hidden entries: the files and folders directly in the home folder
// whose names begin with "." hold the user's settings, keys and sign-ins, and
// much of what the user's shells, editors, language tools and desktop run on
// their own (start files, `.pth` files, `.npmrc`, `environment.d`). No list
// of them can be complete, so the donor's agent reads and writes nothing in
// any of them, whatever folder a rule grants, unless a rule names that entry,
// or a folder inside it, itself. A grant of the home folder or of a folder
// above it is a grant of home's visible entries. The product folder stays
// out of reach even when a rule names it.

#include <filesystem>
#include <string_view>
#include <vector>

#include "user/allowlist_rules.hpp"

namespace zembric::user {

// Whether `path` lies in (or is) a hidden entry of the home folder that no
// rule of `rule_type` names, or in the product folder. `path` is judged both
// as written (absolute, normalised: a name spelled through a hidden entry
// counts even when links lead elsewhere) and with its links resolved (a
// visible name linked into a hidden entry counts). A rule names a hidden
// entry when its own folder, as written and as resolved, lies in one, and it
// holds the path; a rule reaching a hidden entry only through a link of a
// visible name does not. Without a home folder only the product folder is
// out of reach.
bool in_unnamed_hidden_home_entry(const std::filesystem::path& path,
                                  const std::vector<AllowlistRule>& rules,
                                  std::string_view rule_type);

}  // namespace zembric::user
