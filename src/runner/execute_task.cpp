#include "runner/execute_task.hpp"

#include "async/blocking.hpp"
#include "log/log.hpp"
#include "runner/claude_isolation.hpp"
#include "runner/cli_invocation.hpp"
#include "runner/log_target.hpp"
#include "runner/task_preparation.hpp"
#include "runner/tool_durations.hpp"
#include "runner/work_folder.hpp"
#include "runner/workdir_context.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace zembric::runner {

namespace fs = std::filesystem;

namespace {

// What a task made that must go when it ends.
struct TaskResources {
  util::Uuid task_id;
  std::optional<fs::path> work_dir;
  std::optional<fs::path> mcp_config;
  std::optional<fs::path> gemini_home;
  bool task_claude_config = false;
};

// What the tool finds on disk when it starts.
struct ToolSetupRequest {
  util::Uuid task_id;
  std::optional<util::Uuid> session_id;
  std::string prompt;
  // Laid into the work folder unless the tool resumes its own session.
  bool apply_context = false;
  std::optional<protocol::ContextBundle> bundle;
  ToolIsolation isolation = ToolIsolation::config_folder;
  bool mcp_config = false;
};

struct ToolSetup {
  std::optional<fs::path> work_dir;
  WorkdirContext context;
  std::optional<fs::path> claude_config;
  std::optional<fs::path> gemini_home;
  std::optional<fs::path> mcp_config;
  // Without its MCP config the tool still runs, only without the relay.
  std::exception_ptr mcp_failure;
  // Ends the task; what was made before it is listed all the same, so that
  // it is removed.
  std::exception_ptr failure;
};

// Blocking file work, all in one trip to the blocking pool: each trip costs
// two thread wake-ups, and on a busy machine each of those can cost the user
// milliseconds before the tool starts.
ToolSetup set_up_tool(ToolSetupRequest request) {
  ToolSetup setup;
  setup.context.prompt = request.prompt;
  try {
    sweep_work_folders(fs::file_time_type::clock::now(), kWorkFolderGrace);
    setup.work_dir = create_work_folder(request.task_id);
    if (request.apply_context) {
      setup.context = apply_context_bundle_to_workdir(std::move(request.prompt),
                                                      std::move(request.bundle), *setup.work_dir);
    }
    sweep_idle_claude_sessions(fs::file_time_type::clock::now());
    if (request.isolation == ToolIsolation::config_folder) {
      setup.claude_config = prepare_claude_isolation(request.task_id, request.session_id);
    }
    if (request.isolation == ToolIsolation::home_folder) {
      setup.gemini_home = prepare_gemini_home(request.task_id);
    }
    if (request.mcp_config) {
      try {
        setup.mcp_config = write_mcp_config(request.task_id);
      } catch (const std::exception&) {
        setup.mcp_failure = std::current_exception();
      }
    }
  } catch (const std::exception&) {
    setup.failure = std::current_exception();
  }
  return setup;
}

void release_resources(const TaskResources& made) {
  if (made.mcp_config) {
    std::error_code error;
    fs::remove(*made.mcp_config, error);
    if (error) {
      ZLOG_WARN(kRunnerLogTarget, "failed to clean up MCP config file",
                {"path", made.mcp_config->string()}, {"error", error.message()});
    }
  }
  if (made.work_dir) remove_work_folder(*made.work_dir, made.task_id);
  if (made.gemini_home) {
    std::error_code error;
    fs::remove_all(*made.gemini_home, error);
  }
  if (made.task_claude_config) remove_task_claude_config(made.task_id);
}

async::Task<TaskRunOutcome> run_streaming(const AssignedTask& task, StreamingRunParams params,
                                          const std::optional<protocol::ContextBundle>& bundle,
                                          std::optional<std::string> retry_prompt) {
  auto& state = task.state;
  const auto session_id = bundle ? bundle->session_id : std::nullopt;
  auto result = co_await run_model_cli_streaming(params);
  if (result.stale_resume) {
    if (state && session_id) state->forget_cli_session(*session_id);
    ZLOG_WARN(kRunnerLogTarget, "resume target was stale \u2014 retrying cold with full context",
              {"task_id", task.assignment.task_id.to_string()});
    auto context = co_await async::run_blocking(
        [prompt = retry_prompt.value_or(params.prompt), bundle, work = params.work_dir] {
          return apply_context_bundle_to_workdir(prompt, bundle, work);
        });
    params.prompt = std::move(context.prompt);
    params.system_prompt_file = std::move(context.system_prompt_file);
    params.resume_session_id.reset();
    result = co_await run_model_cli_streaming(std::move(params));
  }
  if (state && session_id && result.cli_session_id) {
    state->remember_cli_session(*session_id, *result.cli_session_id);
  }
  co_return std::move(result.outcome);
}

}  // namespace

