// The streaming form of a model run: each answer piece sealed and sent as
// the tool prints it, then the end of the stream.

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "async/context.hpp"
#include "log/log.hpp"
#include "platform/child_process.hpp"
#include "runner/log_target.hpp"
#include "runner/model_run.hpp"
#include "runner/model_spawn.hpp"
#include "runner/tool_durations.hpp"
#include "util/base64.hpp"
#include "util/bytes.hpp"
#include "util/error.hpp"
#include "util/time.hpp"
#include "util/utf8.hpp"

namespace zembric::runner {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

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
    // A tool that prints only the model's text: each line is a piece as it
    // stands, never the tool's event, session or final record.
    std::optional<std::string> piece;
    if (profile_of(params.tool).prints_own_records) {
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

// A tool that reads the relayed server from the work folder gets it there;
// when that fails it runs without the relay.
async::Task<void> write_relay_settings(StreamingRunParams& params) {
  if (!profile_of(params.tool).relay_settings_in_work_folder || !params.mcp_config_path) {
    co_return;
  }
  try {
    const auto path =
        co_await async::run_blocking([work_dir = params.work_dir, id = params.delegation_id] {
          return write_gemini_mcp_settings(work_dir, id);
        });
    ZLOG_INFO(kRunnerLogTarget, "gemini MCP settings written", {"path", path.string()},
              {"delegation_id", params.delegation_id.to_string()});
  } catch (const std::exception&) {
    ZLOG_WARN(kRunnerLogTarget,
              "failed to write gemini MCP settings \u2014 gemini will run without the tool relay",
              {"delegation_id", params.delegation_id.to_string()},
              {"error", util::error_chain_text(std::current_exception())});
    params.mcp_config_path.reset();
  }
}

// What a streaming child left when it ended within its limit.
struct StreamedRun {
  PumpState state;
  std::string stderr_text;
  platform::ExitStatus status;
};

// The prompt goes in while both streams are drained, and the exit is
// awaited, all under one limit: a tool that closes its output and lingers
// is ended like one that keeps talking.
async::Task<StreamedRun> stream_child(platform::ChildProcess& child,
                                      const StreamingRunParams& params) {
  auto* out = child.stdout_pipe();
  auto* err = child.stderr_pipe();
  if (!out) throw util::Error("subprocess stdout handle missing");
  if (!err) throw util::Error("subprocess stderr handle missing");

  StreamedRun streamed;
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
      co_await pump_streaming_stdout(*out, params, streamed.state);
    } catch (const std::exception&) {
      pump_error = std::current_exception();
      child.kill_group();
    }
  };
  const auto drain = [&]() -> async::Task<void> {
    try {
      auto captured =
          co_await platform::read_capped(*err, {.max_bytes = kMaxStderrBytes, .keep_tail = true});
      streamed.stderr_text = valid_text(captured.joined());
    } catch (const std::exception&) {
      streamed.stderr_text.clear();
    }
  };
  const auto run = [&]() -> async::Task<void> {
    co_await (feed() && pump() && drain());
    if (!pump_error) {
      streamed.status = co_await async::with_context("waiting for subprocess", child.wait());
    }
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
  co_return streamed;
}

async::Task<void> send_end_of_stream(const StreamingRunParams& params, std::uint64_t chunk_index) {
  protocol::TaskTokenPayload end{.delegation_id = params.delegation_id,
                                 .chunk_index = chunk_index,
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
}

// The answer, its figures and the failure report: estimated, unless the
// tool's own final record gives them.
void record_answer(TaskRunOutcome& outcome, StreamedRun streamed) {
  outcome.completion_tokens = std::max<std::uint64_t>(1, estimate_tokens(streamed.state.collected));
  outcome.error_report = std::move(streamed.stderr_text);
  if (const auto& record = streamed.state.result_record) {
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
  outcome.output = std::move(streamed.state.collected);
}

}  // namespace

async::Task<StreamingRunResult> run_model_cli_streaming(StreamingRunParams params) {
  co_await write_relay_settings(params);
  const auto executor = co_await asio::this_coro::executor;
  auto child = spawn_model_tool(executor,
                                {.tool = params.tool,
                                 .model = params.model,
                                 .json_output = false,
                                 .streaming = true,
                                 .mcp_config = params.mcp_config_path,
                                 .system_prompt_file = params.system_prompt_file,
                                 .resume_session_id = params.resume_session_id,
                                 .admin_policy = admin_policy_of(params.gemini_home)},
                                params.work_dir,
                                {.tool = params.tool,
                                 .claude_config_dir = params.claude_config_dir,
                                 .gemini_home = params.gemini_home});
  auto streamed = co_await stream_child(child, params);
  StreamingRunResult result;
  auto& outcome = result.outcome;
  outcome.exit_code = exit_code_of(streamed.status);
  outcome.duration_ms = util::milliseconds_since(params.started_at);
  outcome.active_ms = outcome.duration_ms;
  result.cli_session_id = streamed.state.session_id;
  if (params.resume_session_id && outcome.exit_code != 0 &&
      util::trim_white_space(streamed.state.collected).empty()) {
    result.stale_resume = true;
    co_return result;
  }
  co_await send_end_of_stream(params, streamed.state.next_index);
  log_model_cli_completion(profile_of(params.tool).program, streamed.state.collected,
                           streamed.stderr_text, outcome.exit_code);
  record_answer(outcome, std::move(streamed));
  outcome.tool_durations_ms =
      co_await async::run_blocking([id = params.delegation_id] { return take_tool_durations(id); });
  co_return result;
}

}  // namespace zembric::runner
