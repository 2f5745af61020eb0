#pragma once
// The shell both daemons' relay sessions share: it opens the connection to
// one relay endpoint, hands every inbound frame in arrival order to the
// side's handlers, and always ends with an error. The side supplies an arm
// for each frame it handles; control messages, relay errors and frames the
// side has no arm for are logged here. Work a frame starts that may wait
// runs as a task of its own whose failure is logged, never the connection's.

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "async/runtime.hpp"
#include "log/field.hpp"
#include "relay/relay_client.hpp"
#include "util/error.hpp"

namespace zembric::relay {

inline constexpr std::string_view kUserRelayPath = "/ws/user";
inline constexpr std::string_view kDonorRelayPath = "/ws/donor";

// "{relay_url without trailing /}{path}".
std::string relay_endpoint_url(std::string_view relay_url, std::string_view path);

// How one side's session speaks in the log.
struct RelaySessionLog {
  std::string_view target;
  std::string_view connected;         // once the connection is open
  std::string_view unexpected_frame;  // a frame the side has no arm for
  std::string_view error_text_field;  // the field that carries a relay error's message
};

struct RelaySessionSetup {
  std::string relay_url;  // the endpoint, path included
  std::string access_token;
  RelayOptions options{};
  RelaySessionLog log;
};

// Runs `work` as a frame's own task. Its failure is logged at `target` as
// `failure` with `fields` and the error's outermost message, and goes no
// further; the owner's cancellation passes through.
async::Task<void> guarded_frame_task(async::Task<void> work, std::string_view target,
                                     std::string failure, std::vector<log::Field> fields);

namespace detail {
async::Task<RelayConnection> open_relay_session(RelaySessionSetup& setup);
void log_control_message(const RelaySessionLog& log, protocol::ControlMessage control);
void log_relay_error(const RelaySessionLog& log, const protocol::RelayErrorFrame& error);
void log_unexpected_frame(const RelaySessionLog& log, const Frame& frame);

// One frame's dispatch: the side's arm for its payload when it has one,
// else the shell's.
template <class Side>
class FrameDispatch {
 public:
  FrameDispatch(Side& side, const RelaySessionLog& log, const Frame& frame)
      : side_(side), log_(log), frame_(frame) {}

  template <class Payload>
  async::Task<void> operator()(Payload& payload) {
    if constexpr (std::is_invocable_v<Side&, Payload&>) {
      co_await side_(payload);
    } else if constexpr (std::is_same_v<Payload, protocol::ControlMessage>) {
      log_control_message(log_, payload);
    } else if constexpr (std::is_same_v<Payload, protocol::RelayErrorFrame>) {
      log_relay_error(log_, payload);
    } else {
      log_unexpected_frame(log_, frame_);
    }
    co_return;
  }

 private:
  Side& side_;
  const RelaySessionLog& log_;
  const Frame& frame_;
};
}  // namespace detail

// Connects, failing with "connecting to relay" over the connect error, and
// logs the connection; makes the side's handlers with `make_side(sender)` from
// the connection's sending end; then awaits the side's arm (an
// `async::Task<void> operator()` taking the payload) for every frame in
// arrival order. Fails with "relay disconnected" once the frame stream has
// ended and the last frame has been dispatched. The side lives exactly as
// long as the connection is read.
template <class MakeSide>
async::Task<void> run_relay_session(RelaySessionSetup setup, MakeSide make_side) {
  auto connection = co_await detail::open_relay_session(setup);
  auto side = make_side(std::as_const(connection.sender));
  while (auto frame = co_await receive_relay_frame(connection.receiver)) {
    detail::FrameDispatch dispatch(side, setup.log, *frame);
    co_await std::visit(dispatch, frame->payload());
  }
  throw util::Error("relay disconnected");
}

}  // namespace zembric::relay
