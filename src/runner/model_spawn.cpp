#include "runner/model_spawn.hpp"

#include <fmt/format.h>

#include "platform/executable_lookup.hpp"
#include "platform/local_stream_socket.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::runner {

namespace {

platform::ChildSpec child_spec(std::string_view program, std::vector<std::string> args,
                               const std::filesystem::path& work_dir, const ChildEnvOptions& env) {
  // A tool that exits before reading its whole prompt must fail a write, not
  // end the daemon.
  platform::ignore_broken_pipe_signal();
  const auto located = platform::locate_cli_binary(program);
  platform::ChildSpec spec;
  spec.argv.push_back(located ? located->string() : std::string(program));
  spec.argv.insert(spec.argv.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
  spec.environment.inherit = false;
  for (auto& [key, value] : build_child_environment(env)) spec.environment.changes[key] = value;
  spec.working_folder = work_dir;
  return spec;
}

}  // namespace

std::optional<std::filesystem::path> admin_policy_of(
    const std::optional<std::filesystem::path>& gemini_home) {
  if (!gemini_home) return std::nullopt;
  return gemini_policy_path(*gemini_home);
}

platform::ChildProcess spawn_model_tool(const boost::asio::any_io_executor& executor,
                                        const CliArgsOptions& args,
                                        const std::filesystem::path& work_dir,
                                        const ChildEnvOptions& env) {
  const auto& profile = profile_of(args.tool);
  const auto spec = child_spec(profile.program, build_model_cli_args(args), work_dir, env);
  return util::with_context(fmt::format("spawning `{}`{} \u2014 {}", profile.program,
                                        args.streaming ? " (streaming)" : "", profile.install_hint),
                            [&] { return platform::ChildProcess::spawn(executor, spec); });
}

std::int32_t exit_code_of(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  return 128 + status.signal.value_or(0);
}

std::string valid_text(std::string text) {
  return util::is_valid_utf8(text) ? std::move(text) : std::string();
}

}  // namespace zembric::runner
