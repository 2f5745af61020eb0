#pragma once
// A sink that hands lines to one background thread, so that callers never wait
// for file I/O. The queue is bounded: when it is full a new line is dropped.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "log/sink.hpp"

namespace zembric::log {

inline constexpr std::size_t kDefaultQueueCapacity = 128'000;

class BackgroundWriter final : public LineSink {
 public:
  BackgroundWriter(std::unique_ptr<LineSink> destination,
                   std::size_t capacity = kDefaultQueueCapacity);
  ~BackgroundWriter() override;
  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // Queues the line, or drops it when `capacity` lines are already waiting.
  void write_line(std::string_view line) override;

  // Writes every queued line and stops the thread. Lines that arrive later
  // (from threads still running at exit) are written directly.
  void shutdown() override;

  std::uint64_t dropped_lines() const;

 private:
  void run();

  std::unique_ptr<LineSink> destination_;
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::string> queue_;
  bool stopping_ = false;
  bool stopped_ = false;  // the thread has drained the queue and left
  std::uint64_t dropped_ = 0;
  std::mutex shutdown_mutex_;
  std::thread thread_;  // last: started once everything above exists
};

}  // namespace zembric::log
