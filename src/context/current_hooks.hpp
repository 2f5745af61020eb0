#pragma once
// The hooks this machine defines for a project right now, read afresh from
// the user's files. A donor keeps the hook catalog it was sent, and the hook
// registry keeps every command it ever saw; neither knows that the user has
// since removed a hook, so only what is found here again may run.

#include <filesystem>
#include <set>
#include <string>

namespace zembric::context {

// The ids of the hooks a bundle build of the project at `cwd` would find:
// the user's, and the project's own while their list is trusted. Never
// fails: an unreadable file finds nothing.
std::set<std::string> current_hook_ids(const std::filesystem::path& cwd);

}  // namespace zembric::context
