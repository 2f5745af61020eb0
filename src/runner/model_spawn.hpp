#pragma once
// What both forms of a model run share: starting the tool as a child in the
// task's work folder, and reading what it left.

#include <boost/asio/any_io_executor.hpp>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/child_process.hpp"
#include "runner/cli_invocation.hpp"

namespace zembric::runner {

// The admin policy of a tool given a home of its own.
std::optional<std::filesystem::path> admin_policy_of(
    const std::optional<std::filesystem::path>& gemini_home);

// Fails with "spawning `{}` — {hint}", or "spawning `{}` (streaming) — {hint}"
// for a streaming run.
platform::ChildProcess spawn_model_tool(const boost::asio::any_io_executor& executor,
                                        const CliArgsOptions& args,
                                        const std::filesystem::path& work_dir,
                                        const ChildEnvOptions& env);

// The exit code, or 128 plus the signal that ended the child.
std::int32_t exit_code_of(const platform::ExitStatus& status);

// The text when it is UTF-8, else nothing.
std::string valid_text(std::string text);

}  // namespace zembric::runner
