#include "platform/profile_folder.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include "util/error.hpp"

namespace zembric::platform {
namespace {

constexpr const char* kProductFolderName = ".zembric";

std::optional<std::filesystem::path> absolute_path(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::filesystem::path path(text);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> account_home_folder() {
  const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 4096);
  passwd entry{};
  passwd* found = nullptr;
  while (true) {
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return absolute_path(found->pw_dir);
  }
}

bool names_a_folder(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

std::filesystem::path profile_folder() {
  if (auto home = absolute_path(std::getenv("HOME"))) return *home;
  if (auto home = account_home_folder()) return *home;
  throw util::Error("cannot resolve home directory");
}

std::filesystem::path product_folder() {
  return profile_folder() / kProductFolderName;
}

void create_private_folder(const std::filesystem::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) {
    // mkdir's mode is filtered by the umask; the folder must be 0700 regardless.
    if (::chmod(path.c_str(), 0700) != 0) util::throw_os_error();
    return;
  }
  const int error = errno;
  if (error == ENOENT && path.has_relative_path() && path.parent_path() != path) {
    create_private_folder(path.parent_path());
    create_private_folder(path);
    return;
  }
  // Another process may have created it meanwhile; anything else that stands
  // there (a file, a dangling link) is reported with mkdir's own error.
  if (names_a_folder(path)) return;
  throw util::OsError(error);
}

}  // namespace zembric::platform
