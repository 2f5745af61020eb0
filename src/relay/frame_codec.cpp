/*
 * Turns frames into WebSocket text messages and back, with one check for both directions: the JSON
 * must be an object with a string `type`. Either way it is parsed and written out again, so the
 * result is compact text.
 */
#include "relay/frame_codec.hpp"

#include <nlohmann/json.hpp>

#include "util/error.hpp"

namespace zembric::relay {

namespace {

Frame read_frame(const std::string& text) {
  const auto value = nlohmann::ordered_json::parse(text);
  if (!value.is_object()) throw util::Error("invalid type: expected internally tagged enum Frame");
  const auto type = value.find("type");
  if (type == value.end()) throw util::Error("missing field `type`");
  if (!type->is_string()) throw util::Error("invalid type: expected a string tag");
  // Key order survives and other fields pass unchecked: `{ "type": "a", "n": 1 }` gives type `a`
  // and json `{"type":"a","n":1}`.
  return Frame{type->get<std::string>(), value.dump()};
}

}  // namespace

WsMessage encode_relay_frame(const Frame& frame) {
  try {
    // The tag inside the json decides; the frame's own type member is not compared with it.
    Frame checked = read_frame(frame.json);
    return WsMessage{WsMessage::Kind::text, std::move(checked.json)};
  } catch (...) {
    util::rethrow_with_context("serialising frame to JSON");
  }
}

Frame decode_relay_message(const WsMessage& message) {
  switch (message.kind) {
    case WsMessage::Kind::text:
      return util::with_context("deserialising frame from JSON",
                                [&] { return read_frame(message.data); });
    case WsMessage::Kind::binary:
      return util::with_context("deserialising frame from binary JSON",
                                [&] { return read_frame(message.data); });
    case WsMessage::Kind::ping:
    case WsMessage::Kind::pong:
      throw util::Error("received ping/pong \u2014 caller should handle separately");
    case WsMessage::Kind::close:
      throw util::Error("connection closed by relay");
    // Falls to the final throw, as would a value outside the enumerators.
    case WsMessage::Kind::raw:
      break;
  }
  throw util::Error("unexpected raw frame");
}

}  // namespace zembric::relay
