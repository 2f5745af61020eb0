// One containment test and one way of typing a path serve every judge of
// the agent's reach: a folder holds whole names only, and home is typed "~"
// by either of its forms.

#include "platform/reach_paths.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReachPaths, AFolderHoldsWholeNamesOnly) {
  struct Case {
    std::string folder;
    std::string path;
    bool fold_case;
    bool holds;
  };
  const std::vector<Case> cases{
      {"/p/app", "/p/app", false, true},
      {"/p/app", "/p/app/x", false, true},
      {"/p/app/", "/p/app/x", false, true},
      {"/p/app", "/p/app/", false, true},
      {"/p/app", "/p/app2", false, false},
      {"/p/app", "/p", false, false},
      {"/p/App", "/p/app/x", false, false},
      {"/p/App", "/p/app/x", true, true},
      {"/", "/anything", false, true},
      {"", "/p", false, false},
      {"/p/app", "/p/ap", false, false},
      // Doubled separators are one; a relative folder holds only relative paths.
      {"//p//app", "/p/app/x", false, true},
      {"/p/app", "//p/app", false, true},
      {"p/app", "p/app/x", false, true},
      {"p/app", "/p/app/x", false, false},
      {"/", "/", false, true},
      {"/p/app/.", "/p/app/x", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder + " holds " + c.path);
    EXPECT_EQ(folder_holds(fs::path(c.folder), fs::path(c.path), c.fold_case), c.holds);
  }
}

// Home is typed "~" by either of its forms, so the person reads the same
// "~/..." whether a path came written through home's link or resolved.
TEST(ReachPaths, APathInHomeIsTypedFromHome) {
  const SpelledPath home{.written = "/w/home", .resolved = "/r/home"};
  struct Case {
    std::string path;
    std::string typed;
  };
  const std::vector<Case> cases{
      {"/r/home", "~"},
      {"/w/home/", "~"},
      {"/r/home/.pyenv", "~/.pyenv"},
      {"/w/home/a b", "~/a b"},
      {"/r/home2/x", "/r/home2/x"},
      {"/opt/x", "/opt/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(typed_form(c.path, home), c.typed);
  }
  EXPECT_EQ(typed_form("/r/home/x", SpelledPath{}), "/r/home/x");
}

}  // namespace
}  // namespace zembric::platform
