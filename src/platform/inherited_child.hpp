#pragma once
// Running a program that shares everything with this process: standard
// streams, environment, working folder and the console's process group. The
// caller blocks until the child ends. No other descriptor is passed on, here
// or to a background child.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace zembric::platform {

enum class ProgramLookup {
  exact_path,   // `program` is run as given
  search_path,  // a bare name is looked up in PATH, as the shell would
};

// Starts `program` with `args` (argv[0] is `program` itself) and waits for it,
// leaving the terminal's interrupt and quit to it (ignored here meanwhile),
// and passing SIGHUP and SIGTERM on to it: this process ends after it does.
// Returns its exit status, or 128 + the signal number when a signal ended it.
// Throws util::OsError when the child cannot be started.
int run_inherited_child(const std::string& program, const std::vector<std::string>& args,
                        ProgramLookup lookup);

// The path of the running executable; empty when the system cannot say.
std::filesystem::path current_executable_path();

// Starts `program` in a session of its own (no controlling terminal: closing
// this process's terminal does not hang it up), with all three standard
// streams on /dev/null (it must never write into this process's output or
// hold its terminal open; a background daemon logs to its own file), except
// standard error on `error_descriptor` when one is given. Returns its process
// id without waiting. Throws util::OsError when it cannot be started.
int spawn_background_child(const std::string& program, const std::vector<std::string>& args,
                           int error_descriptor = -1);

// Collects a background child that has ended; true when it has (or is gone).
bool reap_if_ended(int pid);

// How a background child ended, collected now: its exit status, or 128 + the
// signal number; -1 when it was collected before. Nothing while it runs.
std::optional<int> exit_status_if_ended(int pid);

}  // namespace zembric::platform
