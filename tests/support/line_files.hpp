#pragma once
// Tables of command lines and the files each one names, for the readers of
// command lines that find files in them.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace zembric::test {

// A command line and the files it names, in the order they are named.
struct LineFiles {
  std::string line;
  std::vector<std::filesystem::path> files;
};

// Each row's line, given to `files_of`, must give the row's files.
template <class FilesOf>
void expect_files_of_lines(const std::vector<LineFiles>& rows, FilesOf files_of) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.line);
    EXPECT_EQ(files_of(row.line), row.files);
  }
}

}  // namespace zembric::test
