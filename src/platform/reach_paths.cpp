#include "platform/reach_paths.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include "platform/resolved_path.hpp"
#include "util/utf8.hpp"

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;

// The path's names in turn, as iterating it gives them ("/" first when it
// is absolute), without making each: containment is asked of every
// watched path at every command. The empty name a trailing separator
// leaves, and that of a doubled separator, is no name.
class NamesAlong {
 public:
  explicit NamesAlong(const fs::path& path) : rest_(path.native()) {}
  std::optional<std::string_view> next() {
    if (first_) {
      first_ = false;
      if (rest_.starts_with('/')) {
        rest_.remove_prefix(std::min(rest_.find_first_not_of('/'), rest_.size()));
        return std::string_view("/");
      }
    }
    rest_.remove_prefix(std::min(rest_.find_first_not_of('/'), rest_.size()));
    if (rest_.empty()) return std::nullopt;
    const auto name = rest_.substr(0, rest_.find('/'));
    rest_.remove_prefix(name.size());
    return name;
  }

 private:
  std::string_view rest_;
  bool first_ = true;
};

bool same_name(std::string_view a, std::string_view b, bool fold_case) {
  return fold_case ? util::equals_ignoring_ascii_case(a, b) : a == b;
}

}  // namespace

fs::path written_form(const fs::path& path) {
  std::error_code error;
  auto absolute = fs::absolute(path, error);
  if (error) absolute = path;
  return absolute.lexically_normal();
}

fs::path resolve_existing_part(const fs::path& path) {
  const auto absolute = written_form(path);
  // weakly_canonical resolves the longest existing leading part with
  // realpath and appends the rest, which is already normal.
  std::error_code error;
  auto resolved = platform::weakly_canonical(absolute, error);
  if (error) return absolute;
  return resolved;
}

SpelledPath spell_path(const fs::path& path) {
  if (path.empty()) return {};
  return {written_form(path), resolve_existing_part(path)};
}

bool folder_holds(const fs::path& folder, const fs::path& path, bool fold_case) {
  // An empty folder names nothing; a path of separators alone is the root.
  if (folder.empty()) return false;
  NamesAlong outer(folder);
  NamesAlong inner(path);
  while (const auto name = outer.next()) {
    const auto held = inner.next();
    if (!held || !same_name(*name, *held, fold_case)) return false;
  }
  return true;
}

bool folder_holds(const SpelledPath& folder, const SpelledPath& path, bool fold_case) {
  if (folder.empty() || path.empty()) return false;
  return folder_holds(folder.written, path.written, fold_case) ||
         folder_holds(folder.resolved, path.resolved, fold_case);
}

fs::path entry_below(const fs::path& folder, const fs::path& path) {
  if (!folder_holds(folder, path)) return {};
  NamesAlong outer(folder);
  NamesAlong inner(path);
  while (outer.next()) inner.next();
  const auto entry = inner.next();
  return entry ? fs::path(*entry) : fs::path();
}

std::string typed_form(const fs::path& path, const SpelledPath& home) {
  for (const auto* form : {&home.resolved, &home.written}) {
    if (form->empty() || !folder_holds(*form, path)) continue;
    const auto below = path.lexically_relative(*form);
    return below.empty() || below == "." ? "~" : "~/" + below.string();
  }
  return path.string();
}

}  // namespace zembric::platform
