#include "launcher/run_daemon.hpp"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/inherited_child.hpp"
#include "util/error.hpp"

namespace zembric::launcher {

int run_daemon(const std::vector<std::string>& args) {
  std::string program = kDaemonProgram;
  auto lookup = platform::ProgramLookup::search_path;
  if (const auto self = platform::current_executable_path(); self.has_parent_path()) {
    const auto beside = self.parent_path() / kDaemonProgram;
    // Anything whose metadata can be read counts; running it may still fail.
    std::error_code ec;
    if (std::filesystem::exists(beside, ec)) {
      program = beside.string();
      lookup = platform::ProgramLookup::exact_path;
    }
  }
  try {
    return platform::run_inherited_child(program, args, lookup);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "zembric: failed to spawn %s: %s\n", program.c_str(), error.what());
    return 1;
  }
}

}  // namespace zembric::launcher
