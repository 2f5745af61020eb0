// What the agent's door adds to a call, beside what the call itself needs,
// in this process: a 6-byte `write` through the shell tool's executor (the
// door's judgement and the confined write) beside the same bytes written
// with open, write and close; a relayed `bash true` through the executor
// (the edit folders' turn, the guard's look and put-back, the confined
// command) beside `sh -c true` started directly under the same kernel
// confinement, with its supervisor and without; and the start of a hook's
// program (`sh -c 'cat >/dev/null'`) under a hook's confinement, without
// the supervisor. Each figure is CPU time per call: this process's own
// (every thread), and the children's it waited for (the supervisor and the
// program), apart.
//
// bench/door_cost prints these beside the same calls relayed through both
// daemons; ZEMBRIC_BENCH_DOOR_CALLS sets the calls of each (default 200).
//
// Usage: build/release/bench/door_cost_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "agent_reach/agent_run.hpp"
#include "agent_reach/reach.hpp"
#include "async/runtime.hpp"
#include "bench_folder.hpp"
#include "platform/child_process.hpp"
#include "user/local_tool_executor.hpp"

namespace {

using namespace zembric;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double cpu_ms(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Per call: this process's CPU, its waited-for children's, and wall-clock.
struct Cost {
  double own_ms = 0;
  double children_ms = 0;
  double wall_ms = 0;
};

template <typename Call>
Cost cost_of(int calls, Call&& call) {
  const auto own = cpu_ms(RUSAGE_SELF);
  const auto children = cpu_ms(RUSAGE_CHILDREN);
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) call();
  const std::chrono::duration<double, std::milli> wall = Clock::now() - start;
  return {(cpu_ms(RUSAGE_SELF) - own) / calls, (cpu_ms(RUSAGE_CHILDREN) - children) / calls,
          wall.count() / calls};
}

int calls_from_environment() {
  const char* given = std::getenv("ZEMBRIC_BENCH_DOOR_CALLS");
  const int n = given ? std::atoi(given) : 0;
  return n > 0 ? n : 200;
}

void report(benchmark::State& state, const std::string& name, const Cost& cost) {
  state.counters[name + "_own_cpu_ms"] = cost.own_ms;
  state.counters[name + "_children_cpu_ms"] = cost.children_ms;
  state.counters[name + "_wall_ms"] = cost.wall_ms;
}

// `argv` started under `bounds` and waited for, as a run of the door starts
// it, without the door.
void start_directly(async::Runtime& runtime, const platform::ChildBounds& bounds,
                    const fs::path& folder, std::vector<std::string> argv) {
  platform::ChildSpec spec;
  spec.argv = std::move(argv);
  spec.working_folder = folder;
  spec.stdin_mode = platform::ChildStdio::null;
  bounds.apply_to(spec);
  runtime.block_on([&]() -> async::Task<void> {
    auto child = platform::ChildProcess::spawn(co_await async::asio::this_coro::executor, spec);
    const auto run = co_await platform::run_child(child, {}, {}, {}, std::nullopt);
    if (run.status.code != 0) std::abort();
  });
}

// The run's kernel confinement and environment, without its supervisor:
// the program's own confined start.
platform::ChildBounds alone(const agent_reach::AgentRun& run) {
  auto bounds = run.bounds();
  bounds.ends_whole = false;
  return bounds;
}

void BM_DoorBesideDirect(benchmark::State& state) {
  const bench::BenchFolder root("zembric-door-bench");
  const auto folder = root.path() / "project";
  if (std::system(("git init -q '" + folder.string() + "'").c_str()) != 0) std::abort();
  const auto reach = std::make_shared<const agent_reach::AgentReach>(
      std::vector<agent_reach::AllowlistRule>{{"edit_path", folder.string()},
                                              {"read_path", folder.string()},
                                              {"bash_pattern", "true"}});
  async::Runtime runtime;
  user::LocalToolServices services;
  services.edit_turns = std::make_shared<agent_reach::EditFolderTurns>();
  services.guard_memory = std::make_shared<agent_reach::CommandGuardMemory>();
  const auto relayed = [&](protocol::ToolCallEnvelope call) {
    protocol::ToolResultEnvelope answer;
    runtime.block_on([&]() -> async::Task<void> {
      answer = co_await user::execute_local_tool(folder.string(), reach, call, services);
    });
    if (!answer.success) std::abort();
  };
  const protocol::ToolCallEnvelope write{"write", {{"path", "note.txt"}, {"content", "hello\n"}}};
  const protocol::ToolCallEnvelope bash_true{"bash", {{"command", "true"}}};
  // Bounds made once: a direct start pays for none of the door's work.
  const auto command =
      agent_reach::AgentRun::prepare(*reach, agent_reach::RunKind::relayed_command);
  const auto hook = agent_reach::AgentRun::prepare(*reach, agent_reach::RunKind::person_hook);
  const auto direct_file = folder / "direct.txt";
  const int calls = calls_from_environment();

  for (auto _ : state) {
    // What the first call of a chat learns of its folders is not counted.
    relayed(write);
    relayed(bash_true);
    report(state, "relayed_write", cost_of(calls, [&] { relayed(write); }));
    report(state, "direct_write", cost_of(calls, [&] {
             const int fd =
                 ::open(direct_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
             if (fd < 0 || ::write(fd, "hello\n", 6) != 6) std::abort();
             ::close(fd);
           }));
    report(state, "relayed_true", cost_of(calls, [&] { relayed(bash_true); }));
    report(state, "supervised_true", cost_of(calls, [&] {
             start_directly(runtime, command.bounds(), folder, {"/bin/sh", "-c", "true"});
           }));
    report(state, "confined_true", cost_of(calls, [&] {
             start_directly(runtime, alone(command), folder, {"/bin/sh", "-c", "true"});
           }));
    report(state, "confined_hook_program", cost_of(calls, [&] {
             start_directly(runtime, alone(hook), folder, {"/bin/sh", "-c", "cat >/dev/null"});
           }));
  }
}
BENCHMARK(BM_DoorBesideDirect)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
