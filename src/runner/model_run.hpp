#pragma once
// Running a model tool for a task: as a child process in the task's work
// folder, in its own process group, with the prompt written to its standard
// input while its output is drained, and the whole run under one limit at
// which the group is killed and reaped.
//
// A task without a session key runs the tool for one JSON result, and once
// more as plain text when that attempt errs or fails; a task with one runs it
// streaming, each answer piece sealed and sent as it arrives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "protocol/envelope_sealer.hpp"
#include "runner/cli_output.hpp"
#include "runner/model_tool.hpp"
#include "runner/task_outcome.hpp"
#include "util/uuid.hpp"

namespace zembric::runner {

inline constexpr std::chrono::seconds kModelRunLimit{300};
// What is kept of the tool's output; more is dropped.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{32} << 20;
inline constexpr std::size_t kMaxLineBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxStderrBytes = std::size_t{1} << 20;

struct ModelRunParams {
  ModelTool tool = ModelTool::claude;
  std::string model;
  std::string prompt;
  std::filesystem::path work_dir;
  bool json_output = false;
  std::optional<std::filesystem::path> mcp_config_path;
  std::optional<std::filesystem::path> system_prompt_file;
  std::optional<std::filesystem::path> claude_config_dir;
  std::optional<std::filesystem::path> gemini_home;
  std::chrono::milliseconds limit = kModelRunLimit;
};

struct ModelCliOutput {
  std::string stdout_text;
  std::int32_t exit_code = 0;
  std::string stderr_text;
};

// One child run. Fails with "spawning `{}` — {hint}", "writing prompt to
// stdin" (also when the tool ends without taking all of its prompt),
// "subprocess exceeded {}s timeout" (the group killed and reaped) or
// "subprocess I/O".
async::Task<ModelCliOutput> run_model_cli(ModelRunParams params);

struct NonStreamingResult {
  ParsedCliResult parsed;
  std::int32_t exit_code = 0;
  std::string error_report;
};

// JSON attempt, then plain text when it errs, exits non-zero or prints
// nothing. Fails with "plain-text subprocess run" over the second error.
async::Task<NonStreamingResult> run_model_cli_sequence(ModelRunParams params);

void log_model_cli_completion(std::string_view program, std::string_view stdout_text,
                              std::string_view stderr_text, std::int32_t exit_code);

struct StreamingRunParams {
  std::chrono::steady_clock::time_point started_at;
  std::string model;
  std::string prompt;
  std::shared_ptr<FrameSink> relay_tx;
  std::shared_ptr<const protocol::EnvelopeSealer> session;
  std::filesystem::path work_dir;
  std::optional<std::filesystem::path> mcp_config_path;
  std::optional<std::filesystem::path> system_prompt_file;
  util::Uuid delegation_id;
  std::optional<std::string> resume_session_id;
  std::optional<std::filesystem::path> claude_config_dir;
  std::optional<std::filesystem::path> gemini_home;
  ModelTool tool = ModelTool::claude;
  std::chrono::milliseconds limit = kModelRunLimit;
};

struct StreamingRunResult {
  TaskRunOutcome outcome;
  std::optional<std::string> cli_session_id;
  bool stale_resume = false;
};

async::Task<StreamingRunResult> run_model_cli_streaming(StreamingRunParams params);

}  // namespace zembric::runner
