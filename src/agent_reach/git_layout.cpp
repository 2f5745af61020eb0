#include "agent_reach/git_layout.hpp"

#include <sys/stat.h>

#include <string>

#include "util/utf8.hpp"

namespace zembric::agent_reach {

namespace fs = std::filesystem;

std::optional<fs::path> named_folder(const fs::path& base, std::string_view text,
                                     std::string_view key) {
  auto line = text.substr(0, text.find('\n'));
  if (!key.empty()) {
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
  }
  line = util::trim_white_space(line);
  if (line.empty()) return std::nullopt;
  const fs::path named(line);
  auto folder = (named.is_absolute() ? named : base / named).lexically_normal();
  // "a/b/.." is "a/": the same folder as "a", and must be known as such.
  if (folder.has_relative_path() && folder.filename().empty()) folder = folder.parent_path();
  return folder;
}

bool git_shaped_at(int fd, const fs::path& folder) {
  const auto in_folder = [&](std::string_view name) { return folder / name; };
  struct stat info {};
  if (::fstatat(fd, in_folder(kHeadFile).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) return false;
  for (const auto name : {kObjectsFolder, kRefsFolder}) {
    if (::fstatat(fd, in_folder(name).c_str(), &info, 0) == 0 && S_ISDIR(info.st_mode)) {
      return true;
    }
  }
  return false;
}

}  // namespace zembric::agent_reach
