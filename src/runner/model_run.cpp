#include "runner/model_run.hpp"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/context.hpp"
#include "log/log.hpp"
#include "platform/child_process.hpp"
#include "platform/executable_lookup.hpp"
#include "platform/local_stream_socket.hpp"
#include "runner/cli_invocation.hpp"
#include "runner/log_target.hpp"
#include "runner/tool_durations.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::runner {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

std::string_view program_name(bool is_gemini) {
  return is_gemini ? "gemini" : "claude";
}

std::string_view install_hint(bool is_gemini) {
  return is_gemini ? "is Gemini CLI installed and on PATH? Install with: npm install -g "
                     "@google/gemini-cli"
                   : "is Claude Code installed and on PATH?";
}

platform::ChildSpec child_spec(bool is_gemini, std::vector<std::string> args,
                               const std::filesystem::path& work_dir, const ChildEnvOptions& env) {
  // A tool that exits before reading its whole prompt must fail a write, not
  // end the daemon.
  platform::ignore_broken_pipe_signal();
  const auto name = program_name(is_gemini);
  const auto located = platform::locate_cli_binary(name);
  platform::ChildSpec spec;
  spec.argv.push_back(located ? located->string() : std::string(name));
  spec.argv.insert(spec.argv.end(), std::make_move_iterator(args.begin()),
                   std::make_move_iterator(args.end()));
  spec.environment.inherit = false;
  for (auto& [key, value] : build_child_environment(env)) spec.environment.changes[key] = value;
  spec.working_folder = work_dir;
  return spec;
}

std::optional<std::filesystem::path> admin_policy_of(
    const std::optional<std::filesystem::path>& gemini_home) {
  if (!gemini_home) return std::nullopt;
  return gemini_policy_path(*gemini_home);
}

std::int32_t exit_code_of(const platform::ExitStatus& status) {
  if (status.code) return *status.code;
  return 128 + status.signal.value_or(0);
}

std::string valid_text(std::string text) {
  return util::is_valid_utf8(text) ? std::move(text) : std::string();
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - since)
                                        .count());
}

async::Task<void> expire_after(std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  co_await timer.async_wait(asio::use_awaitable);
}

struct PumpState {
  std::string collected;
  std::uint64_t next_index = 0;
  std::optional<std::string> session_id;
  std::optional<ClaudeJsonResult> result_record;
};

async::Task<void> send_piece(const StreamingRunParams& params, PumpState& state,
                             std::string_view piece) {
  protocol::TaskTokenPayload token{
      .delegation_id = params.delegation_id,
      .chunk_index = state.next_index,
      .text = util::encode_base64url(params.session->seal(util::bytes_of(piece))),
      .encrypted = true,
      .is_last = false,
  };
  try {
    co_await params.relay_tx->send(protocol::Frame(std::move(token)));
  } catch (const std::exception&) {
    ZLOG_WARN(kRunnerLogTarget, "failed to send TaskToken frame \u2014 continuing stream",
              {"delegation_id", params.delegation_id.to_string()},
              {"chunk_index", state.next_index},
              {"error", util::error_chain_text(std::current_exception())});
  }
  ++state.next_index;
}

void append_capped(std::string& collected, std::string_view piece) {
  if (collected.size() >= kMaxOutputBytes) return;
  collected.append(piece.substr(0, kMaxOutputBytes - collected.size()));
}

