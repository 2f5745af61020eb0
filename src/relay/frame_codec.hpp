#pragma once
// The one place where the relay client meets the relay frame type and its
// WebSocket codec (protocol/relay_message.hpp).

#include "protocol/frame.hpp"
#include "protocol/relay_message.hpp"

namespace zembric::relay {

using protocol::decode_relay_message;
using protocol::encode_relay_frame;
using protocol::Frame;
using protocol::WsMessage;

}  // namespace zembric::relay
