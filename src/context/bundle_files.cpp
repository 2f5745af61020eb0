#include "context/bundle_files.hpp"

#include <fstream>
#include <iterator>
#include <system_error>
#include <unordered_map>

#include "log/log.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

std::string path_text(const fs::path& path) {
  return util::decode_utf8_lossy(path.native());
}

std::string read_utf8_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) util::throw_os_error();
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) util::throw_os_error();
  if (!util::is_valid_utf8(text)) throw util::Error("stream did not contain valid UTF-8");
  return text;
}

namespace {

// What the outermost live NearestLookups of this thread saw: a candidate
// path as text, with whether it is a regular file and whether a folder.
struct SeenPath {
  bool file;
  bool folder;
};
thread_local std::unordered_map<std::string, SeenPath>* seen_paths = nullptr;

SeenPath look_at(const fs::path& path) {
  std::error_code ec;
  const auto status = fs::status(path, ec);
  return {fs::is_regular_file(status), fs::is_directory(status)};
}

// Each candidate of a walk, once per live scope.
SeenPath seen_at(const fs::path& path) {
  if (seen_paths == nullptr) return look_at(path);
  const auto [found, added] = seen_paths->try_emplace(path.native(), SeenPath{});
  if (added) found->second = look_at(path);
  return found->second;
}

}  // namespace

NearestLookups::NearestLookups() : outermost_(seen_paths == nullptr) {
  if (outermost_) seen_paths = new std::unordered_map<std::string, SeenPath>();
}

NearestLookups::~NearestLookups() {
  if (!outermost_) return;
  delete seen_paths;
  seen_paths = nullptr;
}

// Within a NearestLookups scope, as its walks saw it: the person's own
// files are looked for from each folder of the look too.
bool is_regular_file_at(const fs::path& path) noexcept {
  try {
    return seen_at(path).file;
  } catch (...) {
    return false;
  }
}

bool is_folder_at(const fs::path& path) noexcept {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

std::string read_capped_text_file(const fs::path& path, std::uint64_t cap) {
  std::string text;
  try {
    text = read_utf8_file(path);
  } catch (...) {
    ZLOG_WARN(kBundleLogTarget, "failed to read file", {"path", path_text(path)},
              {"error", util::error_chain_text(std::current_exception())});
    return {};
  }
  if (text.size() > cap) {
    ZLOG_WARN(kBundleLogTarget, "file exceeds max_bytes — truncating", {"path", path_text(path)},
              {"read_bytes", static_cast<std::uint64_t>(text.size())}, {"max_bytes", cap});
    text.resize(util::cut_at_char_boundary(text, static_cast<std::size_t>(cap)).size());
    text += kTruncationMarker;
  }
  return text;
}

fs::path without_trailing_separator(fs::path path) {
  while (!path.has_filename() && path.has_relative_path()) path = path.parent_path();
  return path;
}

namespace {

// Calls `found` on cwd and each ancestor until it returns a path, the walk
// reaches the root, or `stop` says the folder is not to be examined.
template <class Found, class Stop>
std::optional<fs::path> walk_up(const fs::path& cwd, Found&& found, Stop&& stop) {
  fs::path folder = without_trailing_separator(cwd);
  while (true) {
    if (stop(folder)) return std::nullopt;
    if (auto hit = found(folder)) return hit;
    if (!folder.has_relative_path()) return std::nullopt;  // the root, or empty
    fs::path parent = folder.parent_path();
    if (parent == folder) return std::nullopt;
    folder = std::move(parent);
  }
}

constexpr auto never_stop = [](const fs::path&) { return false; };

}  // namespace

std::optional<fs::path> find_nearest_file(const fs::path& cwd, const fs::path& name) {
  return walk_up(
      cwd,
      [&](const fs::path& folder) -> std::optional<fs::path> {
        fs::path candidate = folder / name;
        if (seen_at(candidate).file) return candidate;
        return std::nullopt;
      },
      never_stop);
}

std::optional<fs::path> find_nearest_folder(const fs::path& cwd, const fs::path& name) {
  return walk_up(
      cwd,
      [&](const fs::path& folder) -> std::optional<fs::path> {
        fs::path candidate = folder / name;
        if (seen_at(candidate).folder) return candidate;
        return std::nullopt;
      },
      never_stop);
}

std::optional<fs::path> find_project_folder_below_home(const fs::path& cwd, std::string_view first,
                                                       std::string_view second,
                                                       const std::optional<fs::path>& home) {
  const std::optional<fs::path> stop_at =
      home ? std::optional(without_trailing_separator(*home)) : std::nullopt;
  const fs::path name = fs::path(first) / second;
  return walk_up(
      cwd,
      [&](const fs::path& folder) -> std::optional<fs::path> {
        fs::path candidate = folder / name;
        if (is_folder_at(candidate)) return candidate;
        return std::nullopt;
      },
      [&](const fs::path& folder) { return stop_at && folder == *stop_at; });
}

}  // namespace zembric::context
