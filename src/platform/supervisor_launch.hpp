#pragma once
// What this process and the supervisor program (src/platform/supervisor/)
// share: how the supervisor is told what to start, and how a start that
// failed is reported back. The supervisor is started with the program's
// standard streams and these descriptors:
//   3  the failure report (a pipe; one ChildFailure, or nothing once the
//      program has started)
//   4  the launch record (a memory file: SupervisorLaunch, the filter's
//      statements, the rights of the grants in /proc, then the strings)
//   5  the Landlock ruleset, when the launch has one
// and an empty environment: the program's environment is data, never the
// supervisor's own (a loader variable among it would run in the supervisor,
// outside the confinement).

#include <linux/filter.h>

#include <cstdint>

namespace zembric::platform {

inline constexpr const char* kSupervisorProgram = "zembric-supervisor";

inline constexpr int kSupervisorReportFd = 3;
inline constexpr int kSupervisorLaunchFd = 4;
inline constexpr int kSupervisorRulesetFd = 5;

inline constexpr std::uint32_t kSupervisorLaunchMagic = 0x7a737631;  // "zsv1"

enum SupervisorFlag : std::uint32_t {
  // The ruleset at kSupervisorRulesetFd is put on the program.
  kLaunchRuleset = 1U << 0,
  // The program runs in a user and PID namespace of its own (and a mount
  // namespace, where it sees a /proc of its own when the kernel lets it
  // mount one).
  kLaunchOwnNamespaces = 1U << 1,
  // A working folder follows the program in the strings.
  kLaunchFolder = 1U << 2,
  // Every call of the program's tree that changes a file's mode, owner,
  // times or extended attributes is kept to its writable grants: by
  // read-only mounts around them where its namespace's first process can
  // make them, else by the supervisor's judgement.
  kLaunchJudgeAttributes = 1U << 3,
  // And every call that names another process
  // (ProcessIsolation::supervisor_judges).
  kLaunchJudgeProcessCalls = 1U << 4,
  // The writable folders are reached with no link followed on their paths
  // (Confinement::folders_with_no_link).
  kLaunchFoldersWithNoLink = 1U << 5,
  // With kLaunchJudgeAttributes, every call that writes, makes, renames
  // or removes a file by name is judged against the kept places too
  // (supervisor/name_judge.hpp): without namespaces, or with them where a
  // kept name is not there yet, which no read-only bind can keep.
  kLaunchJudgeNames = 1U << 6,
};

// Followed by `filter_length` sock_filter statements, the rights (a
// std::uint64_t each) of the `proc_grant_count` grants in /proc, then
// NUL-terminated strings: the program's path, the working folder (with
// kLaunchFolder), the `argument_count` arguments, the `environment_count`
// entries, the folders and single files the program may write
// (`writable_folder_count`, `writable_file_count`), the places of the
// grants in /proc, relative to it (ProcGrant), and the places kept as they
// are inside the writable ones (`kept_count`, Confinement::kept).
struct SupervisorLaunch {
  std::uint32_t magic = kSupervisorLaunchMagic;
  std::uint32_t flags = 0;
  std::uint32_t filter_length = 0;
  std::uint32_t argument_count = 0;
  std::uint32_t environment_count = 0;
  std::uint32_t writable_folder_count = 0;
  std::uint32_t writable_file_count = 0;
  std::uint32_t proc_grant_count = 0;
  std::uint32_t kept_count = 0;
  // The program's tree's limits (TreeLimits); all ones: left as inherited.
  std::uint64_t max_processes = ~std::uint64_t{0};
  std::uint64_t max_memory = ~std::uint64_t{0};
};

// What the child was doing when it gave up: an error of a step before the
// exec must not read as a program that cannot be run.
enum class ChildStep : int {
  exec,
  session,
  group,
  death_signal,
  streams,
  folder,
  confinement,
  supervisor,
  supervisor_start,
  namespaces,
};

// Sent whole in one write, which a pipe keeps in one piece.
struct ChildFailure {
  ChildStep step;
  int error;
};

}  // namespace zembric::platform
