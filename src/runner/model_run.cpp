#include "runner/model_run.hpp"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include "log/log.hpp"
#include "platform/child_process.hpp"
#include "runner/log_target.hpp"
#include "runner/model_spawn.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::runner {

namespace asio = boost::asio;

void log_model_cli_completion(std::string_view program, std::string_view stdout_text,
                              std::string_view stderr_text, std::int32_t exit_code) {
  if (exit_code == 0) {
    ZLOG_DEBUG(kRunnerLogTarget, "model CLI subprocess completed (content redacted)",
               {"cli", program}, {"stdout_bytes", stdout_text.size()},
               {"stderr_bytes", stderr_text.size()});
  } else {
    ZLOG_WARN(kRunnerLogTarget, "model CLI subprocess non-zero exit (content redacted)",
              {"cli", program}, {"exit", exit_code}, {"stdout_bytes", stdout_text.size()},
              {"stderr_bytes", stderr_text.size()});
  }
}

async::Task<ModelCliOutput> run_model_cli(ModelRunParams params) {
  const auto executor = co_await asio::this_coro::executor;
  auto child = spawn_model_tool(executor,
                                {.tool = params.tool,
                                 .model = params.model,
                                 .json_output = params.json_output,
                                 .streaming = false,
                                 .mcp_config = params.mcp_config_path,
                                 .system_prompt_file = params.system_prompt_file,
                                 .resume_session_id = std::nullopt,
                                 .admin_policy = admin_policy_of(params.gemini_home)},
                                params.work_dir,
                                {.tool = params.tool,
                                 .claude_config_dir = params.claude_config_dir,
                                 .gemini_home = params.gemini_home});
  platform::ChildRun run;
  try {
    run = co_await platform::run_child(child, std::move(params.prompt),
                                       {.max_bytes = kMaxOutputBytes, .keep_tail = false},
                                       {.max_bytes = kMaxStderrBytes, .keep_tail = true},
                                       params.limit, platform::EarlyStdinClose::error);
  } catch (const platform::StdinWriteError&) {
    // The child is killed with its group when `child` goes.
    util::rethrow_with_context("writing prompt to stdin");
  } catch (const std::exception&) {
    util::rethrow_with_context("subprocess I/O");
  }
  if (run.timed_out) {
    throw util::Error(
        fmt::format("subprocess exceeded {}s timeout",
                    std::chrono::duration_cast<std::chrono::seconds>(params.limit).count()));
  }
  co_return ModelCliOutput{.stdout_text = valid_text(run.out.joined()),
                           .exit_code = exit_code_of(run.status),
                           .stderr_text = valid_text(run.err.joined())};
}

async::Task<NonStreamingResult> run_model_cli_sequence(ModelRunParams params) {
  std::optional<ModelCliOutput> accepted;
  // Only the JSON form of a tool that prints its own records gives the
  // tool's record; any other output is the model's text.
  bool tool_record = false;
  auto first = params;
  first.json_output = true;
  try {
    auto output = co_await run_model_cli(std::move(first));
    if (output.exit_code == 0 && !util::trim_white_space(output.stdout_text).empty()) {
      accepted = std::move(output);
      tool_record = profile_of(params.tool).prints_own_records;
    } else {
      const auto preview = util::decode_utf8_lossy(output.stderr_text);
      std::size_t end = 0;
      for (int points = 0; end < preview.size() && points < 200; ++points) {
        ++end;
        while (end < preview.size() && (static_cast<unsigned char>(preview[end]) & 0xC0) == 0x80) {
          ++end;
        }
      }
      ZLOG_WARN(kRunnerLogTarget, "JSON-format run failed \u2014 retrying with plain text",
                {"exit", output.exit_code}, {"stdout_bytes", output.stdout_text.size()},
                {"stderr_preview", preview.substr(0, end)});
    }
  } catch (const std::exception&) {
    ZLOG_WARN(kRunnerLogTarget, "JSON-format run errored \u2014 retrying with plain text",
              {"error", util::error_chain_text(std::current_exception())});
  }
  if (!accepted) {
    params.json_output = false;
    try {
      accepted = co_await run_model_cli(params);
    } catch (const std::exception&) {
      util::rethrow_with_context("plain-text subprocess run");
    }
  }
  log_model_cli_completion(profile_of(params.tool).program, accepted->stdout_text,
                           accepted->stderr_text, accepted->exit_code);
  NonStreamingResult result;
  result.parsed = tool_record ? parse_claude_json_output(accepted->stdout_text, params.prompt)
                              : parse_plain_output(accepted->stdout_text, params.prompt);
  result.exit_code = accepted->exit_code;
  result.error_report = accepted->stderr_text;
  if (result.parsed.is_error) {
    // The tool's own error record: its text is the failure report, and the
    // run failed whatever the exit status said.
    if (result.exit_code == 0) result.exit_code = 1;
    result.error_report += "\n" + result.parsed.text;
  }
  co_return result;
}

}  // namespace zembric::runner
