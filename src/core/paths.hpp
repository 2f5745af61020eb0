#pragma once
// The product folder ("~/.zembric") and the files in it. Every call resolves
// afresh; nothing is cached.

#include <filesystem>
#include <string_view>

namespace zembric::core {

// The product folder, created (mode 0700, with missing parents) when absent;
// an existing folder is left as it is. Throws util::Error "cannot resolve home
// directory" or the operating system's error (util::OsError) unchanged.
std::filesystem::path resolve_config_dir();

// "config.toml" in the product folder. Creates the folder, never the file.
std::filesystem::path config_file_path();

// A file directly in the product folder, which is created as by
// resolve_config_dir. `file_name` must be one plain component (no separator,
// not "." or ".."): names built from outside text must not reach other folders.
std::filesystem::path product_file_path(std::string_view file_name);

}  // namespace zembric::core
