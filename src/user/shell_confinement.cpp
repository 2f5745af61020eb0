#include "user/shell_confinement.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/paths.hpp"
#include "platform/profile_folder.hpp"

namespace zembric::user {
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

class Granting {
 public:
  explicit Granting(const ShellPlaces& places)
      : home_(normal(places.home)), product_(normal(places.product_folder)) {}

  // A folder a rule (or this system) names.
  void grant_named(const fs::path& given, std::vector<fs::path>& out) const {
    if (given.empty()) return;
    grant(resolve_existing_part(given), /*named=*/true, out);
  }

 private:
  static fs::path normal(const fs::path& path) {
    return path.empty() ? path : resolve_existing_part(path);
  }

  // The entry of home that `path` lies in when its name begins with ".".
  bool in_hidden_entry(const fs::path& path) const {
    if (home_.empty() || !strictly_holds(home_, path)) return false;
    const auto below = path.lexically_relative(home_);
    return below.begin()->string().starts_with('.');
  }

  // Whether a grant of `folder` would reach what stays out of reach.
  bool reaches_kept(const fs::path& folder) const {
    return (!home_.empty() && folder_holds(folder, home_)) ||
           (!product_.empty() && strictly_holds(folder, product_));
  }

  void grant(const fs::path& path, bool named, std::vector<fs::path>& out) const {
    if (!product_.empty() && folder_holds(product_, path)) return;
    if (!named && in_hidden_entry(path)) return;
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
      if (path == home_ && child.filename().string().starts_with('.')) continue;
      grant(child, /*named=*/false, out);
    }
  }

  fs::path home_;
  fs::path product_;
};

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// `name` and `email` of the [user] section, as plain values: anything quoted
// or escaped is left out rather than read wrongly.
void read_identity(const std::string& config, std::string& name, std::string& email) {
  bool in_user = false;
  std::size_t start = 0;
  while (start < config.size()) {
    auto end = config.find('\n', start);
    if (end == std::string::npos) end = config.size();
    const auto line = trimmed(std::string_view(config).substr(start, end - start));
    start = end + 1;
    if (line.starts_with('[')) {
      in_user = line == "[user]";
      continue;
    }
    const auto equals = line.find('=');
    if (!in_user || equals == std::string::npos) continue;
    const auto key = trimmed(std::string_view(line).substr(0, equals));
    const auto value = trimmed(std::string_view(line).substr(equals + 1));
    if (value.find_first_of("\"\\;#") != std::string::npos) continue;
    if (key == "name") name = value;
    if (key == "email") email = value;
  }
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  char buffer[4096];
  while (in && text.size() < 65536) {
    in.read(buffer, sizeof buffer);
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return text;
}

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
                                   const ShellPlaces& places) {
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
        const auto home = places.home.empty() ? fs::path() : resolve_existing_part(places.home);
        const auto product = places.product_folder.empty()
                                 ? fs::path()
                                 : resolve_existing_part(places.product_folder);
        if (!product.empty() && folder_holds(product, resolved)) {
          // No rule reaches it.
        } else if (!home.empty() && strictly_holds(home, resolved) &&
                   resolved.lexically_relative(home).begin()->string().starts_with('.')) {
          found.in_hidden_entry = true;
          found.to_grant = home / *resolved.lexically_relative(home).begin();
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

std::string git_identity_config(const fs::path& home) {
  std::string name;
  std::string email;
  if (!home.empty()) {
    read_identity(file_text(home / ".config" / "git" / "config"), name, email);
    read_identity(file_text(home / ".gitconfig"), name, email);
  }
  std::string config = "[user]\n";
  if (!name.empty()) config += "\tname = " + name + "\n";
  if (!email.empty()) config += "\temail = " + email + "\n";
  return config;
}

ShellPlaces shell_places(fs::path temp_folder) {
  ShellPlaces places;
  places.temp_folder = std::move(temp_folder);
  try {
    places.home = platform::profile_folder();
  } catch (...) {
    // Without a home folder there are no hidden entries of it to keep.
  }
  try {
    places.product_folder = core::resolve_config_dir();
  } catch (...) {
    // Nor a product folder.
  }
  return places;
}

platform::Confinement shell_confinement(const std::vector<AllowlistRule>& rules,
                                        const ShellPlaces& places) {
  const Granting granting(places);
  platform::Confinement confinement;
  for (const auto folder : kSystemFolders) {
    granting.grant_named(fs::path(folder), confinement.readable);
  }
  for (const auto& rule : rules) {
    if (rule.rule_value.empty()) continue;
    if (rule.rule_type == kReadPathRule) {
      granting.grant_named(fs::path(rule.rule_value), confinement.readable);
    } else if (rule.rule_type == kEditPathRule) {
      granting.grant_named(fs::path(rule.rule_value), confinement.writable);
    }
  }
  if (!places.temp_folder.empty()) confinement.writable.push_back(places.temp_folder);
  for (const auto device : kReadableDevices) confinement.readable.emplace_back(device);
  for (const auto device : kWritableDevices) confinement.writable_files.emplace_back(device);
  return confinement;
}

}  // namespace zembric::user
