#pragma once
// Where the current user's files live: the profile folder and the product
// folder inside it, plus the one way private folders are created.

#include <filesystem>
#include <string_view>

namespace zembric::platform {

// The current user's profile folder: $HOME when it is set and absolute, else
// the home folder of the real user id's account entry. Throws util::Error
// "cannot resolve home directory" when neither gives an absolute path.
std::filesystem::path profile_folder();

// The product folder (".zembric" in the profile folder). Creates nothing.
std::filesystem::path product_folder();

// The folder in the product folder where the person's own MCP servers whose
// definition names no folder start.
inline constexpr std::string_view kServersFolderName = "mcp-servers";

// Creates `path` and any missing parents, each with mode 0700 whatever the
// umask; a folder that already exists (at any level) is left as it is.
// Throws util::OsError with the failing call's error, for example when a file
// stands where a folder should be.
void create_private_folder(const std::filesystem::path& path);

}  // namespace zembric::platform
