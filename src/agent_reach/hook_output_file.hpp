#pragma once
// The files a hook writes because its own command line sends its output
// there (a logging hook's `jq -r .tool_input.command >> commands.log`). The
// kernel grants writing a file, not a name: were the name the hook spells
// also another file's (a hard link the agent made of `.git/config` or of a
// git hook), the hook would append the agent's own words to what the
// person's next `git status` or `git commit` runs, and nothing is put back
// after a hook. So a hook writes such a file only while the name it spells
// is the file's one and only, judged when its run is prepared (while nothing
// else may change the edit folders) and again on the same file once the
// hook has ended.

#include <filesystem>
#include <string>
#include <vector>

#include "agent_reach/reach.hpp"
#include "util/owned_descriptor.hpp"

namespace zembric::agent_reach {

class HookOutputFiles {
 public:
  // Blocking. Of `files` (as context::hook_line_files spells them), those
  // the hook may write: never one of what stays out of reach, never one
  // reached through a link the agent could have made (in an edit folder),
  // never one that has another name. One not there yet is made empty, since the
  // kernel grants writing single files that exist.
  static HookOutputFiles open(const AgentReach& reach,
                              const std::vector<std::filesystem::path>& files);

  // The files the kernel lets the hook write.
  std::vector<std::filesystem::path> writable() const;

  // Blocking. What the person must hear, a line for each file: refused as
  // it leads to another file, or, once the hook has ended, granted and since
  // given another name (what the hook wrote may be in that file too).
  std::vector<std::string> notices() const;

 private:
  struct Granted {
    std::filesystem::path path;
    // Held until the hook has ended, to look at the file granted whatever
    // it is called by then.
    util::OwnedDescriptor file;
  };
  std::vector<Granted> granted_;
  std::vector<std::string> refused_;
  std::filesystem::path home_;
};

}  // namespace zembric::agent_reach
