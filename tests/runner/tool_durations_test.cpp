#include "runner/tool_durations.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_home.hpp"
#include "task_ids.hpp"

namespace zembric::runner {
namespace {

class ToolDurationsTest : public test::TempHomeTest {
 protected:
  std::filesystem::path file() const { return tool_durations_path(product_dir(), kTask); }
};

TEST_F(ToolDurationsTest, ReadsTheNumbersAndDeletesTheFile) {
  std::filesystem::create_directories(product_dir());
  test::write_file(file(), "120\r\n\n  45  \nword\n-3\n+7\n99999999999999999999\n");
  EXPECT_EQ(take_tool_durations(kTask), (std::vector<std::uint64_t>{120, 45, 7}));
  EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(ToolDurationsTest, MissingOrUnreadableFilesGiveNothing) {
  test::LogCapture logs;
  EXPECT_TRUE(take_tool_durations(kTask).empty());
  EXPECT_TRUE(logs.messages("WARN").empty());

  test::write_file(file(), "12\n\xff\n");
  EXPECT_TRUE(take_tool_durations(kTask).empty());
  EXPECT_TRUE(logs.contains("WARN", "failed to read tool durations file"));
  EXPECT_TRUE(std::filesystem::exists(file()));
}

}  // namespace
}  // namespace zembric::runner