async::Task<void> pump_streaming_stdout(asio::posix::stream_descriptor& out,
                                        const StreamingRunParams& params, PumpState& state) {
  std::string buffer;
  for (;;) {
    auto [error, length] =
        co_await asio::async_read_until(out, asio::dynamic_buffer(buffer, kMaxLineBytes), '\n',
                                        asio::as_tuple(asio::use_awaitable));
    std::string line;
    if (error == asio::error::eof) {
      if (buffer.empty()) co_return;
      line = std::move(buffer);
      buffer.clear();
    } else if (error) {
      throw util::Error(
          "reading stdout line",
          std::make_exception_ptr(util::Error(
              error == asio::error::not_found ? "line longer than the limit" : error.message())));
    } else {
      line = buffer.substr(0, length - 1);
      buffer.erase(0, length);
    }
    if (line.ends_with('\r')) line.pop_back();
    if (!util::is_valid_utf8(line)) {
      throw util::Error("reading stdout line",
                        std::make_exception_ptr(util::Error("stream did not contain valid UTF-8")));
    }
    if (line.empty()) {
      append_capped(state.collected, "\n");
      continue;
    }
    // Gemini prints the model's text: each line is a piece as it stands,
    // never the tool's event, session or final record.
    std::optional<std::string> piece;
    if (!params.is_gemini) {
      if (!state.session_id) state.session_id = extract_stream_session_id(line);
      if (auto record = extract_stream_result(line)) state.result_record = std::move(record);
      piece = extract_stream_text(line);
    }
    if (!piece) piece = line;
    if (piece->empty()) continue;
    append_capped(state.collected, *piece);
    co_await send_piece(params, state, *piece);
  }
}

}  // namespace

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
  auto args = build_model_cli_args({.is_gemini = params.is_gemini,
                                    .model = params.model,
                                    .json_output = params.json_output,
                                    .streaming = false,
                                    .mcp_config = params.mcp_config_path,
                                    .system_prompt_file = params.system_prompt_file,
                                    .resume_session_id = std::nullopt,
                                    .admin_policy = admin_policy_of(params.gemini_home)});
  const auto spec = child_spec(params.is_gemini, std::move(args), params.work_dir,
                               {.is_gemini = params.is_gemini,
                                .claude_config_dir = params.claude_config_dir,
                                .gemini_home = params.gemini_home});
  auto executor = co_await asio::this_coro::executor;
  auto child =
      util::with_context(fmt::format("spawning `{}` \u2014 {}", program_name(params.is_gemini),
                                     install_hint(params.is_gemini)),
                         [&] { return platform::ChildProcess::spawn(executor, spec); });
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
  // Only claude's JSON form prints the tool's own record; any other output
  // is the model's text.
  bool tool_record = false;
  auto first = params;
  first.json_output = true;
  try {
    auto output = co_await run_model_cli(std::move(first));
    if (output.exit_code == 0 && !util::trim_white_space(output.stdout_text).empty()) {
      accepted = std::move(output);
      tool_record = !params.is_gemini;
    } else {
      const auto preview = util::decode_utf8_lossy(output.stderr_text);
      ZLOG_WARN(kRunnerLogTarget, "JSON-format run failed \u2014 retrying with plain text",
                {"exit", output.exit_code}, {"stdout_bytes", output.stdout_text.size()},
                {"stderr_preview", std::string(util::first_code_points(preview, 200))});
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
  log_model_cli_completion(program_name(params.is_gemini), accepted->stdout_text,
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

async::Task<StreamingRunResult> run_model_cli_streaming(StreamingRunParams params) {
  if (params.is_gemini && params.mcp_config_path) {
    try {
      write_gemini_mcp_settings(params.work_dir, params.delegation_id);
      ZLOG_INFO(kRunnerLogTarget, "gemini MCP settings written",
                {"path", (params.work_dir / ".gemini" / "settings.json").string()},
                {"delegation_id", params.delegation_id.to_string()});
    } catch (const std::exception&) {
      ZLOG_WARN(kRunnerLogTarget,
                "failed to write gemini MCP settings \u2014 gemini will run without the tool relay",
                {"delegation_id", params.delegation_id.to_string()},
                {"error", util::error_chain_text(std::current_exception())});
      params.mcp_config_path.reset();
    }
  }
  auto args = build_model_cli_args({.is_gemini = params.is_gemini,
                                    .model = params.model,
                                    .json_output = false,
                                    .streaming = true,
                                    .mcp_config = params.mcp_config_path,
                                    .system_prompt_file = params.system_prompt_file,
                                    .resume_session_id = params.resume_session_id,
                                    .admin_policy = admin_policy_of(params.gemini_home)});
  const auto spec = child_spec(params.is_gemini, std::move(args), params.work_dir,
                               {.is_gemini = params.is_gemini,
                                .claude_config_dir = params.claude_config_dir,
                                .gemini_home = params.gemini_home});
  auto executor = co_await asio::this_coro::executor;
  auto child = util::with_context(
      fmt::format("spawning `{}` (streaming) \u2014 {}", program_name(params.is_gemini),
                  install_hint(params.is_gemini)),
      [&] { return platform::ChildProcess::spawn(executor, spec); });
  auto* out = child.stdout_pipe();
  auto* err = child.stderr_pipe();
  if (!out) throw util::Error("subprocess stdout handle missing");
  if (!err) throw util::Error("subprocess stderr handle missing");

  PumpState state;
  std::string stderr_text;
  const auto feed = [&]() -> async::Task<void> {
    try {
      co_await platform::write_and_close_stdin(child, params.prompt);
    } catch (const std::exception&) {
      util::rethrow_with_context("writing prompt to stdin (streaming)");
    }
  };
  // A reading failure ends the child at once (so the other branches reach
  // their ends) and is reported once all three are done.
  std::exception_ptr pump_error;
  const auto pump = [&]() -> async::Task<void> {
    try {
      co_await pump_streaming_stdout(*out, params, state);
    } catch (const std::exception&) {
      pump_error = std::current_exception();
      child.kill_group();
    }
  };
  const auto drain = [&]() -> async::Task<void> {
    try {
      auto captured =
          co_await platform::read_capped(*err, {.max_bytes = kMaxStderrBytes, .keep_tail = true});
      stderr_text = valid_text(captured.joined());
    } catch (const std::exception&) {
      stderr_text.clear();
    }
  };
  // The prompt goes in while both streams are drained, and the exit is
  // awaited, all under one limit: a tool that closes its output and lingers
  // is ended like one that keeps talking.
  std::optional<platform::ExitStatus> status;
  const auto run = [&]() -> async::Task<void> {
    co_await (feed() && pump() && drain());
    if (!pump_error) status = co_await async::with_context("waiting for subprocess", child.wait());
  };
  const auto finished = co_await (run() || expire_after(params.limit));
  if (finished.index() == 1) {
    child.kill_group();
    throw util::Error(
        fmt::format("streaming subprocess exceeded {}s timeout",
                    std::chrono::duration_cast<std::chrono::seconds>(params.limit).count()));
  }
  if (pump_error) {
    try {
      std::rethrow_exception(pump_error);
    } catch (const std::exception&) {
      util::rethrow_with_context("streaming subprocess I/O");
    }
  }
  StreamingRunResult result;
  auto& outcome = result.outcome;
  outcome.exit_code = exit_code_of(*status);
  outcome.duration_ms = elapsed_ms(params.started_at);
  outcome.active_ms = outcome.duration_ms;
  result.cli_session_id = state.session_id;
  if (params.resume_session_id && outcome.exit_code != 0 &&
      util::trim_white_space(state.collected).empty()) {
    result.stale_resume = true;
    co_return result;
  }
  protocol::TaskTokenPayload end{.delegation_id = params.delegation_id,
                                 .chunk_index = state.next_index,
                                 .text = "",
                                 .encrypted = false,
                                 .is_last = true};
  try {
    co_await params.relay_tx->send(protocol::Frame(std::move(end)));
  } catch (const std::exception&) {
    ZLOG_WARN(kRunnerLogTarget, "failed to send end-of-stream TaskToken frame",
              {"delegation_id", params.delegation_id.to_string()},
              {"error", util::error_chain_text(std::current_exception())});
  }
  log_model_cli_completion(program_name(params.is_gemini), state.collected, stderr_text,
                           outcome.exit_code);
  outcome.completion_tokens = std::max<std::uint64_t>(1, estimate_tokens(state.collected));
  outcome.error_report = stderr_text;
  if (const auto& record = state.result_record) {
    // The tool's own final figures replace the estimate.
    if (record->usage) {
      outcome.prompt_tokens = usage_prompt_tokens(*record->usage);
      if (record->usage->output_tokens != 0)
        outcome.completion_tokens = record->usage->output_tokens;
      outcome.thinking_tokens = usage_thinking_tokens(*record->usage);
    }
    if (record->is_error) {
      if (outcome.exit_code == 0) outcome.exit_code = 1;
      outcome.error_report += "\n" + record->result;
    }
  }
  outcome.output = std::move(state.collected);
  outcome.tool_durations_ms =
      co_await async::run_blocking([id = params.delegation_id] { return take_tool_durations(id); });
  co_return result;
}

}  // namespace zembric::runner
