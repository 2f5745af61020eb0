#pragma once
// A folder grant reaches the folder it named when the person gave it, and
// is reached with no link followed. Where a link now stands on its path
// (the agent renamed a granted folder away and put a link to home there),
// following it would grant wherever the link leads: such a grant is set
// aside for the run, and the person is told where it now leads and how to
// give it again. A folder removed and made again at the same path, with no
// link, is the same grant.
//
// A grant given through a link never reaches home itself, a hidden entry of
// home or the product's folder: the person named one path and would be
// granting another, which only its own path may grant.

#include <filesystem>
#include <string>
#include <vector>

#include "agent_reach/rules/allowlist_rules.hpp"
#include "agent_reach/rules/kept_out.hpp"

namespace zembric::agent_reach {

struct GrantsInUse {
  std::vector<AllowlistRule> used;
  // The folders of those used, as judged.
  std::vector<RuleFolder> folders;
  // The folder rules a link now stands on the path of.
  std::vector<AllowlistRule> set_aside;
};

// Blocking: looks at each folder rule's path now, none of its links
// followed, however long ago its folder was judged.
GrantsInUse grants_in_use(const JudgedRules& judged);

// Whether a link stands on the path of the folder `value` names now.
// Blocking.
bool link_on_path(const std::string& value);

// What `target`, reached through a link, is that no grant through a link
// reaches ("your home folder", ...), for a line; empty when it is none of
// them.
std::string link_target_kept_out(const std::filesystem::path& target, const ReachPlaces& places);

// One line for the person per folder of `set_aside`, saying where its path
// leads now and, unless it leads where no grant through a link reaches,
// how to give it again: an edit grant by "/allow add", a read grant alone
// by "/allow read". Blocking: follows each path's links.
std::vector<std::string> set_aside_notices(
    const std::vector<AllowlistRule>& set_aside,
    const ReachPlaces& places = ReachPlaces::of_this_machine());

}  // namespace zembric::agent_reach
