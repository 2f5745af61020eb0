#pragma once
// A small folder tree per test case: a home folder with a project below it
// ("home/work/proj"), files written with their parent folders, and the log
// lines of the build captured at debug level.

#include <filesystem>
#include <string>
#include <string_view>

#include "support/log_capture.hpp"
#include "support/temp_home.hpp"

namespace zembric::context::fixtures {

class FixtureTree {
 public:
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path project() const { return home() / "work" / "proj"; }

  // Writes `content` to `path` (relative to the root), creating folders.
  std::filesystem::path put(const std::filesystem::path& path, std::string_view content) const {
    const std::filesystem::path full = root() / path;
    std::filesystem::create_directories(full.parent_path());
    test::write_file(full, content);
    return full;
  }
  std::filesystem::path folder(const std::filesystem::path& path) const {
    const std::filesystem::path full = root() / path;
    std::filesystem::create_directories(full);
    return full;
  }

 private:
  test::TempDir dir_;
};

using test::LogCapture;

}  // namespace zembric::context::fixtures
