#include "agent_reach/rules/shell_confinement.hpp"

#include <unistd.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "agent_reach/rules/named_files.hpp"
#include "agent_reach/rules/program_start.hpp"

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
  return folder != path && platform::folder_holds(folder, path);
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
    return (!home_.empty() && platform::folder_holds(folder, home_)) ||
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

// Which folder a read rule must name for `found.first` (kept out; its
// links resolve to `resolved`) to start: a version manager's root for one
// of its shims, else the hidden entry of home it lies in, else its own
// folder; given only once the bounds with that rule (`with_rule`'s, else
// `confinement` with the folder readable) let it start.
void settle_grant(ProgramOnPath& found, const fs::path& resolved, std::string_view path_variable,
                  const platform::Confinement& confinement, const ReachPlaces& places,
                  const BoundsWithRule& with_rule) {
  if (places.in_product_folder(platform::spell_path(found.first))) {
    found.never = true;
    return;
  }
  const auto entry = places.hidden_entry_of({resolved, resolved});
  found.in_hidden_entry = !entry.empty();
  if (const auto shim = version_manager_shim(resolved, path_variable, places.home.resolved)) {
    found.shim_root = shim->root;
    found.folder = shim->root;
  } else {
    found.folder = found.in_hidden_entry ? entry : resolved.parent_path();
  }
  auto widened = confinement;
  if (with_rule) {
    widened = with_rule({kReadPathRule, found.folder.string()});
  } else {
    widened.readable.push_back(found.folder);
  }
  if (starts_within(found.first, path_variable, widened, places.home.resolved)) {
    found.to_grant = found.folder;
  }
}

}  // namespace

ProgramOnPath find_program_on_path(std::string_view program, std::string_view path_variable,
                                   const platform::Confinement& confinement,
                                   const ReachPlaces& places, const BoundsWithRule& with_rule) {
  ProgramOnPath found;
  for (const auto& candidate : path_candidates(program, path_variable)) {
    if (!is_executable_file(candidate)) continue;
    const auto resolved = platform::resolve_existing_part(candidate);
    const bool reached = confinement_reaches(confinement, resolved);
    if (found.first.empty()) {
      found.first = candidate;
      if (!reached) settle_grant(found, resolved, path_variable, confinement, places, with_rule);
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
  return kernel_grants(rule_folders(rules, places), places, temp_folder, named, edits);
}

platform::Confinement kernel_grants(const std::vector<RuleFolder>& judged,
                                    const ReachPlaces& places, const fs::path& temp_folder,
                                    const std::vector<fs::path>& named, bool edits) {
  // The folders the named files let it read are read as a read rule naming
  // them would be: what stays out of reach holds for them as for any rule.
  auto folders = judged;
  for (const auto& folder : named_file_folders(named, judged, places)) {
    if (auto read = rule_folder({kReadPathRule, folder.string()}, places)) {
      folders.push_back(std::move(*read));
    }
  }
  const Granting granting(places);
  platform::Confinement confinement;
  // Every folder below is named as its links resolved: the system's as
  // found now, the rules' as recorded when given.
  confinement.folders_with_no_link = true;
  for (const auto folder : kSystemFolders) {
    granting.grant_named(platform::resolve_existing_part(fs::path(folder)), confinement.readable);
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
