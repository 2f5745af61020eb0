#include "account/model_clis.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace zembric::account {
namespace {

TEST(ModelClis, ReportsTheToolsFoundOnPathInOrder) {
  test::TempDir bin;
  for (const char* name : {"gemini", "claude"}) {
    test::write_file(bin.path() / name, "#!/bin/sh\n");
    std::filesystem::permissions(bin.path() / name, std::filesystem::perms::owner_all);
  }
  test::ScopedEnv path{"PATH", bin.path().string()};
  EXPECT_EQ(detect_installed_model_clis(), (std::vector<std::string>{"claude", "gemini"}));
  std::filesystem::remove(bin.path() / "claude");
  test::ScopedEnv prefix{"NPM_CONFIG_PREFIX", (bin.path() / "none").string()};
  EXPECT_EQ(detect_installed_model_clis(), std::vector<std::string>{"gemini"});
}

}  // namespace
}  // namespace zembric::account
