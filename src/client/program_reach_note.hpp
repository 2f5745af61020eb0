#pragma once
// What "/allow bash" says about the program a shell rule names when a
// confined command would not run the one the person's own PATH finds: the
// one it runs instead, or that it cannot start, and the read rule that lets
// the person's own one run.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "context/user_allowlist.hpp"

namespace zembric::client {

// Nothing when the program runs as found, or is not found at all. The rules
// are the allowlist's and the chat's own folder's (when a chat there admits
// it); `path_variable` is the PATH the commands get.
std::optional<std::string> program_reach_note(
    std::string_view program, const context::UserAllowlist& allowlist,
    const std::optional<std::filesystem::path>& chat_folder, std::string_view path_variable);

}  // namespace zembric::client
