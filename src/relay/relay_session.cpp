/*
 * Carries the parts of a relay session that need no template. run_relay_session awaits
 * open_relay_session first; after that FrameDispatch calls one of the log functions here for a
 * payload the side's handlers cannot take. guarded_frame_task stands apart from that loop and
 * wraps work a frame has started, so that its failure ends in the log. No state is kept between
 * calls: targets and most wording arrive as arguments.
 */
#include "relay/relay_session.hpp"

#include <array>
#include <boost/system/system_error.hpp>
#include <exception>

#include "async/context.hpp"
#include "log/log.hpp"
#include "util/base_url.hpp"

namespace zembric::relay {

std::string relay_endpoint_url(std::string_view relay_url, std::string_view path) {
  return util::trim_base_url(relay_url) + std::string(path);
}

async::Task<void> guarded_frame_task(async::Task<void> work, std::string_view target,
                                     std::string failure, std::vector<log::Field> fields) {
  std::exception_ptr error;
  try {
    co_await std::move(work);
  } catch (const boost::system::system_error& e) {
    if (e.code() == async::asio::error::operation_aborted) throw;  // the owner cancelled us
    error = std::current_exception();
  } catch (...) {
    error = std::current_exception();
  }
  // With warnings off for this target the failure is swallowed before any message text is built.
  if (!error || !log::enabled(log::Level::warn, target)) co_return;
  fields.emplace_back("error", util::outermost_message(error));
  log::emit(log::Level::warn, target, failure, fields);
}

namespace detail {

async::Task<RelayConnection> open_relay_session(RelaySessionSetup& setup) {
  // The token is moved out of `setup`, so one setup opens one connection; `setup.log` stays intact
  // for the dispatch loop.
  auto connection = co_await async::with_context(
      "connecting to relay",
      connect_relay(setup.relay_url, std::move(setup.access_token), setup.options));
  ZLOG_INFO(setup.log.target, setup.log.connected);
  co_return connection;
}

void log_control_message(const RelaySessionLog& log, protocol::ControlMessage control) {
  // Indexed by the enumerator's numeric value (1 logs "Resume"), so order and length must follow
  // protocol::ControlMessage.
  static constexpr std::array<std::string_view, 3> kNames{"Pause", "Resume", "Drain"};
  ZLOG_INFO(log.target, "received control message",
            {"ctrl", std::string(kNames[static_cast<std::size_t>(control)])});
}

void log_relay_error(const RelaySessionLog& log, const protocol::RelayErrorFrame& error) {
  ZLOG_ERROR(log.target, "relay error", {"code", error.code},
             {log.error_text_field, error.message});
}

void log_unexpected_frame(const RelaySessionLog& log, const Frame& frame) {
  ZLOG_WARN(log.target, log.unexpected_frame, {"other", protocol::debug_text(frame)});
}

}  // namespace detail
}  // namespace zembric::relay
