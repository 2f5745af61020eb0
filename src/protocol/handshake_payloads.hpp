#pragma once
// Frame payloads between a matched user daemon and donor daemon: the
// session-key handshake, agent-mode tunnel frames, and the six forwarded calls
// by which the donor's agent has work done on the user's machine. Keys,
// signatures and sealed bytes travel as base64url text and are checked only by
// the receiver that decodes them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::protocol {

// Relay to donor: the user side's ephemeral key and signature for a matched
// delegation. `agent_session_id` is present only for agent mode.
struct DelegationRequestPayload {
  util::Uuid delegation_id;
  util::Uuid agent_id;
  std::string user_eph_pub;
  std::string user_sig;
  util::Timestamp forwarded_at;
  std::optional<util::Uuid> agent_session_id;

  friend bool operator==(const DelegationRequestPayload&,
                         const DelegationRequestPayload&) = default;
};

constexpr auto describe_record(std::type_identity<DelegationRequestPayload>) {
  using T = DelegationRequestPayload;
  return json::record<T>(
      "DelegationRequestPayload", json::field("delegation_id", &T::delegation_id),
      json::field("agent_id", &T::agent_id), json::field("user_eph_pub", &T::user_eph_pub),
      json::field("user_sig", &T::user_sig), json::field("forwarded_at", &T::forwarded_at),
      json::field("agent_session_id", &T::agent_session_id).skip_if_none());
}

// Donor to user. The donor writes the delegation id into both id members; the
// user side derives its key from `task_id`.
struct HandshakeReplyPayload {
  util::Uuid delegation_id;
  util::Uuid task_id;
  std::string donor_eph_pub;
  std::string donor_sig;
  util::Timestamp forwarded_at;

  friend bool operator==(const HandshakeReplyPayload&, const HandshakeReplyPayload&) = default;
};

constexpr auto describe_record(std::type_identity<HandshakeReplyPayload>) {
  using T = HandshakeReplyPayload;
  return json::record<T>(
      "HandshakeReplyPayload", json::field("delegation_id", &T::delegation_id),
      json::field("task_id", &T::task_id), json::field("donor_eph_pub", &T::donor_eph_pub),
      json::field("donor_sig", &T::donor_sig), json::field("forwarded_at", &T::forwarded_at));
}

// One agent-mode secure frame (base64url in `payload`) for the delegation
// named by `task_id`.
struct TunnelFrame {
  util::Uuid task_id;
  util::Uuid session_id;
  std::uint64_t sequence = 0;
  std::string payload;

  friend bool operator==(const TunnelFrame&, const TunnelFrame&) = default;
};

constexpr auto describe_record(std::type_identity<TunnelFrame>) {
  using T = TunnelFrame;
  return json::record<T>(
      "TunnelFrame", json::field("task_id", &T::task_id), json::field("session_id", &T::session_id),
      json::field("sequence", &T::sequence), json::field("payload", &T::payload));
}

// The six forwarded-call payloads share their members; each is its own type so
// that readers' errors and debug renderings name it.
struct ToolCallKind {
  static constexpr std::string_view name = "ToolCallPayload";
};
struct ToolResultKind {
  static constexpr std::string_view name = "ToolResultPayload";
};
struct HookRunKind {
  static constexpr std::string_view name = "HookRunPayload";
};
struct HookResultKind {
  static constexpr std::string_view name = "HookResultPayload";
};
struct PermissionRequestKind {
  static constexpr std::string_view name = "PermissionRequestPayload";
};
struct PermissionGrantKind {
  static constexpr std::string_view name = "PermissionGrantPayload";
};

// A request goes out with a fresh `call_id`; its answer carries the same one.
template <class Kind>
struct ForwardedCallPayload {
  util::Uuid delegation_id;
  util::Uuid call_id;
  // A sealed record of the call (the sealed contents), base64url.
  std::string encrypted_envelope;
  util::Timestamp forwarded_at;

  friend bool operator==(const ForwardedCallPayload&, const ForwardedCallPayload&) = default;
};

template <class Kind>
constexpr auto describe_record(std::type_identity<ForwardedCallPayload<Kind>>) {
  using T = ForwardedCallPayload<Kind>;
  return json::record<T>(Kind::name, json::field("delegation_id", &T::delegation_id),
                         json::field("call_id", &T::call_id),
                         json::field("encrypted_envelope", &T::encrypted_envelope),
                         json::field("forwarded_at", &T::forwarded_at));
}

using ToolCallPayload = ForwardedCallPayload<ToolCallKind>;
using ToolResultPayload = ForwardedCallPayload<ToolResultKind>;
using HookRunPayload = ForwardedCallPayload<HookRunKind>;
using HookResultPayload = ForwardedCallPayload<HookResultKind>;
using PermissionRequestPayload = ForwardedCallPayload<PermissionRequestKind>;
using PermissionGrantPayload = ForwardedCallPayload<PermissionGrantKind>;

}  // namespace zembric::protocol
