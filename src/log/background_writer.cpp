#include "log/background_writer.hpp"

namespace zembric::log {

BackgroundWriter::BackgroundWriter(std::unique_ptr<LineSink> destination, std::size_t capacity)
    : destination_(std::move(destination)), capacity_(capacity), thread_([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter() {
  shutdown();
}

void BackgroundWriter::write_line(std::string_view line) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    // Only reachable at exit, after the thread is gone: no caller is kept
    // waiting for long, and the line is not lost.
    destination_->write_line(line);
    return;
  }
  if (queue_.size() >= capacity_) {
    ++dropped_;
    return;
  }
  queue_.emplace_back(line);
  lock.unlock();
  wake_.notify_one();
}

void BackgroundWriter::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) break;
    std::deque<std::string> batch;
    batch.swap(queue_);
    lock.unlock();
    for (const auto& line : batch) destination_->write_line(line);
    lock.lock();
  }
  stopped_ = true;
}

void BackgroundWriter::shutdown() {
  std::lock_guard serial(shutdown_mutex_);
  if (!thread_.joinable()) return;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
  destination_->shutdown();
}

std::uint64_t BackgroundWriter::dropped_lines() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

}  // namespace zembric::log