async::Task<TaskRunOutcome> execute_task(const AssignedTask& task, ExecuteOptions options) {
  const auto& task_id = task.assignment.task_id;
  auto prepared = prepare_task(task.assignment, task.choice, task.session.get(), task.state.get());
  const auto started_at = std::chrono::steady_clock::now();

  TaskResources made;
  made.task_id = task_id;
  std::exception_ptr failure;
  std::optional<TaskRunOutcome> outcome;
  try {
    const auto& bundle = prepared.context_bundle;
    auto& state = task.state;
    if (state && bundle) {
      state->set_delegation_mcp_catalog(task_id, bundle->mcp_catalog);
      state->set_delegation_hook_catalog(task_id, bundle->hook_catalog);
    }
    std::optional<std::string> resume;
    if (state && bundle && bundle->session_id)
      resume = state->lookup_cli_session(*bundle->session_id);
    std::optional<std::string> retry_prompt;
    if (resume) retry_prompt = prepared.prompt;

    const auto session_id = bundle ? bundle->session_id : std::nullopt;
    const auto tool = prepared.tool;
    auto setup = co_await async::run_blocking(
        [request = ToolSetupRequest{.task_id = task_id,
                                    .session_id = session_id,
                                    .prompt = prepared.prompt,
                                    .apply_context = !resume,
                                    .bundle = resume ? std::nullopt : bundle,
                                    .isolation = profile_of(tool).isolation,
                                    .mcp_config = task.session != nullptr}]() mutable {
          return set_up_tool(std::move(request));
        });
    made.work_dir = setup.work_dir;
    made.gemini_home = setup.gemini_home;
    made.mcp_config = setup.mcp_config;
    made.task_claude_config = setup.claude_config && !session_id;
    if (setup.failure) std::rethrow_exception(setup.failure);
    auto& context = setup.context;
    const auto& isolation = setup.claude_config;
    if (task.session) {
      if (made.mcp_config) {
        ZLOG_INFO(kRunnerLogTarget, "MCP config written", {"path", made.mcp_config->string()},
                  {"delegation_id", task_id.to_string()});
      } else {
        ZLOG_WARN(kRunnerLogTarget, "failed to write MCP config \u2014 running without tool relay",
                  {"task_id", task_id.to_string()},
                  {"error", util::error_chain_text(setup.mcp_failure)});
      }
      StreamingRunParams params{.started_at = started_at,
                                .model = prepared.model,
                                .prompt = std::move(context.prompt),
                                .relay_tx = task.relay_tx,
                                .session = task.session,
                                .work_dir = *made.work_dir,
                                .mcp_config_path = made.mcp_config,
                                .system_prompt_file = context.system_prompt_file,
                                .delegation_id = task_id,
                                .resume_session_id = resume,
                                .claude_config_dir = isolation,
                                .gemini_home = made.gemini_home,
                                .tool = tool,
                                .limit = options.run_limit};
      outcome = co_await run_streaming(task, std::move(params), bundle, std::move(retry_prompt));
    } else {
      ModelRunParams params{.tool = tool,
                            .model = prepared.model,
                            .prompt = std::move(context.prompt),
                            .work_dir = *made.work_dir,
                            .json_output = true,
                            .mcp_config_path = std::nullopt,
                            .system_prompt_file = context.system_prompt_file,
                            .claude_config_dir = isolation,
                            .gemini_home = made.gemini_home,
                            .limit = options.run_limit};
      auto result = co_await run_model_cli_sequence(std::move(params));
      TaskRunOutcome run;
      run.tool_durations_ms =
          co_await async::run_blocking([task_id] { return take_tool_durations(task_id); });
      run.duration_ms = util::milliseconds_since(started_at);
      run.output = std::move(result.parsed.text);
      run.prompt_tokens = result.parsed.input_tokens;
      run.completion_tokens = result.parsed.output_tokens;
      run.thinking_tokens = result.parsed.thinking_tokens;
      run.active_ms = result.parsed.duration_ms != 0 ? result.parsed.duration_ms : run.duration_ms;
      run.exit_code = result.exit_code;
      run.error_report = std::move(result.error_report);
      outcome = std::move(run);
    }
  } catch (const std::exception&) {
    failure = std::current_exception();
  }
  // The clean-up owns copies of what it removes: it runs to its end even when
  // this task is being cancelled.
  co_await async::run_blocking([made] { release_resources(made); });
  if (task.state) {
    task.state->release_delegation_mcp_state(task_id);
    task.state->release_delegation_hooks(task_id);
    task.state->end_task(task_id);
  }
  if (failure) std::rethrow_exception(failure);
  co_return std::move(*outcome);
}

TaskExecutor task_executor(ExecuteOptions options) {
  return [options](const AssignedTask& task) { return execute_task(task, options); };
}

}  // namespace zembric::runner
