/*
 * Checks which URLs count as browsable and how open_in_browser hands one to xdg-open. The first
 * suite is a table of URLs with expected verdicts. The second puts a fake xdg-open first on PATH,
 * sets display variables per test, then compares the boolean result and, in two tests, the
 * arguments the fake wrote to disk.
 */
#include "platform/browser.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_home.hpp"

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;

struct UrlCase {
  std::string url;
  bool browsable;
};

class BrowsableUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(BrowsableUrlTest, OnlyWebAddressesWithoutControls) {
  EXPECT_EQ(is_browsable_url(GetParam().url), GetParam().browsable) << GetParam().url;
}

// Scheme case is ignored, but a scheme with nothing after it fails, as does a space, newline or
// escape character anywhere in the address.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrowsableUrlTest,
    ::testing::Values(UrlCase{"https://zembric.example/device?user_code=AB-CD", true},
                      UrlCase{"HTTP://zembric.example/", true}, UrlCase{"https://", false},
                      UrlCase{"file:///etc/passwd", false}, UrlCase{"javascript:alert(1)", false},
                      UrlCase{"-https://x", false}, UrlCase{"https://x/ --new-window", false},
                      UrlCase{"https://x/\nnext", false}, UrlCase{"https://x/\x1b[2J", false}));

// A stand-in xdg-open on PATH that records each argument on its own line.
class OpenInBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The exit status is 0 unless XDG_STUB_STATUS holds a value.
    test::write_file(bin_.path() / "xdg-open",
                     "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" +
                         record().string() + "\"; done\nexit ${XDG_STUB_STATUS:-0}\n");
    fs::permissions(bin_.path() / "xdg-open", fs::perms::owner_all);
  }
  fs::path record() const { return bin_.path() / "args"; }
  std::string recorded() const {
    // No file means the stub recorded nothing, which reads as an empty string.
    return fs::exists(record()) ? test::read_file(record()) : std::string();
  }

  // Must stay declared before path_, whose initializer reads this directory's path.
  test::TempDir bin_;
  test::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  test::ScopedEnv wayland_{"WAYLAND_DISPLAY", std::nullopt};
};

TEST_F(OpenInBrowserTest, PassesTheAddressAsOneArgument) {
  test::ScopedEnv display{"DISPLAY", ":0"};
  // A shell would expand or split this text, so an exact match shows none interpreted it.
  const std::string url = "https://x.example/a?b=$(id);c='d'&e=`f`|g&h";
  EXPECT_TRUE(open_in_browser(url));
  EXPECT_EQ(recorded(), url + "\n");
}

TEST_F(OpenInBrowserTest, NoDisplayOrOtherSchemeStartsNothing) {
  {
    test::ScopedEnv display{"DISPLAY", ""};
    EXPECT_FALSE(open_in_browser("https://x.example/"));
  }
  test::ScopedEnv display{"DISPLAY", ":0"};
  EXPECT_FALSE(open_in_browser("file:///etc/passwd"));
  // Covers both calls above, since they share one record file.
  EXPECT_EQ(recorded(), "");
}

TEST_F(OpenInBrowserTest, FailingOrMissingOpenerIsAFailure) {
  test::ScopedEnv display{"WAYLAND_DISPLAY", "wayland-0"};
  {
    test::ScopedEnv status{"XDG_STUB_STATUS", "3"};
    EXPECT_FALSE(open_in_browser("https://x.example/"));
  }
  // This directory is never created, so the lookup finds no xdg-open at all.
  test::ScopedEnv empty_path{"PATH", (bin_.path() / "none").string()};
  EXPECT_FALSE(open_in_browser("https://x.example/"));
}

}  // namespace
}  // namespace zembric::platform
