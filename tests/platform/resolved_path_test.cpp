// Where a path leads, found by the kernel in a few calls, is what
// std::filesystem::weakly_canonical finds, to the trailing separator and
// the error: the longest existing leading part with every link followed,
// then the names past it as written, whatever lies at the end (a link to
// nothing, a file named as a folder, a loop of links, a walk up through a
// link).

#include "platform/resolved_path.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_home.hpp"

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;

TEST(ResolvedPath, LeadsWhereWeaklyCanonicalSays) {
  const test::TempDir dir;
  const auto root = fs::canonical(dir.path());
  fs::create_directories(root / "real" / "inner");
  test::write_file(root / "real" / "file.txt", "x");
  fs::create_symlink(root / "real", root / "link");
  fs::create_symlink("real/inner", root / "relative_link");
  fs::create_symlink(root / "nowhere", root / "dangling");
  fs::create_symlink(root / "loop_b", root / "loop_a");
  fs::create_symlink(root / "loop_a", root / "loop_b");
  const std::string r = root.string();
  const std::string real = r + "/real";
  struct Case {
    std::string path;
    std::string leads_to;  // empty: an error
  };
  const std::vector<Case> cases{
      {real, real},
      {real + "/", real},
      {r + "/link", real},
      {r + "/link/", real},
      {r + "/link/inner/new.txt", real + "/inner/new.txt"},
      {r + "/link/missing/deeper/new.txt", real + "/missing/deeper/new.txt"},
      {r + "/link/missing/", real + "/missing/"},
      {r + "/relative_link/new.txt", real + "/inner/new.txt"},
      // Up from where the link leads, not from the link.
      {r + "/relative_link/../new.txt", real + "/new.txt"},
      {r + "/dangling", r + "/dangling"},
      {r + "/dangling/new.txt", r + "/dangling/new.txt"},
      {r + "/link/file.txt/under", real + "/file.txt/under"},
      {r + "/link/file.txt/", real + "/file.txt/"},
      {"/proc/self/root" + r + "/link/new.txt", real + "/new.txt"},
      {r + "/loop_a/new.txt", ""},
      {"/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::error_code error;
    const auto resolved = weakly_canonical(c.path, error);
    std::error_code expected_error;
    const auto expected = fs::weakly_canonical(c.path, expected_error);
    EXPECT_EQ(error, expected_error);
    EXPECT_EQ(resolved, expected);
    EXPECT_EQ(bool(error), c.leads_to.empty());
    if (!error) EXPECT_EQ(resolved, fs::path(c.leads_to));
  }
}

}  // namespace
}  // namespace zembric::platform
