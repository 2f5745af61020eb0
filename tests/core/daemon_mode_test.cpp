/*
 * Checks the text form of DaemonMode in both directions and the socket path that
 * resolve_ipc_pipe_path gives for each mode. The path depends on two environment variables, which
 * the test sets for its own scope before it resolves anything: an override that applies to all
 * modes alike, and XDG_RUNTIME_DIR, which decides the folder when no override is used.
 */
#include "core/daemon_mode.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::core {
namespace {

namespace fs = std::filesystem;

TEST(DaemonModeTest, TextFormsReadBackAndDisplayBare) {
  const std::pair<DaemonMode, std::string> expected[] = {
      {DaemonMode::user, "user"},
      {DaemonMode::donor, "donor"},
      {DaemonMode::helper_internal, "helper-internal"}};
  for (const auto& [mode, text] : expected) {
    EXPECT_EQ(to_string(mode), text);
    EXPECT_EQ(fmt::format("{}", mode), text);
    EXPECT_EQ(parse_daemon_mode(text), mode);
  }
  // The formatter honours width and alignment: `user` has 4 characters, so a width of 6 puts two
  // spaces before it.
  EXPECT_EQ(fmt::format("[{:>6}]", DaemonMode::user), "[  user]");
}

TEST(DaemonModeTest, OnlyTheExactTextsAreModes) {
  // Near misses in case, separator and surrounding spaces, plus the empty text. Nothing is trimmed
  // or folded, and the message repeats the input as given.
  for (const char* text : {"User", "DONOR", "helper_internal", "helperinternal", "HelperInternal",
                           " user", "user ", ""}) {
    try {
      parse_daemon_mode(text);
      ADD_FAILURE() << "accepted '" << text << "'";
    } catch (const util::Error& error) {
      EXPECT_EQ(std::string(error.what()),
                fmt::format("unknown variant `{}`, expected one of `user`, `donor`, "
                            "`helper-internal`",
                            text));
    }
  }
}

struct PipeCase {
  const char* name;
  // No value differs from an empty one: the `Empty` row expects the empty text itself as the path.
  std::optional<std::string> override_value;
  bool runtime_folder;  // XDG_RUNTIME_DIR names an existing folder
  // When true, `override_value` has to be set, because the test dereferences it.
  bool uses_override;   // false: the mode's own endpoint
};
void PrintTo(const PipeCase& c, std::ostream* os) {
  *os << c.name;
}

class PipePathTest : public test::TempHomeTest, public ::testing::WithParamInterface<PipeCase> {
 protected:
  test::TempDir runtime_;
};

TEST_P(PipePathTest, OverrideWinsForEveryModeElseTheModesEndpoint) {
  const auto& param = GetParam();
  test::ScopedEnv runtime("XDG_RUNTIME_DIR", param.runtime_folder
                                                 ? std::optional(runtime_.path().string())
                                                 : std::nullopt);
  test::ScopedEnv override_env("ZEMBRIC_TEST_IPC_SOCKET", param.override_value);
  // With a runtime folder the sockets go in its `zembric` subfolder, otherwise in `run` below the
  // product folder.
  const fs::path folder =
      param.runtime_folder ? runtime_.path() / "zembric" : product_dir() / "run";
  const std::pair<DaemonMode, const char*> names[] = {
      {DaemonMode::user, "zembric-helper-user.sock"},
      {DaemonMode::donor, "zembric-helper-donor.sock"},
      {DaemonMode::helper_internal, "zembric-helper.sock"}};
  for (const auto& [mode, file] : names) {
    const std::string expected =
        param.uses_override ? *param.override_value : (folder / file).string();
    EXPECT_EQ(resolve_ipc_pipe_path(mode), expected) << to_string(mode);
  }
  // Resolving a path has no side effect on disk.
  EXPECT_FALSE(fs::exists(product_dir()));
}

// An override is returned character for character, so the relative path keeps its outer spaces.
// One that is not valid UTF-8 counts as not set: 0xFF never occurs in UTF-8, and 0xC0 0xAF is an
// overlong form, so both rows expect the mode's own endpoint.
INSTANTIATE_TEST_SUITE_P(
    Overrides, PipePathTest,
    ::testing::Values(PipeCase{"NoOverride", std::nullopt, false, false},
                      PipeCase{"NoOverrideRuntimeFolder", std::nullopt, true, false},
                      PipeCase{"Set", "/tmp/shared test.sock", false, true},
                      PipeCase{"SetNotAbsolute", " relative/x ", true, true},
                      PipeCase{"Empty", "", false, true},
                      PipeCase{"InvalidUtf8", std::string("/tmp/\xff\xfe.sock"), false, false},
                      PipeCase{"InvalidUtf8RuntimeFolder", std::string("\xc0\xaf"), true, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zembric::core
