// What starting a program that ends whole costs this process, beside a plain
// start: `true` run through its supervisor and started alone, each measured
// as this process's own CPU time per run (getrusage), with a large heap in
// this process (the argument, in MiB) and without. The supervisor is a
// program of its own: a daemon that holds much memory pays no more for it.
// Reported: the CPU milliseconds of each and their ratio (goal: under 2).
//
// Usage: build/release/bench/supervised_spawn_bench

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstring>
#include <memory>

#include "platform/child_process.hpp"

namespace {

using namespace zembric;
namespace asio = boost::asio;

double own_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// This process's CPU milliseconds per run of `true`, `runs` times.
double cpu_ms_per_run(bool ends_whole, int runs) {
  platform::ChildSpec spec;
  spec.argv = {"true"};
  spec.stdin_mode = platform::ChildStdio::null;
  spec.ends_whole = ends_whole;
  asio::io_context context;
  const auto before = own_cpu_ms();
  for (int i = 0; i < runs; ++i) {
    auto child = platform::ChildProcess::spawn(context.get_executor(), spec);
    auto done = asio::co_spawn(
        context,
        [&]() -> asio::awaitable<platform::ChildRun> {
          co_return co_await platform::run_child(child, {}, {}, {}, std::nullopt);
        },
        asio::use_future);
    context.restart();
    context.run();
    done.get();
  }
  return (own_cpu_ms() - before) / runs;
}

void BM_SupervisedTrueBesidePlain(benchmark::State& state) {
  // Touched, so that every page is this process's own.
  const auto size = static_cast<std::size_t>(state.range(0)) << 20;
  std::unique_ptr<char[]> ballast(size > 0 ? new char[size] : nullptr);
  if (size > 0) std::memset(ballast.get(), 1, size);
  constexpr int kRuns = 50;
  for (auto _ : state) {
    const auto plain = cpu_ms_per_run(false, kRuns);
    const auto supervised = cpu_ms_per_run(true, kRuns);
    state.counters["plain_cpu_ms"] = plain;
    state.counters["supervised_cpu_ms"] = supervised;
    state.counters["ratio"] = plain > 0 ? supervised / plain : 0;
    state.counters["goal_ratio_under"] = 2;
  }
}
BENCHMARK(BM_SupervisedTrueBesidePlain)
    ->Arg(0)
    ->Arg(1024)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
