#pragma once
// Where finished log lines go: the console, a file, or (in tests) a capture.

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string_view>

namespace zembric::log {

class LineSink {
 public:
  virtual ~LineSink() = default;
  // One complete line, "\n" included. Called from any thread.
  virtual void write_line(std::string_view line) = 0;
  // Everything accepted so far is written when this returns.
  virtual void shutdown() {}
};

// A standard stream. Each line goes out in one locked write followed by a
// flush, so lines of different threads never mix and stay in order with other
// output on the same stream.
class StreamSink final : public LineSink {
 public:
  explicit StreamSink(std::FILE* stream) : stream_(stream) {}
  void write_line(std::string_view line) override;
  void shutdown() override;

 private:
  std::FILE* stream_;
};

// A file opened for appending; write errors are ignored (there is nowhere left
// to report them). Not synchronised: meant for the one background writer.
class AppendFileSink final : public LineSink {
 public:
  // Opens `path` for appending, creating it with mode 0600 when missing. Throws
  // util::Error "opening log file <path>" with the system error as its cause.
  explicit AppendFileSink(const std::filesystem::path& path);
  ~AppendFileSink() override;
  AppendFileSink(const AppendFileSink&) = delete;
  AppendFileSink& operator=(const AppendFileSink&) = delete;

  void write_line(std::string_view line) override;

 private:
  int fd_ = -1;
};

}  // namespace zembric::log
