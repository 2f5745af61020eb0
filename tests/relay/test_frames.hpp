#pragma once
// Frames for the relay tests, written as the relay writes them (compact, tag
// first, fields in declaration order), so a frame's text on the wire can be
// compared byte for byte.

#include <string>
#include <string_view>

#include "relay/frame_codec.hpp"

namespace zembric::relay::testing {

// A task_rejected frame whose reason tells frames apart.
inline std::string frame_json(int n) {
  return R"({"type":"task_rejected","task_id":"7f1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d",)"
         R"("agent_id":"0a1b2c3d-4e5f-4071-8293-a4b5c6d7e8f9","reason":"frame )" +
         std::to_string(n) + R"("})";
}

inline Frame frame_from(std::string_view json) {
  return decode_relay_message(WsMessage{WsMessage::Kind::text, std::string(json)});
}

inline Frame test_frame(int n) {
  return frame_from(frame_json(n));
}

}  // namespace zembric::relay::testing
