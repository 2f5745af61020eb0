#include "http/errors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/id_path.hpp"

namespace zembric::http {
namespace {

Response answer(Method method, std::string path, int status, std::string body) {
  return Response{
      .method = method, .path = std::move(path), .status = status, .body = std::move(body)};
}

TEST(ErrorTextTest, FixedStatusForms) {
  struct Case {
    StatusForm form;
    std::string what;
    Response response;
    std::string message;
  };
  const std::vector<Case> cases{
      {StatusForm::in_parentheses, "enrolment failed",
       answer(Method::post, "/api/daemon/enrol", 409, "device already enrolled"),
       "enrolment failed (HTTP 409 Conflict): device already enrolled"},
      {StatusForm::in_parentheses, "heartbeat rejected",
       answer(Method::post, "/api/donor/heartbeat", 599, ""),
       "heartbeat rejected (HTTP 599 <unknown status code>): "},
      {StatusForm::after_colon, "catalog push failed",
       answer(Method::put, "/api/context/catalog", 422, "ignored body"),
       "catalog push failed: HTTP 422 Unprocessable Entity"},
      {StatusForm::after_colon_with_body, "handshake POST failed",
       answer(Method::post, "/delegations/x/handshake", 404, "no such delegation"),
       "handshake POST failed: HTTP 404 Not Found: no such delegation"},
      {StatusForm::code_arrow_with_body, "GET /me/key-vault",
       answer(Method::get, "/me/key-vault", 500, "oops"), "GET /me/key-vault -> 500: oops"},
      {StatusForm::returned, "refresh endpoint", answer(Method::post, "/oauth/token", 503, "down"),
       "refresh endpoint returned 503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    const util::Error error = status_failure(c.form, c.what, c.response);
    EXPECT_EQ(std::string(error.what()), c.message);
    EXPECT_EQ(error.cause(), nullptr);
  }
}

TEST(ErrorTextTest, StatusErrorNamesMethodPathStatusAndBody) {
  const auto response = answer(Method::get, "/wallet/ledger?page=2&size=30", 404, "no page");
  EXPECT_STREQ(StatusError(response).what(),
               "GET /wallet/ledger?page=2&size=30 answered 404 Not Found: no page");
  EXPECT_STREQ(StatusError(response, ShowBody::no).what(),
               "GET /wallet/ledger?page=2&size=30 answered 404 Not Found");
  EXPECT_STREQ(StatusError(answer(Method::delete_, "/x", 500, "")).what(),
               "DELETE /x answered 500 Internal Server Error");
  EXPECT_EQ(StatusError(response).status(), 404);
}

TEST(ErrorTextTest, LongBodiesAreShortenedOnACharacterBoundary) {
  // 1023 ASCII bytes, then a two-byte character across the 1024-byte limit.
  const std::string body = std::string(1023, 'x') + "é" + std::string(500, 'y');
  const std::string message = StatusError(answer(Method::post, "/p", 502, body)).what();
  EXPECT_EQ(message, "POST /p answered 502 Bad Gateway: " + std::string(1023, 'x') + "… (" +
                         std::to_string(body.size()) + " bytes)");
}

TEST(ErrorTextTest, CallContexts) {
  const auto endpoint = CallTexts::for_endpoint("/oauth/device/authorize", "device-authorize");
  EXPECT_EQ(endpoint.request_failed, "/oauth/device/authorize request failed");
  EXPECT_EQ(endpoint.rejected, "/oauth/device/authorize rejected");
  EXPECT_EQ(endpoint.decoding, "Decoding device-authorize response");

  const auto call = CallTexts::for_call(Method::get, "/wallet/ledger");
  EXPECT_EQ(call.request_failed, "GET /wallet/ledger request failed");
  EXPECT_EQ(call.rejected, "GET /wallet/ledger rejected");
  EXPECT_EQ(call.decoding, "GET /wallet/ledger returned malformed JSON");

  EXPECT_EQ(send_context(Method::post, "https://u:p@api.example.com/delegations"),
            "POST https://<redacted>@api.example.com/delegations");
  EXPECT_EQ(send_context(Method::get, "https://api.example.com/x"),
            "GET https://api.example.com/x");
}

TEST(IdPathTest, IdsEnterPathsInCanonicalForm) {
  for (const char* text :
       {"0F8FAD5B-D9CB-469F-A165-70867728950E", "0f8fad5bd9cb469fa16570867728950e",
        "{0f8fad5b-d9cb-469f-a165-70867728950e}"}) {
    EXPECT_EQ(path_with_id("/delegations/", util::Uuid::parse(text), "/durable-result"),
              "/delegations/0f8fad5b-d9cb-469f-a165-70867728950e/durable-result");
  }
  EXPECT_EQ(path_with_id("/admin/disputes/", util::Uuid{}),
            "/admin/disputes/00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace zembric::http
