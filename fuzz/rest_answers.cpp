// What the service answers to REST calls, as the account calls read it: the
// body of an answer, read as the record of one endpoint (the kind, "0" to
// "9", first). Every body gives a record or an error; a record writes out
// and reads back the same, and what the caller shows or schedules from it
// can be made. The body also goes into the error texts of a refused call.

#include <cstddef>
#include <cstdint>
#include <string>

#include "account/device_login.hpp"
#include "account/donor_settings.hpp"
#include "account/enrolment.hpp"
#include "account/heartbeat_records.hpp"
#include "account/oauth_records.hpp"
#include "account/wallet.hpp"
#include "core/key_vault.hpp"
#include "fuzz_support.hpp"
#include "http/decode.hpp"
#include "http/errors.hpp"
#include "json/io.hpp"
#include "util/error.hpp"
#include "util/time.hpp"

namespace zembric::fuzz {
namespace {

// The record as the call reads it; its own text reads back to the same text.
template <class T>
T decoded(std::string_view body) {
  const http::Response response{
      .method = http::Method::get, .path = "/x", .status = 200, .body = std::string(body)};
  T record = http::decode<T>(response, "Decoding answer response");
  const auto text = json::write_text(record);
  require(json::write_text(json::read_text<T>(text)) == text,
          "an answer record reads back from its own text unchanged");
  return record;
}

void read_answer(std::size_t kind, std::string_view body) {
  using namespace account;
  switch (kind) {
    case 0:
      (void)token_set_from_success(decoded<TokenSuccess>(body), util::now_utc());
      break;
    case 1:
      decoded<DeviceAuthorizeResponse>(body);
      break;
    case 2:
      decoded<OAuthError>(body);
      break;
    case 3:
      decoded<EnrolResponse>(body);
      break;
    case 4:
      decoded<DonorEnrolResponse>(body);
      break;
    case 5:
      decoded<DonorSettingsSnapshot>(body);
      break;
    case 6: {
      const auto answer = decode_heartbeat_answer(body);
      (void)next_heartbeat_delay(answer.nextHeartbeatSeconds);
      if (answer.targetVersion) (void)is_newer_version(*answer.targetVersion);
      break;
    }
    case 7:
      (void)format_wallet_balance(decoded<WalletSnapshot>(body));
      break;
    case 8:
      (void)format_ledger_page(decoded<LedgerPage>(body));
      break;
    default:
      (void)core::key_vault_public_key(decoded<core::KeyVaultBlob>(body));
      break;
  }
}

void refuse(std::string_view body) {
  const http::Response response{
      .method = http::Method::post, .path = "/x", .status = 418, .body = std::string(body)};
  for (const auto form : {http::StatusForm::in_parentheses, http::StatusForm::after_colon,
                          http::StatusForm::after_colon_with_body,
                          http::StatusForm::code_arrow_with_body, http::StatusForm::returned}) {
    (void)http::status_failure(form, "POST /x", response);
  }
  try {
    http::require_success(response, http::CallTexts::for_endpoint("/x", "answer"));
  } catch (const util::Error&) {
  }
}

}  // namespace
}  // namespace zembric::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zembric::fuzz;
  const auto input = select(data, size, 10);
  try {
    read_answer(input.kind, input.bytes);
  } catch (const zembric::util::Error&) {
  }
  refuse(input.bytes);
  return 0;
}
