#pragma once
// The kernel confinement a relayed shell command runs under, made from the
// delegation's rules: it reads the system folders programs need, the read
// rules' and the edit rules' folders and its private temporary folder, and
// writes only beneath the edit rules' folders and that temporary folder.
//
// The product folder and the entries directly in home whose names begin
// with "." (and all below them) stay out of reach whatever the rules. A
// grant of a folder that holds one of them is given entry by entry instead:
// from the granted folder down to home the entries beside the way, at home
// each visible entry. A hidden entry is reached only through a rule that
// names it or a folder inside it (never the product folder). Links among
// the entries so given are not followed.

#include <filesystem>
#include <string>
#include <vector>

#include "platform/confinement.hpp"
#include "user/allowlist_rules.hpp"

namespace zembric::user {

struct ShellPlaces {
  std::filesystem::path home;            // empty: none to keep hidden
  std::filesystem::path product_folder;  // empty: none
  std::filesystem::path temp_folder;     // the command's own; empty: none
};

// This machine's home and product folder, with `temp_folder`.
ShellPlaces shell_places(std::filesystem::path temp_folder);

platform::Confinement shell_confinement(const std::vector<AllowlistRule>& rules,
                                        const ShellPlaces& places);

// git stops at a global configuration file it may not read, and home's
// ~/.gitconfig is out of reach: a confined command's git is given this file
// instead (GIT_CONFIG_GLOBAL), holding only the user's name and address from
// the user's global configuration, so that a commit still says who made it.
std::string git_identity_config(const std::filesystem::path& home);

}  // namespace zembric::user
