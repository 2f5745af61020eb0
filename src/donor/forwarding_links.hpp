#pragma once
// What forwarding a call to the user needs of the donor's shared state: the
// delegation's session key and the current relay connection. Each lookup is
// one short step; the caller keeps what it got for the whole call, so a
// re-handshake or a reconnection does not disturb a call in progress.

#include <memory>
#include <optional>

#include "core/session_crypto.hpp"
#include "relay/relay_client.hpp"
#include "util/uuid.hpp"

namespace zembric::donor {

using SharedSessionKey = std::shared_ptr<const core::SessionKeyBytes>;

class ForwardingLinks {
 public:
  virtual ~ForwardingLinks() = default;
  // Null when the delegation has no key (no handshake yet, or it has ended).
  virtual SharedSessionKey session_key(const util::Uuid& delegation_id) const = 0;
  // None while no relay connection is up.
  virtual std::optional<relay::RelaySender> relay_sender() const = 0;
};

}  // namespace zembric::donor
