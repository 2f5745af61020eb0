#include "log/logging.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>

#include "log/line.hpp"
#include "log/log.hpp"
#include "util/error.hpp"

namespace zembric::log {

namespace {

constexpr std::string_view kLoggingLog = "zembric_daemon::logging";

// The filter, replaceable while other threads consult it.
struct FilterLayer {
  std::shared_mutex mutex;
  Filter filter;
};

struct Dispatcher {
  std::shared_ptr<FilterLayer> layer;
  std::shared_ptr<LineSink> sink;
};

struct GlobalState {
  // Serialises install, reset and access to the reload handle.
  std::mutex install_mutex;
  std::atomic<Dispatcher*> dispatcher{nullptr};
  // Lives until the process ends; only a test reset releases it.
  std::unique_ptr<Dispatcher> owned_dispatcher;
  // Refers to the filter layer without keeping it alive. Empty until install.
  std::optional<std::weak_ptr<FilterLayer>> reload_handle;
  std::atomic<bool> debug_logging_enabled{false};
  // The most verbose level the current filter lets through for any target:
  // events below it are rejected with one atomic load.
  std::atomic<LevelFilter> threshold{LevelFilter::off};
  bool atexit_registered = false;
};

// Never destroyed: threads may log during static destruction.
GlobalState& global() {
  static auto* state = new GlobalState;
  return *state;
}

void write_notice(std::string_view line) {
  const std::string text = fmt::format("{}\n", line);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void replace_filter(FilterLayer& layer, Filter filter) {
  std::unique_lock lock(layer.mutex);
  global().threshold.store(filter.most_verbose(), std::memory_order_relaxed);
  layer.filter = std::move(filter);
}

}  // namespace

bool enabled(Level level, std::string_view target) {
  auto& state = global();
  if (!passes(level, state.threshold.load(std::memory_order_relaxed))) return false;
  const Dispatcher* dispatcher = state.dispatcher.load(std::memory_order_acquire);
  if (dispatcher == nullptr) return false;
  std::shared_lock lock(dispatcher->layer->mutex);
  return dispatcher->layer->filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message,
          std::span<const Field> fields) {
  const Dispatcher* dispatcher = global().dispatcher.load(std::memory_order_acquire);
  if (dispatcher == nullptr) return;
  dispatcher->sink->write_line(
      format_line(std::chrono::system_clock::now(), level, target, message, fields));
}

void install_logging(const LoggingOptions& options) {
  auto& state = global();
  std::lock_guard lock(state.install_mutex);
  if (state.dispatcher.load(std::memory_order_acquire) != nullptr) {
    throw util::Error("logging is already installed");
  }

  auto layer = std::make_shared<FilterLayer>();
  layer->filter = choose_filter(options.filter_variable, options.log,
                                options.notice ? options.notice : write_notice);

  std::shared_ptr<LineSink> sink;
  if (options.background) {
    const auto dir = util::with_context("resolving zembric log directory", [&] {
      if (!options.log_dir) throw util::Error("no product folder given");
      return options.log_dir();
    });
    sink = std::make_shared<BackgroundWriter>(std::make_unique<AppendFileSink>(dir / kLogFileName),
                                              options.queue_capacity);
  } else if (options.console_sink) {
    sink = options.console_sink;
  } else {
    sink = std::make_shared<StreamSink>(options.console == ConsoleStream::standard_error ? stderr
                                                                                         : stdout);
  }

  state.reload_handle = std::weak_ptr<FilterLayer>(layer);
  state.threshold.store(layer->filter.most_verbose(), std::memory_order_relaxed);
  auto dispatcher = std::make_unique<Dispatcher>(Dispatcher{std::move(layer), std::move(sink)});
  state.dispatcher.store(dispatcher.get(), std::memory_order_release);
  state.owned_dispatcher = std::move(dispatcher);

  if (!state.atexit_registered) {
    // Lines still queued for the file are written before the process ends.
    std::atexit([] { shutdown_logging(); });
    state.atexit_registered = true;
  }
}

void set_debug_logging(bool enabled) {
  auto& state = global();
  // An exchange, so two concurrent calls with different values cannot both
  // see "unchanged" and skip the reload.
  if (state.debug_logging_enabled.exchange(enabled) == enabled) return;

  std::optional<std::weak_ptr<FilterLayer>> handle;
  {
    std::lock_guard lock(state.install_mutex);
    handle = state.reload_handle;
  }
  if (!handle) return;

  const auto layer = handle->lock();
  if (!layer) {
    ZLOG_WARN(kLoggingLog, "failed to reload log level",
              {"error", "the logging filter no longer exists"});
    return;
  }
  replace_filter(*layer, Filter::parse_lenient(enabled ? "debug" : "info", nullptr));
  ZLOG_INFO(kLoggingLog, "log level changed by admin remote toggle", {"debug", enabled});
}

void shutdown_logging() {
  if (const Dispatcher* dispatcher = global().dispatcher.load(std::memory_order_acquire)) {
    dispatcher->sink->shutdown();
  }
}

void reset_logging_for_tests() {
  auto& state = global();
  std::lock_guard lock(state.install_mutex);
  if (const Dispatcher* dispatcher = state.dispatcher.load(std::memory_order_acquire)) {
    dispatcher->sink->shutdown();
  }
  state.dispatcher.store(nullptr, std::memory_order_release);
  state.owned_dispatcher.reset();
  state.reload_handle.reset();
  state.debug_logging_enabled.store(false);
  state.threshold.store(LevelFilter::off, std::memory_order_relaxed);
}

}  // namespace zembric::log
