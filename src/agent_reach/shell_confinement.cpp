#include "agent_reach/shell_confinement.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "agent_reach/named_files.hpp"

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

// What programs need to start and run: their files, libraries and
// settings. /proc shows other processes only as far as the kernel lets a
// confined process trace them, which is not at all outside its confinement.
constexpr std::string_view kSystemFolders[] = {"/usr",   "/bin",    "/sbin", "/lib", "/lib32",
                                               "/lib64", "/libx32", "/etc",  "/proc"};
// Devices one by one: /dev also holds the user's terminals (what is typed in
// another one, a password included), shared memory other programs keep files
// in, and disks. /dev/fd and /dev/stdin, /dev/stdout and /dev/stderr are
// links into /proc/self/fd, so they reach the command's own descriptors and
// nothing more.
constexpr std::string_view kReadableDevices[] = {"/dev/random", "/dev/urandom"};
constexpr std::string_view kWritableDevices[] = {"/dev/null", "/dev/zero", "/dev/full"};

bool strictly_holds(const fs::path& folder, const fs::path& path) {
  return folder != path && folder_holds(folder, path);
}

// Grants by the kernel's measure: folders as their links resolve.
class Granting {
 public:
  explicit Granting(const ReachPlaces& places)
      : home_(places.home.resolved), product_(places.product_folder.resolved), places_(places) {}

  // A folder a rule (or this system) names, which what stays out does not
  // hold.
  void grant_named(const fs::path& resolved, std::vector<fs::path>& out) const {
    if (!resolved.empty()) grant(resolved, /*named=*/true, out);
  }

 private:
  // Whether a grant of `folder` would reach what stays out of reach.
  bool reaches_kept(const fs::path& folder) const {
    return (!home_.empty() && folder_holds(folder, home_)) ||
           (!product_.empty() && strictly_holds(folder, product_));
  }

  void grant(const fs::path& path, bool named, std::vector<fs::path>& out) const {
    if (places_.in_product_folder({path, path})) return;
    if (!named && !places_.hidden_entry_of({path, path}).empty()) return;
    if (!reaches_kept(path)) {
      out.push_back(path);
      return;
    }
    std::error_code error;
    fs::directory_iterator entries(path, error);
    if (error) return;
    for (const auto& entry : entries) {
      std::error_code kind_error;
      // A link among the entries would lead the grant wherever it points.
      if (entry.is_symlink(kind_error) || kind_error) continue;
      const auto& child = entry.path();
      grant(child, /*named=*/false, out);
    }
  }

  fs::path home_;
  fs::path product_;
  const ReachPlaces& places_;
};

bool is_executable_file(const fs::path& path) {
  std::error_code error;
  return ::access(path.c_str(), X_OK) == 0 && !fs::is_directory(path, error);
}

bool confinement_reaches(const platform::Confinement& confinement, const fs::path& resolved) {
  const auto holds = [&](const std::vector<fs::path>& folders) {
    return std::any_of(folders.begin(), folders.end(),
                       [&](const fs::path& folder) { return folder_holds(folder, resolved); });
  };
  return holds(confinement.readable) || holds(confinement.writable);
}

}  // namespace

ProgramOnPath find_program_on_path(std::string_view program, std::string_view path_variable,
                                   const platform::Confinement& confinement,
                                   const ReachPlaces& places) {
  std::vector<fs::path> candidates;
  if (program.empty()) return {};
  if (program.find('/') != std::string_view::npos) {
    if (program.front() == '/') candidates.emplace_back(program);
  } else {
    std::size_t start = 0;
    while (start <= path_variable.size()) {
      auto end = path_variable.find(':', start);
      if (end == std::string_view::npos) end = path_variable.size();
      const auto folder = path_variable.substr(start, end - start);
      if (!folder.empty()) candidates.push_back(fs::path(folder) / program);
      start = end + 1;
    }
  }
  ProgramOnPath found;
  for (const auto& candidate : candidates) {
    if (!is_executable_file(candidate)) continue;
    const auto resolved = resolve_existing_part(candidate);
    const bool reached = confinement_reaches(confinement, resolved);
    if (found.first.empty()) {
      found.first = candidate;
      if (!reached) {
        const auto spelled = spell_path(candidate);
        if (places.in_product_folder(spelled)) {
          // No rule reaches it.
        } else if (const auto entry = places.hidden_entry_of({resolved, resolved});
                   !entry.empty()) {
          found.in_hidden_entry = true;
          found.to_grant = entry;
        } else {
          found.to_grant = resolved.parent_path();
        }
      }
    }
    if (reached) {
      found.runs = candidate;
      break;
    }
  }
  return found;
}

platform::Confinement kernel_grants(const std::vector<AllowlistRule>& rules,
                                    const ReachPlaces& places, const fs::path& temp_folder,
                                    const std::vector<fs::path>& named, bool edits) {
  // The folders the named files let it read are read as a read rule naming
  // them would be: what stays out of reach holds for them as for any rule.
  auto bounded = rules;
  for (const auto& folder : named_file_folders(named, rule_folders(rules, places), places)) {
    bounded.push_back({kReadPathRule, folder.string()});
  }
  const auto folders = rule_folders(bounded, places);
  const Granting granting(places);
  platform::Confinement confinement;
  for (const auto folder : kSystemFolders) {
    granting.grant_named(resolve_existing_part(fs::path(folder)), confinement.readable);
  }
  for (const auto& rule : folders) {
    if (is_unreadable(kept_out_by_place(rule.folder, folders, rule.rule_type, places))) continue;
    granting.grant_named(rule.folder.resolved, edits && rule.rule_type == kEditPathRule
                                                   ? confinement.writable
                                                   : confinement.readable);
  }
  if (!temp_folder.empty()) confinement.writable.push_back(temp_folder);
  for (const auto device : kReadableDevices) confinement.readable.emplace_back(device);
  for (const auto device : kWritableDevices) confinement.writable_files.emplace_back(device);
  return confinement;
}

}  // namespace zembric::agent_reach
