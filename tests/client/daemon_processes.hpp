#pragma once
// The user daemons a test started, found by what only they carry (the test's
// own HOME in their environment and "--mode user" on their command line),
// stopped, and read through their log.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zembric::client {

std::vector<pid_t> user_daemons_with_home(const std::filesystem::path& home);

// The chats (`zembric-daemon … chat`) running with the test's HOME.
std::vector<pid_t> chats_with_home(const std::filesystem::path& home);

// Waits (bounded, generously) until exactly `count` such daemons run; the
// last list seen.
std::vector<pid_t> wait_for_user_daemon_count(const std::filesystem::path& home, std::size_t count);

// Ends the user daemons a test's command started (they outlive it): asked to
// shut down on `socket`, killed should they not go.
void stop_user_daemons(const std::filesystem::path& home, const std::string& socket);

// What the user daemons of the profile folder `product_dir` left in their
// log; empty before any wrote to it.
std::string user_daemon_log(const std::filesystem::path& product_dir);

}  // namespace zembric::client
