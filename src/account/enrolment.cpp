#include "account/enrolment.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "account/daemon_identity.hpp"
#include "core/service_placeholders.hpp"
#include "http/decode.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "util/base64.hpp"

namespace zembric::account {

namespace {

constexpr std::string_view kEnrolmentLog = "zembric_daemon::enrolment";

// The fixed texts of one enrolment call.
struct EnrolmentTexts {
  std::string_view sending;  // no answer
  std::string_view failed;   // "{failed} (HTTP {status}): {body}"
  std::string_view parsing;  // the answer is not the record
};

template <class T>
async::Task<T> enrolment_call(const ServiceSession& session, http::Request request,
                              EnrolmentTexts texts) {
  const http::Response response =
      co_await session.send(std::move(request), std::string(texts.sending));
  if (!response.ok())
    throw http::status_failure(http::StatusForm::in_parentheses, texts.failed, response);
  co_return http::decode<T>(response, texts.parsing);
}

}  // namespace

std::uint64_t unix_millis(util::Timestamp now) {
  const auto since_epoch = now.time_since_epoch();
  if (since_epoch.count() < 0) {
    throw util::Error("system clock is before the UNIX epoch",
                      std::make_exception_ptr(util::Error(
                          "the clock reads " + util::format_rfc3339(now) + ", before 1970")));
  }
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::array<std::uint8_t, 54> enrolment_proof_message(const core::Ed25519PublicKey& public_key,
                                                     std::uint64_t timestamp_ms) {
  std::array<std::uint8_t, 54> message{};
  const auto prefix = core::kPlaceholderEnrolProofPrefix;
  std::copy(prefix.begin(), prefix.end(), message.begin());
  std::copy(public_key.begin(), public_key.end(), message.begin() + 14);
  for (int i = 0; i < 8; ++i) {
    message[46 + i] = static_cast<std::uint8_t>(timestamp_ms >> (8 * (7 - i)));
  }
  return message;
}

DeviceEnrolRequest make_device_enrol_request(const core::DeviceKeyPair& device,
                                             std::uint64_t timestamp_ms) {
  const auto message = enrolment_proof_message(device.public_key, timestamp_ms);
  const auto signature = core::sign_with_device_key(device.secret_key.span(), message);
  return DeviceEnrolRequest{.devicePubkeyB64 = util::encode_base64url(device.public_key),
                            .daemonVersion = std::string(kDaemonVersion),
                            .platform = std::string(kPlatformName),
                            .timestampMs = timestamp_ms,
                            .proof = util::encode_base64url(signature)};
}

async::Task<EnrolResponse> enrol_device(const ServiceSession& session, core::DeviceKeyPair device) {
  const std::uint64_t timestamp_ms = unix_millis(util::now_utc());
  const DeviceEnrolRequest body = make_device_enrol_request(device, timestamp_ms);
  device.secret_key.wipe();
  auto answer = co_await enrolment_call<EnrolResponse>(
      session,
      http::Request{.method = http::Method::post,
                    .path = std::string(kDeviceEnrolPath),
                    .json_body = json::write_text(body)},
      {"sending enrolment request to relay", "enrolment failed",
       "parsing enrolment response from relay"});
  ZLOG_INFO(kEnrolmentLog, "daemon device enrolled", {"device_id", answer.deviceId.to_string()});
  co_return answer;
}

async::Task<DonorEnrolResponse> enrol_donor_tos(const ServiceSession& session,
                                                std::string tos_version) {
  auto answer = co_await enrolment_call<DonorEnrolResponse>(
      session,
      http::Request{.method = http::Method::post,
                    .path = std::string(kDonorEnrolPath),
                    .json_body = json::write_text(DonorEnrolRequest{std::move(tos_version)})},
      {"sending donor enrolment request to relay", "donor enrolment failed",
       "parsing donor enrolment response"});
  ZLOG_INFO(kEnrolmentLog, "donor ToS accepted", {"profile_id", answer.profileId.to_string()},
            {"tos_version", answer.tosAcceptedVersion});
  co_return answer;
}

async::Task<DonorSettingsSnapshot> fetch_donor_settings(const ServiceSession& session) {
  co_return co_await enrolment_call<DonorSettingsSnapshot>(
      session, http::Request{.method = http::Method::get, .path = std::string(kDonorSettingsPath)},
      {"fetching donor settings from relay", "donor settings fetch failed",
       "parsing donor settings response"});
}

}  // namespace zembric::account
