#pragma once
// Between frames and WebSocket messages. The relay connection's writer encodes
// each outgoing frame as a text message; its reader decodes text and binary
// messages alike (binary ones hold the same UTF-8 JSON).

#include <string>

#include "protocol/frame.hpp"

namespace zembric::protocol {

// One WebSocket message as the transport hands it over; `data` holds the
// payload of text and binary messages.
struct WsMessage {
  enum class Kind { text, binary, ping, pong, close, raw };
  Kind kind = Kind::text;
  std::string data;
};

// A text message holding the frame's compact JSON.
WsMessage encode_relay_frame(const Frame& frame);

// Fails with "deserialising frame from JSON" (text) or "deserialising frame
// from binary JSON" (binary) over the reader's error; with "received
// ping/pong — caller should handle separately", "connection closed by relay"
// or "unexpected raw frame" for the other kinds.
Frame decode_relay_message(const WsMessage& message);

}  // namespace zembric::protocol
