#pragma once
// What a short helper program prints: a program run with no input, its
// errors discarded and no descriptor of ours beyond the standard three, for
// the one answer it writes on standard output.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace zembric::platform {

struct OutputRun {
  // A path, or a bare name looked up on this process's PATH.
  std::filesystem::path program;
  std::vector<std::string> args;
  // Where it runs; this process's working folder when none.
  std::optional<std::filesystem::path> folder;
  // Its whole environment ("NAME=value"); this process's when none.
  std::optional<std::vector<std::string>> environment;
  // Past either bound the program is killed and there is no answer.
  std::optional<std::chrono::milliseconds> time_limit;
  std::size_t max_output = std::numeric_limits<std::size_t>::max();
};

// Its standard output when it exits with status 0 within its bounds; none
// when it cannot start, fails or overruns.
std::optional<std::string> program_output(OutputRun run);

}  // namespace zembric::platform
