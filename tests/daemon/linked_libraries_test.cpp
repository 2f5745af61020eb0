// The program links none of the libraries it loads on first use: commands
// that make no web request and never touch the keychain (--version, help,
// mcp-bridge, IPC-only commands) start without mapping them.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/run_process.hpp"

namespace zembric::daemon {
namespace {

TEST(LinkedLibrariesTest, CurlAndTheKeychainLibrariesAreNotLinked) {
  const auto run = test::run_process({"readelf", "--dynamic", "--wide", ZEMBRIC_DAEMON_BINARY});
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::string> needed;
  std::istringstream lines(run.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("(NEEDED)") != std::string::npos) needed.push_back(line);
  }
  ASSERT_FALSE(needed.empty());
  for (const auto& line : needed) {
    for (const char* loaded_on_use : {"libcurl", "libsecret", "libglib", "libgio", "libgobject"}) {
      EXPECT_EQ(line.find(loaded_on_use), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace zembric::daemon
