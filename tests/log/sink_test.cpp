/*
 * Checks the log sinks against real files: one sink writes to an open stdio stream, the other
 * appends to a path. Several threads share one stream sink, and the bytes are read back to see
 * that lines stayed whole. The path tests look at the mode and content on disk and at the error of
 * a failed open. Sinks are destroyed before their output is read.
 */
#include "log/sink.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::log {
namespace {

std::vector<std::string> sink_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    // Without a final newline, end is npos and substr cuts the huge count to the rest of the text,
    // so "a\nb" and "a\nb\n" both give two lines.
    lines.push_back(text.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

TEST(StreamSinkTest, LinesOfConcurrentThreadsNeverMix) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  // Long lines, larger than a stdio buffer, so that a write split in pieces
  // would show.
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    StreamSink sink(file);
    // Declared after the sink, so the threads are joined before the sink is destroyed and the file
    // is rewound.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&sink, t] {
        const std::string line = std::string(10'000, static_cast<char>('a' + t)) + "\n";
        for (int i = 0; i < kLines; ++i) sink.write_line(line);
      });
    }
  }
  std::rewind(file);
  std::string content;
  char buffer[65536];
  while (const auto n = std::fread(buffer, 1, sizeof buffer, file)) content.append(buffer, n);
  std::fclose(file);

  const auto lines = sink_lines(content);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    ASSERT_EQ(line.size(), 10'000u);
    EXPECT_EQ(line.find_first_not_of(line.front()), std::string::npos);
  }
}

TEST(AppendFileSinkTest, CreatesPrivateFileAndAppendsToExistingContent) {
  test::TempDir dir;
  const auto path = dir.path() / "out.log";
  {
    AppendFileSink sink(path);
    sink.write_line("first\n");
  }
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also holds.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  {
    AppendFileSink sink(path);
    sink.write_line("second\n");
  }
  EXPECT_EQ(test::read_file(path), "first\nsecond\n");
}

TEST(AppendFileSinkTest, MissingFolderNamesTheFileAndTheSystemError) {
  test::TempDir dir;
  const auto path = dir.path() / "missing" / "out.log";
  try {
    AppendFileSink sink(path);
    FAIL() << "expected an error";
  } catch (const util::Error& e) {
    EXPECT_EQ(util::error_chain(e),
              (std::vector<std::string>{"opening log file " + path.string(),
                                        "No such file or directory (os error 2)"}));
  }
}

}  // namespace
}  // namespace zembric::log
