#pragma once
// The files inside the edit folders that define commands this machine runs
// next (a repository's configuration and hooks, the hook managers' files,
// the project's MCP and agent settings) must not change under a relayed
// shell command. The kernel's confinement bounds folders, not single files,
// and `git commit` must write in `.git`; so these files are taken before the
// command and compared afterwards, and any changed, added or removed one is
// put back as it was.
//
// So must the files a project's trusted command names (its script): the
// agent would otherwise rewrite the person's own policy hook, or switch it
// off by changing what was trusted.
//
// A project folder is each edit folder and each folder directly in it. The
// walk is bounded: beyond the bound a file is not watched, and a file too
// large to keep is compared by its size, change time and inode only (and
// reported, not put back, when it changed).

#include <filesystem>
#include <string>
#include <vector>

namespace zembric::user {

class CommandFileSnapshot {
 public:
  // `named` are the files the projects' commands name; those inside an edit
  // folder are taken too.
  static CommandFileSnapshot take(const std::vector<std::filesystem::path>& edit_folders,
                                  const std::vector<std::filesystem::path>& named = {});

  struct Restored {
    std::vector<std::filesystem::path> put_back;
    std::vector<std::filesystem::path> not_put_back;  // changed, but could not be restored
    bool any() const { return !put_back.empty() || !not_put_back.empty(); }
  };
  // Compares with the files now and puts back each one that differs.
  Restored restore() const;

  struct Entry;
  struct Watched;

  CommandFileSnapshot();
  CommandFileSnapshot(CommandFileSnapshot&&) noexcept;
  CommandFileSnapshot& operator=(CommandFileSnapshot&&) noexcept;
  ~CommandFileSnapshot();

 private:
  std::vector<Watched> watched_;
};

}  // namespace zembric::user
