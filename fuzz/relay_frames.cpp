// Relay frames as the relay connection's reader gets them: the payload of a
// text or a binary WebSocket message ("0" or "1" first). Reading either gives
// a frame or an error; a frame that was read writes out and reads back as the
// same frame, and its debug text (logged for unexpected frames) can be made.

#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "protocol/relay_message.hpp"
#include "util/error.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembric;
  using Kind = protocol::WsMessage::Kind;
  const auto input = fuzz::select(data, size, 2);
  const protocol::WsMessage message{input.kind == 0 ? Kind::text : Kind::binary,
                                    std::string(input.bytes)};
  std::optional<protocol::Frame> frame;
  try {
    frame = protocol::decode_relay_message(message);
  } catch (const util::Error&) {
    return 0;
  }
  const auto written = protocol::encode_relay_frame(*frame);
  fuzz::require(protocol::decode_relay_message(written) == *frame,
                "a frame reads back from its own text unchanged");
  const auto shown = protocol::debug_text(*frame);
  fuzz::require(shown.starts_with(frame->variant_name()), "debug text names the frame's kind");
  return 0;
}
