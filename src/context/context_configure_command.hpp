#pragma once
// `context configure`: sets a project's stance, include filters and approved
// shape from options, asking on the console what no option settles when
// standard input is a terminal.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "context/console_prompt.hpp"
#include "context/context_command_options.hpp"
#include "context/project_bundle.hpp"

namespace zembric::context {

// The options are the parsed record of the command itself.
using ConfigureOptions = context_command::Configure;

// `interactive`: whether questions may be asked (standard input is a
// terminal). Writes the summary to the console.
async::Task<void> run_context_configure(ConfigureOptions options, bool interactive,
                                        std::shared_ptr<Console> console,
                                        ProjectBundleSource source);

}  // namespace zembric::context
