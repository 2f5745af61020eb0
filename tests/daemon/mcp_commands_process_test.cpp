// The `mcp` policy commands as whole processes.

#include <gtest/gtest.h>

#include <future>

#include "support/run_process.hpp"
#include "support/temp_home.hpp"

namespace zembric::daemon {
namespace {

// Runs the daemon binary as child processes in a temporary home and checks what the policy
// commands print, return and store. The processes are given the same HOME, so what one command
// leaves for the next is the policy file on disk. One test edits that file from two processes at
// once and then lists it; the other puts unreadable text there and expects it back unchanged.
class McpCommandsProcessTest : public test::TempHomeTest {
 protected:
  test::ProcessResult daemon(std::vector<std::string> args) const {
    args.insert(args.begin(), ZEMBRIC_DAEMON_BINARY);
    return test::run_process(
        args, {.input = {}, .env = {{"HOME", home().string()}, {"ZEMBRIC_LOG", "error"}}});
  }
  std::filesystem::path policy() const { return product_dir() / "mcp-policy.json"; }
};

TEST_F(McpCommandsProcessTest, ConcurrentEditsAreAllKeptAndListed) {
  // std::launch::async starts a thread at once. The default launch policy may wait for get(),
  // which would run the two edits one after the other and test no overlap.
  auto first = std::async(std::launch::async, [&] { return daemon({"mcp", "allow", "one"}); });
  auto second = std::async(std::launch::async, [&] { return daemon({"mcp", "deny", "two"}); });
  EXPECT_EQ(first.get().status, 0);
  EXPECT_EQ(second.get().status, 0);

  const auto listed = daemon({"mcp", "list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(listed.out, "mcp-policy (" + policy().string() +
                            ")\n"
                            "  version:        \n"
                            "  default_stance: Prompt\n"
                            "  servers:\n"
                            "    one                              Allow\n"
                            "    two                              Deny\n");
}

TEST_F(McpCommandsProcessTest, RefusedInputLeavesTheFileAlone) {
  std::filesystem::create_directories(product_dir());
  // The object is never closed, so the text is not valid JSON and the edit has nothing it can
  // merge into.
  test::write_file(policy(), "{\"default_stance\":\"deny\"");
  const auto edit = daemon({"mcp", "allow", "x"});
  EXPECT_EQ(edit.status, 1);
  EXPECT_NE(edit.err.find("saving mcp-policy"), std::string::npos);
  // Status 2 sets this refusal apart from the failed save above, which gives 1 with the same
  // broken file in place.
  EXPECT_EQ(daemon({"mcp", "default", "Prompt"}).status, 2);
  EXPECT_EQ(test::read_file(policy()), "{\"default_stance\":\"deny\"");
}

}  // namespace
}  // namespace zembric::daemon
