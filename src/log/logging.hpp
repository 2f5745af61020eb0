#pragma once
// Installing the process-wide logger, switching its level at run time and
// draining it at exit.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "log/background_writer.hpp"
#include "log/filter.hpp"
#include "log/sink.hpp"

namespace zembric::log {

// The file written with `background`, in the product folder.
inline constexpr std::string_view kLogFileName = "zembric-daemon.log";

enum class ConsoleStream { standard_output, standard_error };

struct LoggingOptions {
  // The `--log` filter text, used when ZEMBRIC_LOG_FILTER is not usable.
  std::string log = "info";
  // Write to kLogFileName in `log_dir()` through a background thread instead
  // of the console.
  bool background = false;
  // The product folder; called only with `background`. Its failure is reported
  // with the context "resolving zembric log directory".
  std::function<std::filesystem::path()> log_dir;
  // mcp-serve and mcp-bridge keep standard output for MCP messages.
  ConsoleStream console = ConsoleStream::standard_output;
  // The value of ZEMBRIC_LOG_FILTER; read from the environment unless set here.
  std::optional<std::string> filter_variable = filter_variable_from_environment();

  // Seams for tests.
  // Replaces the console stream when set (ignored with `background`).
  std::shared_ptr<LineSink> console_sink;
  // Receives the "ignoring" lines of the filter choice; standard error when empty.
  std::function<void(std::string_view line)> notice;
  std::size_t queue_capacity = kDefaultQueueCapacity;
};

// Chooses the filter, opens the destination and makes it the one logger of the
// process. A second call throws util::Error "logging is already installed"
// and changes nothing.
void install_logging(const LoggingOptions& options);

// Switches the level between "debug" (true) and "info" (false) while the
// process runs, replacing whatever filter was chosen at start. A call with the
// value of the previous call does nothing; before install_logging only the
// value is remembered. Safe from any thread.
void set_debug_logging(bool enabled);

// Writes every line still queued for the log file and stops the background
// thread; later lines are written directly. Called on a normal exit (and also
// registered with atexit); harmless when nothing is installed or when called
// twice.
void shutdown_logging();

// Tests only: shuts the logger down and forgets it, the reload handle and the
// debug flag, so that the next test can install again. No other thread may be
// logging while this runs.
void reset_logging_for_tests();

}  // namespace zembric::log
