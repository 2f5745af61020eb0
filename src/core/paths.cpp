/*
 * Builds paths in the product folder, creating the folder on the way, so even asking for a path
 * touches the disk.
 */
#include "core/paths.hpp"

#include <fmt/format.h>

#include "platform/profile_folder.hpp"
#include "util/error.hpp"

namespace zembric::core {

std::filesystem::path resolve_config_dir() {
  auto folder = platform::product_folder();
  platform::create_private_folder(folder);
  return folder;
}

std::filesystem::path config_file_path() {
  return product_file_path("config.toml");
}

std::filesystem::path product_file_path(std::string_view file_name) {
  // An empty name would yield the folder itself, and system calls would cut a name short at a NUL.
  if (file_name.empty() || file_name == "." || file_name == ".." ||
      file_name.find('/') != std::string_view::npos ||
      file_name.find('\0') != std::string_view::npos) {
    throw util::Error(fmt::format("invalid file name in the product folder: {:?}", file_name));
  }
  return resolve_config_dir() / file_name;
}

}  // namespace zembric::core
