#pragma once
// Runs a program to its end and collects its exit status and output: the way
// tests drive whole processes (the daemon, peers like socat and python).

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zembric::test {

struct ProcessResult {
  int status = -1;  // exit status, or 128 + signal number
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;  // written to standard input, then closed
  // Variables set (a value) or removed (nullopt) on top of this environment.
  std::map<std::string, std::optional<std::string>> env;
};

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace zembric::test
