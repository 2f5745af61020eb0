#pragma once
// Settings and state files in the product folder that commands and daemons
// edit: read whole, written whole through a temporary file and a rename (a
// reader sees the old or the new content, never a mix; mode 0600), and
// edited under an advisory lock beside the file ("<file>.lock") so two
// editors at once lose nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/private_file.hpp"

namespace zembric::core {

// The file's text; nothing when no regular file is there (missing, a folder,
// a link to nothing). Throws for a file that cannot be read or is not UTF-8.
std::optional<std::string> read_settings_text(const std::filesystem::path& path);

// Creates the folder when missing ("creating parent dir {}") and replaces the
// file's content in one step ("writing {what} to {}").
void write_settings_text(const std::filesystem::path& path, std::string_view text,
                         std::string_view what);

// The lock that serialises load-change-save cycles of one file ("locking
// {}"). Blocks while another process holds it.
FileLock lock_settings_file(const std::filesystem::path& path);

}  // namespace zembric::core
