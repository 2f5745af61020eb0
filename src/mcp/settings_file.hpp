#pragma once
// Settings files in the product folder that commands and daemons edit: read
// whole, written whole through a temporary file and a rename (a reader never
// sees half a file), and edited under an advisory lock beside the file so two
// editors at once lose nothing.

#include <filesystem>
#include <optional>
#include <string>

#include "core/private_file.hpp"

namespace zembric::mcp {

// The file's text; nothing when no regular file is there (missing, a folder,
// a link to nothing). Throws for a file that cannot be read or is not UTF-8.
std::optional<std::string> read_settings_text(const std::filesystem::path& path);

// Creates the folder when missing ("creating parent dir {}") and replaces the
// file's content ("writing {what} to {}").
void write_settings_text(const std::filesystem::path& path, const std::string& text,
                         std::string_view what);

// The lock that serialises load-change-save cycles of one file.
core::FileLock lock_settings_file(const std::filesystem::path& path);

}  // namespace zembric::mcp
