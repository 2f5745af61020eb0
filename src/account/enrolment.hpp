#pragma once
// Registering this machine with the service: the device's signing key (with a
// signed proof of possession), the donor's acceptance of the donor terms, and
// reading the donor settings kept on the service. The calls keep no state.
//
// Every call has a total time-out (the session client's, 30 s unless its
// options say otherwise), so a stalled service cannot hang a daemon's start.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "account/service_session.hpp"
#include "async/runtime.hpp"
#include "core/device_key.hpp"
#include "http/client.hpp"
#include "json/record.hpp"
#include "json/util_codecs.hpp"
#include "util/time.hpp"
#include "util/uuid.hpp"

namespace zembric::account {

inline constexpr std::string_view kDeviceEnrolPath = "/api/daemon/enrol";
inline constexpr std::string_view kDonorEnrolPath = "/api/donor/enrol";
inline constexpr std::string_view kDonorSettingsPath = "/api/donor/settings";

// The body of the device enrolment, members in this order.
struct DeviceEnrolRequest {
  std::string devicePubkeyB64;  // base64url, 43 characters
  std::string daemonVersion;
  std::string platform;
  std::uint64_t timestampMs = 0;
  std::string proof;  // base64url of the 64-byte signature, 86 characters
};

constexpr auto describe_record(std::type_identity<DeviceEnrolRequest>) {
  using R = DeviceEnrolRequest;
  return json::record<R>(
      "DeviceEnrolRequest", json::field("devicePubkeyB64", &R::devicePubkeyB64),
      json::field("daemonVersion", &R::daemonVersion), json::field("platform", &R::platform),
      json::field("timestampMs", &R::timestampMs), json::field("proof", &R::proof));
}

struct EnrolResponse {
  util::Uuid deviceId;
  std::string enrolledAt;  // as the service writes it; not parsed
};

constexpr auto describe_record(std::type_identity<EnrolResponse>) {
  return json::record<EnrolResponse>("EnrolResponse",
                                     json::field("deviceId", &EnrolResponse::deviceId),
                                     json::field("enrolledAt", &EnrolResponse::enrolledAt));
}

struct DonorEnrolRequest {
  std::string tosVersion;
};

constexpr auto describe_record(std::type_identity<DonorEnrolRequest>) {
  return json::record<DonorEnrolRequest>("DonorEnrolRequest",
                                         json::field("tosVersion", &DonorEnrolRequest::tosVersion));
}

struct DonorEnrolResponse {
  util::Uuid profileId;
  std::string status;
  bool enabled = false;
  std::string tosAcceptedVersion;
};

constexpr auto describe_record(std::type_identity<DonorEnrolResponse>) {
  using R = DonorEnrolResponse;
  return json::record<R>("DonorEnrolResponse", json::field("profileId", &R::profileId),
                         json::field("status", &R::status), json::field("enabled", &R::enabled),
                         json::field("tosAcceptedVersion", &R::tosAcceptedVersion));
}

// The donor settings the user keeps on the service.
struct DonorSettingsSnapshot {
  std::uint8_t maxConcurrentTotal = 0;
  std::vector<std::string> excludedCategories;
  std::optional<std::int32_t> dailyHoursActive;
  std::optional<std::int32_t> quietHoursStart;
  std::optional<std::int32_t> quietHoursEnd;
  std::optional<std::uint64_t> dailyTokenBudget;
  std::optional<std::vector<std::string>> servedModels;

  bool operator==(const DonorSettingsSnapshot&) const = default;
};

constexpr auto describe_record(std::type_identity<DonorSettingsSnapshot>) {
  using R = DonorSettingsSnapshot;
  return json::record<R>("DonorSettingsSnapshot",
                         json::field("maxConcurrentTotal", &R::maxConcurrentTotal),
                         json::field("excludedCategories", &R::excludedCategories),
                         json::field("dailyHoursActive", &R::dailyHoursActive).skip_if_none(),
                         json::field("quietHoursStart", &R::quietHoursStart).skip_if_none(),
                         json::field("quietHoursEnd", &R::quietHoursEnd).skip_if_none(),
                         json::field("dailyTokenBudget", &R::dailyTokenBudget).skip_if_none(),
                         json::field("servedModels", &R::servedModels).skip_if_none());
}

// Whole milliseconds since 1970-01-01 UTC (the sub-millisecond part dropped).
// Throws util::Error "system clock is before the UNIX epoch" for an earlier
// instant.
std::uint64_t unix_millis(util::Timestamp now);

// The 54-byte message the enrolment proof signs: the service's 14-byte
// prefix, the 32-byte public key, the timestamp as 8 bytes big-endian.
std::array<std::uint8_t, 54> enrolment_proof_message(const core::Ed25519PublicKey& public_key,
                                                     std::uint64_t timestamp_ms);

// The complete request for `timestamp_ms`: the key, version, platform and
// the proof signed with the device's secret key (deterministic: the same key
// and millisecond give the same proof).
DeviceEnrolRequest make_device_enrol_request(const core::DeviceKeyPair& device,
                                             std::uint64_t timestamp_ms);

// POST /api/daemon/enrol with the bearer token. Errors: "system clock is
// before the UNIX epoch" (before anything is sent), "sending enrolment
// request to relay" over the transport error, "enrolment failed (HTTP {status}):
// {body}", "parsing enrolment response from relay" over the reading error.
async::Task<EnrolResponse> enrol_device(const ServiceSession& session, core::DeviceKeyPair device);

// POST /api/donor/enrol. Errors: "sending donor enrolment request to relay",
// "donor enrolment failed (HTTP {status}): {body}", "parsing donor enrolment
// response".
async::Task<DonorEnrolResponse> enrol_donor_tos(const ServiceSession& session,
                                                std::string tos_version);

// GET /api/donor/settings. Errors: "fetching donor settings from relay",
// "donor settings fetch failed (HTTP {status}): {body}", "parsing donor
// settings response".
async::Task<DonorSettingsSnapshot> fetch_donor_settings(const ServiceSession& session);

}  // namespace zembric::account
