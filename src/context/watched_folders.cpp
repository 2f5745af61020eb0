#include "context/watched_folders.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "context/bundle_files.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

namespace {

// One entry as a line: where it is, what it is and when its inode last
// changed. A link is also its target's text, since following it loads
// whatever that names.
std::optional<std::string> entry_line(const fs::path& path, const fs::path& folder) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  std::string line = fmt::format(
      "{}\t{:o}\t{}\t{}.{:09}\t{}", path.lexically_relative(folder).generic_string(), info.st_mode,
      info.st_size, info.st_ctim.tv_sec, info.st_ctim.tv_nsec, info.st_ino);
  if (S_ISLNK(info.st_mode)) {
    std::error_code error;
    line += "\t" + fs::read_symlink(path, error).string();
  }
  return line;
}

}  // namespace

WatchedFolder watch_folder(const fs::path& folder, std::size_t limit) {
  WatchedFolder out{.path = path_text(folder), .entries = std::nullopt};
  std::error_code error;
  if (!fs::is_directory(fs::symlink_status(folder, error))) return out;
  fs::recursive_directory_iterator walk(folder, fs::directory_options::skip_permission_denied,
                                        error);
  if (error) return out;
  std::vector<std::string> lines;
  for (; walk != fs::recursive_directory_iterator(); walk.increment(error)) {
    if (error) break;
    const fs::path& path = walk->path();
    if (path.filename() == ".git") {
      walk.disable_recursion_pending();
      continue;
    }
    if (lines.size() == limit) {
      out.too_large = true;
      return out;
    }
    if (auto line = entry_line(path, folder)) lines.push_back(std::move(*line));
  }
  // A walk cut short by an error is still a state of its own.
  if (error) lines.push_back("\tunreadable");
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  out.entries = protocol::sha256_hex(text);
  return out;
}

}  // namespace zembric::context
