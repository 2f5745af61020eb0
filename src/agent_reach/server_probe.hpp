#pragma once
// The probe that lists a bundle's MCP tools starts the servers the bundle
// names, and a project's server runs what the agent may have written beside
// it: so each server's probe is a run the agent causes like any other, and
// goes through the door. It waits for its turn of the edit folders (a
// server started while a relayed command holds a change about to be put
// back would read that change), is judged in that turn (whether the files
// still define it as its bundle was built, still trusted, and whether a
// project's file defines it, which makes it a project's server), is
// prepared as its kind's row says, and is let go only once it has ended.

#include <filesystem>
#include <memory>

#include "agent_reach/edit_folder_turns.hpp"
#include "context/project_bundle.hpp"

namespace zembric::agent_reach {

// How the probe runs the servers of a bundle built in `cwd`, each as the
// kind of run its definition makes it (a project's or the person's own),
// within the rules the person gave a chat there (local_rules), in its turn
// among `turns` (none: it takes none), waited for no longer than the
// probe's own limit. A server whose program those bounds keep out is not
// started, and the probe says why.
context::ServerProbesSource server_probes(std::shared_ptr<EditFolderTurns> turns);

}  // namespace zembric::agent_reach
