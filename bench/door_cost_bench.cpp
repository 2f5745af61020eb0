// What the agent's door adds to a call, beside what the call itself needs,
// in this process: a 6-byte `write` through the shell tool's executor (the
// door's judgement and the confined write) beside the same bytes written
// with open, write and close; a relayed `bash true` through the executor
// (the edit folders' turn, the guard's look and put-back, the confined
// command) beside `sh -c true` started directly under the same kernel
// confinement: with its supervisor as the door starts it (in namespaces of
// its own), with its supervisor judging the process calls instead (as where
// the kernel refuses the namespaces), and without any supervisor; and the
// start of a hook's program (`sh -c 'cat >/dev/null'`) under a hook's
// confinement, without the supervisor. The relayed command and the
// program starts are taken in turn, one of each at a time. Each figure is
// CPU time per call: this process's own (every thread), and the children's
// it waited for (the supervisor and the program), apart.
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
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_reach/agent_run.hpp"
#include "agent_reach/reach.hpp"
#include "async/runtime.hpp"
#include "bench_environment.hpp"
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

// Calls compared with each other, taken in turn (one of each, `calls`
// times), so that a change of the machine's load weighs on each alike.
struct Turn {
  std::string name;
  std::function<void()> call;
  Cost cost;
};

void take_turns(int calls, std::vector<Turn>& turns) {
  for (int i = 0; i < calls; ++i) {
    for (auto& turn : turns) {
      const auto one = cost_of(1, turn.call);
      turn.cost.own_ms += one.own_ms / calls;
      turn.cost.children_ms += one.children_ms / calls;
      turn.cost.wall_ms += one.wall_ms / calls;
    }
  }
}

void report(benchmark::State& state, const std::string& name, const Cost& cost) {
  state.counters[name + "_own_cpu_ms"] = cost.own_ms;
  state.counters[name + "_children_cpu_ms"] = cost.children_ms;
  state.counters[name + "_wall_ms"] = cost.wall_ms;
}

enum class Start { as_the_door_does, without_supervisor };

// `argv` started under `bounds` and waited for, without the door: as a run
// of the door starts it, or confined without the supervisor.
void start_directly(async::Runtime& runtime, const platform::ChildBounds& bounds,
                    const fs::path& folder, std::vector<std::string> argv,
                    Start start = Start::as_the_door_does) {
  platform::ChildSpec spec;
  spec.argv = std::move(argv);
  spec.working_folder = folder;
  spec.stdin_mode = platform::ChildStdio::null;
  bounds.apply_to(spec);
  if (start == Start::without_supervisor) {
    // A confined child that is not detached always gets its supervisor (the
    // namespaces or the judgement that keep its tree in); a detached one is
    // the platform's one confined start without it: the same Landlock
    // rules, system call filter and limits put on right before the exec,
    // with a session of its own instead of a process group and no death
    // signal, neither of which costs a measurable share of a start.
    spec.ends_whole = false;
    spec.detached = true;
  }
  runtime.block_on([&]() -> async::Task<void> {
    auto child = platform::ChildProcess::spawn(co_await async::asio::this_coro::executor, spec);
    const auto run = co_await platform::run_child(child, {}, {}, {}, std::nullopt);
    if (run.status.code != 0) std::abort();
  });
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
  const int calls = bench::count_from_environment("ZEMBRIC_BENCH_DOOR_CALLS", 200);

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
    const auto sh_true = [&](const platform::ChildBounds& bounds, Start start) {
      start_directly(runtime, bounds, folder, {"/bin/sh", "-c", "true"}, start);
    };
    std::vector<Turn> starts{
        {"relayed_true", [&] { relayed(bash_true); }, {}},
        {"supervised_true", [&] { sh_true(command.bounds(), Start::as_the_door_does); }, {}},
        // The namespaces' share of the supervised start: the same supervisor
        // where the kernel refuses them (the tests' seam), judging the
        // tree's process calls instead.
        {"judged_true",
         [&] {
           ::setenv(platform::kNoUserNamespacesVariable, "1", 1);
           sh_true(command.bounds(), Start::as_the_door_does);
           ::unsetenv(platform::kNoUserNamespacesVariable);
         },
         {}},
        {"confined_true", [&] { sh_true(command.bounds(), Start::without_supervisor); }, {}},
        {"confined_hook_program",
         [&] {
           start_directly(runtime, hook.bounds(), folder, {"/bin/sh", "-c", "cat >/dev/null"},
                          Start::without_supervisor);
         },
         {}},
    };
    take_turns(calls, starts);
    for (const auto& turn : starts) report(state, turn.name, turn.cost);
  }
}
BENCHMARK(BM_DoorBesideDirect)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
