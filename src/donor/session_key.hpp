#pragma once
// The key a delegation's envelopes and agent-mode frames are sealed under, as
// the donor's state, its handshake and its agent sessions hold it.

#include <memory>

#include "protocol/envelope_sealer.hpp"

namespace zembric::donor {

// A delegation's session key, as the sealer that seals and opens under it. A
// handshake that replaces a delegation's key leaves holders of the old one
// undisturbed; the key is wiped when its last holder lets go.
using SessionKey = std::shared_ptr<const protocol::EnvelopeSealer>;

}  // namespace zembric::donor
