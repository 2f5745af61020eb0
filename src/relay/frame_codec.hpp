#pragma once
// The one place where the relay client meets the relay frame type and its
// WebSocket codec. INTERIM: the protocol records are not in this branch yet,
// so a frame is held here as its JSON object text with the `type` tag read
// out; the names and contracts below are those of protocol/relay_message.hpp,
// and once that lands this header shrinks to `using` declarations of it.

#include <string>

namespace zembric::relay {

struct Frame {
  std::string type;  // the tag
  std::string json;  // the whole object, compact

  friend bool operator==(const Frame&, const Frame&) = default;
};

// One WebSocket message as the transport hands it over.
struct WsMessage {
  enum class Kind { text, binary, ping, pong, close, raw };
  Kind kind = Kind::text;
  std::string data;
};

// A text message holding the frame's JSON. Fails with "serialising frame to
// JSON" when the frame is not a JSON object with a string `type`.
WsMessage encode_relay_frame(const Frame& frame);

// Fails with "deserialising frame from JSON" (text) or "deserialising frame
// from binary JSON" (binary) over the reader's error; with "received
// ping/pong — caller should handle separately", "connection closed by relay"
// or "unexpected raw frame" for the other kinds.
Frame decode_relay_message(const WsMessage& message);

}  // namespace zembric::relay
