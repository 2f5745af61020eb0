#pragma once
// Installs the process logger at debug level into memory for one test, so a
// test can check what the relay client logged (and what it never logs).

#include <algorithm>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "log/logging.hpp"
#include "log/sink.hpp"

namespace zembric::test {

class LogCapture {
 public:
  LogCapture() {
    log::reset_logging_for_tests();
    log::LoggingOptions options;
    options.log = "debug";
    options.filter_variable = std::nullopt;
    options.console_sink = sink_;
    options.notice = [](std::string_view) {};
    log::install_logging(options);
  }
  ~LogCapture() { log::reset_logging_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line written so far, as written.
  std::vector<std::string> lines() const { return sink_->lines(); }

  // The messages of the lines of `level` ("WARN", "INFO", ...), in order.
  std::vector<std::string> messages(std::string_view level) const {
    std::vector<std::string> found;
    for (const auto& line : lines()) {
      const auto event = nlohmann::json::parse(line);
      if (event.at("level") == level) found.push_back(event.at("fields").at("message"));
    }
    return found;
  }

  bool contains(std::string_view level, std::string_view message) const {
    const auto all = messages(level);
    return std::find(all.begin(), all.end(), message) != all.end();
  }

 private:
  class Sink final : public log::LineSink {
   public:
    void write_line(std::string_view line) override {
      std::scoped_lock lock(mutex_);
      lines_.emplace_back(line);
    }
    std::vector<std::string> lines() const {
      std::scoped_lock lock(mutex_);
      return lines_;
    }

   private:
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
  };
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

}  // namespace zembric::test
