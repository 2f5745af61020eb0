#pragma once
// A process a confined command starts tells the test who it is. In a PID
// namespace of its own, with a /proc of that namespace, its id there is
// another number than the test knows it by: it tells its namespace too, and
// the test finds it by both.

#include <sys/types.h>

#include <optional>
#include <string>

namespace zembric::test {

// Shell words that print who the shell running them is: its id as its /proc
// shows it and its PID namespace.
inline constexpr const char* kTellWhoIAm =
    "read -r pid rest < /proc/self/stat && echo $pid $(readlink /proc/self/ns/pid)";

// The id this process knows the teller by, from what kTellWhoIAm printed;
// nothing once it has ended (or when `told` says nothing).
std::optional<pid_t> told_process(const std::string& told);

}  // namespace zembric::test
