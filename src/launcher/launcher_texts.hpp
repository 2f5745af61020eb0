#pragma once
// What the launcher prints itself: the help page and the notice of a word
// that is reserved but not served yet.

#include <string_view>

#include "launcher/launcher.hpp"

namespace zembric::launcher {

extern const std::string_view kHelpText;

// The notice on standard error, then status 1.
PrintAndExit not_available_plan(std::string_view word, std::string_view instead);

}  // namespace zembric::launcher
