#include "log/background_writer.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace zembric::log {
namespace {

// Records lines; optionally holds the writer thread inside its first write
// until released, so the queue can be filled behind it.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool hold_first = false;
  std::promise<void> entered;
  std::promise<void> release;
};

class RecordingSink final : public LineSink {
 public:
  explicit RecordingSink(Recorder& recorder) : recorder_(recorder) {}
  void write_line(std::string_view line) override {
    {
      std::lock_guard lock(recorder_.mutex);
      recorder_.lines.emplace_back(line);
      if (!recorder_.hold_first || recorder_.lines.size() != 1) return;
    }
    recorder_.entered.set_value();
    recorder_.release.get_future().wait();
  }

 private:
  Recorder& recorder_;
};

TEST(BackgroundWriterTest, FullQueueDropsNewLinesWithoutWaiting) {
  Recorder recorder;
  recorder.hold_first = true;
  BackgroundWriter writer(std::make_unique<RecordingSink>(recorder), /*capacity=*/3);

  writer.write_line("0\n");
  recorder.entered.get_future().wait();  // the thread is now stuck writing "0"
  for (const char* line : {"1\n", "2\n", "3\n", "4\n", "5\n"}) writer.write_line(line);
  // Reaching this point at all shows the caller was not held up by the stuck write.
  EXPECT_EQ(writer.dropped_lines(), 2u);

  recorder.release.set_value();
  writer.shutdown();
  EXPECT_THAT(recorder.lines, ::testing::ElementsAre("0\n", "1\n", "2\n", "3\n"));
}

TEST(BackgroundWriterTest, ShutdownDrainsEverythingInOrderAndLaterLinesStillArrive) {
  Recorder recorder;
  BackgroundWriter writer(std::make_unique<RecordingSink>(recorder));
  std::vector<std::string> expected;
  for (int i = 0; i < 1000; ++i) {
    expected.push_back(std::to_string(i) + "\n");
    writer.write_line(expected.back());
  }
  writer.shutdown();
  EXPECT_EQ(recorder.lines, expected);

  writer.write_line("after shutdown\n");
  writer.shutdown();  // a second call is harmless
  EXPECT_EQ(recorder.lines.back(), "after shutdown\n");
  EXPECT_EQ(writer.dropped_lines(), 0u);
}

}  // namespace
}  // namespace zembric::log
