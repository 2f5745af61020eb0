#include "platform/local_socket.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "platform/profile_folder.hpp"
#include "util/error.hpp"

namespace zembric::platform {
namespace {

constexpr std::string_view kSocketSuffix = ".sock";

}  // namespace

std::filesystem::path local_endpoint_folder() {
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR");
      runtime != nullptr && *runtime != '\0') {
    const std::filesystem::path folder(runtime);
    struct stat info {};
    if (folder.is_absolute() && ::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
      return folder / "zembric";
    }
  }
  return product_folder() / "run";
}

std::string local_endpoint_path(std::string_view pipe_name) {
  std::string file_name(pipe_name);
  file_name += kSocketSuffix;
  return (local_endpoint_folder() / file_name).string();
}

std::filesystem::path create_local_endpoint_folder() {
  auto folder = local_endpoint_folder();
  create_private_folder(folder);
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) util::throw_os_error();
  if (info.st_uid != ::geteuid()) {
    throw util::Error(fmt::format("socket folder {} belongs to another user", folder.string()));
  }
  return folder;
}

}  // namespace zembric::platform
