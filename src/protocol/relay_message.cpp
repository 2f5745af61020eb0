/*
 * Wraps frames in WebSocket messages and unwraps them, adding the failing step as context to
 * errors from the frame reader or writer.
 */
#include "protocol/relay_message.hpp"

#include "util/bytes.hpp"
#include "util/error.hpp"

namespace zembric::protocol {

WsMessage encode_relay_frame(const Frame& frame) {
  // The data starts empty because serialize_frame appends to it.
  WsMessage message{WsMessage::Kind::text, {}};
  message.data.reserve(128);
  util::with_context("serialising frame to JSON", [&] { serialize_frame(frame, message.data); });
  return message;
}

// Only text and binary messages yield a frame; each other kind ends in a throw, so a caller that
// wants to answer pings must sort them out beforehand.
Frame decode_relay_message(const WsMessage& message) {
  switch (message.kind) {
    case WsMessage::Kind::text:
      return util::with_context("deserialising frame from JSON",
                                [&] { return deserialize_frame_text(message.data); });
    case WsMessage::Kind::binary:
      return util::with_context("deserialising frame from binary JSON", [&] {
        return deserialize_frame_bytes(util::bytes_of(message.data));
      });
    case WsMessage::Kind::ping:
    case WsMessage::Kind::pong:
      throw util::Error("received ping/pong — caller should handle separately");
    case WsMessage::Kind::close:
      throw util::Error("connection closed by relay");
    case WsMessage::Kind::raw:
      break;
  }
  throw util::Error("unexpected raw frame");
}

}  // namespace zembric::protocol
