// What the guard that puts back git's and the project's settings costs a
// relayed `true`, through the shell tool as the user daemon runs it
// (snapshot, the command under its bounds, put-back), in three folders:
// a small repository; the same repository beside a git-ignored
// node_modules-like tree of 20000 folders with eight files each; and a
// folder of 250 repositories. The calls alternate between the folders, so
// that what else the machine does weighs on each alike; each figure is the
// median. Reported: the milliseconds per call in each, the ratios to the
// small repository (goals: at most 1.5 beside the tree, at most 3 among the
// repositories), and how much more private memory the process holds after
// those calls than after the first one in the small repository (goal: at
// most 16 MiB), while the chat that ran them lasts and after it has ended.
// ZEMBRIC_BENCH_GUARD_ROUNDS sets the number of calls in each (default 30),
// ZEMBRIC_BENCH_GUARD_PACKAGES the packages of 50 folders in the tree
// (default 399), to see the cost near the guard's bound.
//
// Usage: build/release/bench/command_guard_bench

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_reach/reach.hpp"
#include "async/runtime.hpp"
#include "bench_environment.hpp"
#include "bench_folder.hpp"
#include "user/local_tool_executor.hpp"

namespace {

using namespace zembric;
namespace fs = std::filesystem;

using bench::BenchFolder;

void write_file(const fs::path& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    std::abort();
  }
  ::close(fd);
}

// A repository as `git init` makes it, copied from `made` (git is started
// once, not 250 times).
void small_repository(const fs::path& folder, const fs::path& made) {
  fs::create_directories(folder / "src");
  fs::copy(made / ".git", folder / ".git", fs::copy_options::recursive);
  write_file(folder / ".gitignore", "node_modules/\n");
  write_file(folder / "package.json", "{\"name\":\"bench\"}\n");
  for (int i = 0; i < 20; ++i) write_file(folder / "src" / (std::to_string(i) + ".js"), "x\n");
}

// 399 packages of 50 folders each, eight files in every folder.
void node_modules_tree(const fs::path& folder, int packages) {
  for (int p = 0; p < packages; ++p) {
    const auto package = folder / "node_modules" / ("package-" + std::to_string(p));
    std::vector<fs::path> folders{package};
    for (int d = 0; d < 7; ++d) {
      const auto middle = package / ("lib" + std::to_string(d));
      folders.push_back(middle);
      for (int e = 0; e < 6; ++e) folders.push_back(middle / ("part" + std::to_string(e)));
    }
    for (const auto& made : folders) {
      fs::create_directories(made);
      for (int f = 0; f < 8; ++f) write_file(made / ("file" + std::to_string(f) + ".js"), "x\n");
    }
  }
}

// Folders older than the file system's timestamps can blur, as a tree
// installed earlier is: what the guard read of them may be kept.
void age(const fs::path& top) {
  const timespec long_ago[2] = {{::time(nullptr) - 600, 0}, {::time(nullptr) - 600, 0}};
  ::utimensat(AT_FDCWD, top.c_str(), long_ago, AT_SYMLINK_NOFOLLOW);
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    if (entry.is_directory() && !entry.is_symlink()) {
      ::utimensat(AT_FDCWD, entry.path().c_str(), long_ago, AT_SYMLINK_NOFOLLOW);
    }
  }
  // Their times of status change cannot be set back: they must lie behind
  // too.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
}

long private_kib() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::string line;
  long total = 0;
  while (std::getline(rollup, line)) {
    if (line.starts_with("Private_Clean:") || line.starts_with("Private_Dirty:")) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// One chat's relayed `true` in `folder`, granted to edit, and what the
// guard keeps of it between the chat's commands.
struct Place {
  fs::path folder;
  std::shared_ptr<const agent_reach::AgentReach> reach;
  std::shared_ptr<agent_reach::CommandGuardMemory> memory;
  std::vector<double> ms;
};

void BM_GuardedTrueCommand(benchmark::State& state) {
  const BenchFolder root("zembric-guard-bench");
  const auto small = root.path() / "small";
  const auto beside_tree = root.path() / "tree";
  const auto repositories = root.path() / "repositories";
  const auto made = root.path() / "made";
  const auto command = "git init -q '" + made.string() + "'";
  if (std::system(command.c_str()) != 0) std::abort();
  small_repository(small, made);
  small_repository(beside_tree, made);
  node_modules_tree(beside_tree,
                    bench::count_from_environment("ZEMBRIC_BENCH_GUARD_PACKAGES", 399));
  for (int r = 0; r < 250; ++r) {
    small_repository(repositories / ("repo-" + std::to_string(r)), made);
  }
  age(root.path());

  std::vector<Place> places;
  for (const auto& folder : {small, beside_tree, repositories}) {
    places.push_back({folder,
                      std::make_shared<const agent_reach::AgentReach>(
                          std::vector<agent_reach::AllowlistRule>{{"edit_path", folder.string()},
                                                                  {"read_path", folder.string()},
                                                                  {"bash_pattern", "true"}}),
                      std::make_shared<agent_reach::CommandGuardMemory>(),
                      {}});
  }
  async::Runtime runtime;
  auto services = std::make_unique<user::LocalToolServices>();
  services->edit_turns = std::make_shared<agent_reach::EditFolderTurns>();
  const auto call = [&](const Place& place) {
    services->guard_memory = place.memory;
    protocol::ToolResultEnvelope answer;
    runtime.block_on([&]() -> async::Task<void> {
      answer = co_await user::execute_local_tool(place.folder.string(), place.reach,
                                                 {"bash", {{"command", "true"}}}, *services);
    });
    if (!answer.success) {
      state.SkipWithError(answer.error.value_or("the command failed").c_str());
      return false;
    }
    return true;
  };

  for (auto _ : state) {
    if (!call(places[0])) return;
    const auto private_before = private_kib();
    for (auto& place : places) {
      if (!call(place)) return;
    }
    for (int n = 0, last = bench::count_from_environment("ZEMBRIC_BENCH_GUARD_ROUNDS", 30);
         n < last; ++n) {
      for (auto& place : places) {
        const auto start = std::chrono::steady_clock::now();
        if (!call(place)) return;
        place.ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
      }
    }
    const auto private_during = private_kib();
    services.reset();
    for (auto& place : places) place.memory.reset();
    const auto private_after = private_kib();
    const auto small_ms = median(places[0].ms);
    state.counters["small_repository_ms"] = small_ms;
    state.counters["beside_20000_folders_ms"] = median(places[1].ms);
    state.counters["among_250_repositories_ms"] = median(places[2].ms);
    state.counters["tree_ratio"] = median(places[1].ms) / small_ms;
    state.counters["repositories_ratio"] = median(places[2].ms) / small_ms;
    state.counters["private_growth_MiB"] =
        static_cast<double>(private_during - private_before) / 1024.0;
    state.counters["private_growth_after_chat_MiB"] =
        static_cast<double>(private_after - private_before) / 1024.0;
  }
}
BENCHMARK(BM_GuardedTrueCommand)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
