/*
 * Checks how command-line programs are found on PATH and how npm's global prefix is worked out
 * when PATH has no match. Each test builds its own folders, small shell scripts and .npmrc under a
 * temporary home, then points PATH and NPM_CONFIG_PREFIX at them through scoped overrides. The
 * early tests take the lookup apart into PATH search, file parsing and asking npm, and the last
 * one runs the whole chain.
 */
#include "platform/executable_lookup.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;

class ExecutableLookupTest : public test::TempHomeTest {
 protected:
  fs::path folder(const std::string& name) {
    const fs::path path = home() / name;
    fs::create_directories(path);
    return path;
  }
  // The body follows a /bin/sh line, so it may span several lines. With owner_all the file stays
  // writable, which lets a test replace a script in place.
  static void program(const fs::path& path, bool executable = true, std::string body = "exit 0") {
    test::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read);
  }
  // Clears any prefix set on the machine running the tests, since the variable outranks .npmrc and
  // npm. Tests that need a value set their own on top.
  test::ScopedEnv npm_prefix_{"NPM_CONFIG_PREFIX", std::nullopt};
};

TEST_F(ExecutableLookupTest, PathEntriesInOrderAndOnlyExecutableFiles) {
  const auto first = folder("first");
  const auto second = folder("second");
  program(first / "claude", false);          // not executable
  fs::create_directories(first / "gemini");  // a folder
  program(second / "claude");
  program(second / "gemini");
  // The leading "::" gives two empty entries, which must not stop the search from reaching the
  // real folders.
  test::ScopedEnv path{"PATH", "::" + first.string() + ":" + second.string()};
  EXPECT_EQ(search_path_for_cli("claude"), second / "claude");
  EXPECT_EQ(search_path_for_cli("gemini"), second / "gemini");
  EXPECT_EQ(search_path_for_cli("codex"), std::nullopt);
  // A link to an executable counts.
  fs::create_symlink(second / "claude", first / "linked");
  // The result is the link's own path in first, not its target in second.
  EXPECT_EQ(search_path_for_cli("linked"), first / "linked");
}

TEST_F(ExecutableLookupTest, UnsetPathFindsNothing) {
  test::ScopedEnv path{"PATH", std::nullopt};
  // Asks for sh because nearly every system has it, so a fallback to default folders would show up
  // here.
  EXPECT_EQ(search_path_for_cli("sh"), std::nullopt);
}

struct NpmrcCase {
  std::string name;
  std::string content;
  // Holds nullopt when the content must yield no prefix.
  std::optional<std::string> prefix;
};

class NpmrcTest : public ExecutableLookupTest, public ::testing::WithParamInterface<NpmrcCase> {};

TEST_P(NpmrcTest, ReadsTheFirstPrefixLineWithAValue) {
  test::write_file(home() / ".npmrc", GetParam().content);
  const auto prefix = read_npmrc_prefix();
  if (GetParam().prefix) {
    ASSERT_TRUE(prefix);
    EXPECT_EQ(prefix->string(), *GetParam().prefix);
  } else {
    EXPECT_EQ(prefix, std::nullopt);
  }
}

// In QuotedWithSpaces the blanks around key and value, the carriage return and the quotes go, but
// the space inside the quotes stays. Each name becomes part of a test name, so it must be unique
// and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, NpmrcTest,
    ::testing::Values(NpmrcCase{"Plain", "prefix=/opt/npm\n", "/opt/npm"},
                      NpmrcCase{"QuotedWithSpaces",
                                "registry=x\r\n  prefix = \"/home/u/.npm global\"  \r\n",
                                "/home/u/.npm global"},
                      NpmrcCase{"CommentedOut", ";prefix=/nope\n", std::nullopt},
                      NpmrcCase{"EmptyValueSkipped", "prefix=\nprefix=/second\n", "/second"},
                      NpmrcCase{"NotUtf8", "prefix=/bad\xff\n", std::nullopt},
                      NpmrcCase{"NoPrefix", "registry=https://r.example\n", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST_F(ExecutableLookupTest, NpmPrefixFromTheVariableThenTheFileThenNpm) {
  const auto bin = folder("bin");
  // A stand-in npm that prints its prefix only for "config get prefix".
  program(bin / "npm", true,
          "[ \"$1 $2 $3\" = \"config get prefix\" ] && echo '  /from/npm  ' && exit 0\nexit 1");
  test::ScopedEnv path{"PATH", bin.string()};
  EXPECT_EQ(compute_npm_global_prefix(), fs::path("/from/npm"));
  // npm is still on PATH and would answer /from/npm, so this shows the file winning.
  test::write_file(home() / ".npmrc", "prefix=/from/file\n");
  EXPECT_EQ(compute_npm_global_prefix(), fs::path("/from/file"));
  {
    // An empty variable counts as unset, so the file still decides.
    test::ScopedEnv empty{"NPM_CONFIG_PREFIX", ""};
    EXPECT_EQ(compute_npm_global_prefix(), fs::path("/from/file"));
  }
  test::ScopedEnv configured{"NPM_CONFIG_PREFIX", "/from/variable"};
  EXPECT_EQ(compute_npm_global_prefix(), fs::path("/from/variable"));
}

TEST_F(ExecutableLookupTest, NpmPrintingUndefinedOrFailingGivesNone) {
  const auto bin = folder("bin");
  test::ScopedEnv path{"PATH", bin.string()};
  program(bin / "npm", true, "echo undefined");
  EXPECT_EQ(query_npm_prefix(), std::nullopt);
  // A path is printed, but exit code 3 must discard it.
  program(bin / "npm", true, "echo /x; exit 3");
  EXPECT_EQ(query_npm_prefix(), std::nullopt);
  fs::remove(bin / "npm");
  EXPECT_EQ(query_npm_prefix(), std::nullopt);
}

TEST_F(ExecutableLookupTest, NpmGlobalBinIsSearchedAfterPath) {
  const auto on_path = folder("on-path");
  const auto prefix = folder("npm-prefix");
  fs::create_directories(prefix / "bin");
  program(prefix / "bin" / "gemini");
  program(prefix / "gemini");  // the prefix itself is not searched on Linux
  test::ScopedEnv path{"PATH", on_path.string()};
  test::ScopedEnv configured{"NPM_CONFIG_PREFIX", prefix.string()};
  // The first miss in this process fixes the prefix for the rest of it, so
  // this is the only test that calls locate_cli_binary.
  EXPECT_EQ(locate_cli_binary("gemini"), prefix / "bin" / "gemini");
  // Added after the first lookup to show that PATH is searched again on each call and beats the
  // prefix already fixed.
  program(on_path / "gemini");
  EXPECT_EQ(locate_cli_binary("gemini"), on_path / "gemini");
  EXPECT_EQ(locate_cli_binary("claude"), std::nullopt);
}

}  // namespace
}  // namespace zembric::platform
