/*
 * Checks which model command-line tools are detected from a controlled PATH, in what order, and
 * what is logged for each. One test runs the detection twice, with both tools present and then
 * with one removed, and compares the log of both runs at the end.
 */
#include "account/model_clis.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zembric::account {
namespace {

TEST(ModelClis, ReportsTheToolsFoundOnPathInOrder) {
  test::TempDir bin;
  // Created in the opposite order to the expected result, so the order cannot come from the
  // directory.
  for (const char* name : {"gemini", "claude"}) {
    test::write_file(bin.path() / name, "#!/bin/sh\n");
    std::filesystem::permissions(bin.path() / name, std::filesystem::perms::owner_all);
  }
  // Replaces PATH entirely, which keeps tools installed on the machine out of the result.
  test::ScopedEnv path{"PATH", bin.path().string()};
  test::LogCapture logs;
  EXPECT_EQ(detect_installed_model_clis(), (std::vector<std::string>{"claude", "gemini"}));
  std::filesystem::remove(bin.path() / "claude");
  test::ScopedEnv prefix{"NPM_CONFIG_PREFIX", (bin.path() / "none").string()};
  EXPECT_EQ(detect_installed_model_clis(), std::vector<std::string>{"gemini"});

  // What was found is told under the set-up's target.
  std::vector<std::string> logged;
  for (const auto& line : logs.lines()) {
    const auto event = nlohmann::json::parse(line);
    logged.push_back(event.at("target").get<std::string>() + " " +
                     event.at("fields").at("message").get<std::string>());
  }
  const std::string detected = "zembric_daemon::setup model CLI detected";
  // The first two entries come from the first run; the missing claude and the found gemini come
  // from the second.
  EXPECT_EQ(logged, (std::vector<std::string>{
                        detected, detected,
                        "zembric_daemon::setup model CLI not found on PATH or known npm dir - "
                        "tasks for this model cannot run",
                        detected}));
}

}  // namespace
}  // namespace zembric::account
