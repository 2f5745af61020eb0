#pragma once
// One admitted task from the opened envelope to the finished model run: the
// private work folder, the task's entries in the donor state, resuming the
// chat session's tool session or a cold start, the context files, the claude
// configuration folder, the MCP configuration that starts the bridge, the
// streaming or JSON run, a cold retry after a stale resume, and the
// clean-up, whatever happened.

#include <chrono>

#include "async/runtime.hpp"
#include "runner/model_run.hpp"
#include "runner/task_reporting.hpp"

namespace zembric::runner {

struct ExecuteOptions {
  std::chrono::milliseconds run_limit = kModelRunLimit;
};

// `task` must outlive the returned task (the runner task owns it).
async::Task<TaskRunOutcome> execute_task(const AssignedTask& task, ExecuteOptions options = {});

// execute_task as the runner task's executor.
TaskExecutor task_executor(ExecuteOptions options = {});

}  // namespace zembric::runner
