// The shell tool answering a command that prints without pause for a whole
// minute (`yes`): the output kept for the answer is bounded by construction,
// so the process's peak resident memory must stay near its level before the
// call while gigabytes pass through the pipe. Reported: the peak RSS growth
// in MiB (goal: under 16), the GiB the command printed and the size of the
// answer's stdout.
// The length of the run can be shortened with ZEMBRIC_BENCH_SHELL_SECONDS.
//
// Usage: build/release/bench/shell_output_bench

#include <benchmark/benchmark.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent_reach/reach.hpp"
#include "async/runtime.hpp"
#include "bench_environment.hpp"
#include "user/local_tool_executor.hpp"

namespace {

using namespace zembric;

long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

void BM_EndlessShellOutput(benchmark::State& state) {
  const auto seconds = bench::count_from_environment("ZEMBRIC_BENCH_SHELL_SECONDS", 60);
  // The byte count goes to standard error, which the answer keeps whole.
  const std::string command =
      "{ timeout " + std::to_string(seconds) + " yes | tee /dev/fd/3 | wc -c >&2; } 3>&1";
  async::Runtime runtime;
  const user::LocalToolServices services;
  const auto reach = std::make_shared<const agent_reach::AgentReach>(
      std::vector<agent_reach::AllowlistRule>{{"bash_pattern", "*"}});
  for (auto _ : state) {
    const auto before = peak_rss_kib();
    protocol::ToolResultEnvelope answer;
    runtime.block_on([&]() -> async::Task<void> {
      answer = co_await user::execute_local_tool(std::nullopt, reach,
                                                 {"bash", {{"command", command}}}, services);
    });
    const auto grown = peak_rss_kib() - before;
    if (!answer.result) {
      state.SkipWithError(answer.error.value_or("no result").c_str());
      break;
    }
    state.counters["peak_rss_growth_MiB"] = static_cast<double>(grown) / 1024.0;
    state.counters["goal_under_MiB"] = 16;
    state.counters["printed_GiB"] =
        std::stod((*answer.result)["stderr"].get<std::string>()) / (1024.0 * 1024.0 * 1024.0);
    state.counters["stdout_kept_bytes"] =
        static_cast<double>((*answer.result)["stdout"].get<std::string>().size());
  }
}
BENCHMARK(BM_EndlessShellOutput)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
