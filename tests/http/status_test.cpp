#include "http/status.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembric::http {
namespace {

TEST(StatusTextTest, StandardPhrasesAndUnknownCodes) {
  struct Case {
    int status;
    std::string text;
  };
  const std::vector<Case> cases{
      {200, "200 OK"},
      {201, "201 Created"},
      {203, "203 Non Authoritative Information"},
      {204, "204 No Content"},
      {302, "302 Found"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {404, "404 Not Found"},
      {409, "409 Conflict"},
      {413, "413 Payload Too Large"},
      {418, "418 I'm a teapot"},
      {422, "422 Unprocessable Entity"},
      {429, "429 Too Many Requests"},
      {451, "451 Unavailable For Legal Reasons"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
      {511, "511 Network Authentication Required"},
      // Codes without a standard phrase, at the edges of the table and
      // between its entries.
      {0, "0 <unknown status code>"},
      {99, "99 <unknown status code>"},
      {103, "103 <unknown status code>"},
      {299, "299 <unknown status code>"},
      {306, "306 <unknown status code>"},
      {425, "425 <unknown status code>"},
      {509, "509 <unknown status code>"},
      {512, "512 <unknown status code>"},
      {599, "599 <unknown status code>"},
      {999, "999 <unknown status code>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(status_text(c.status), c.text) << c.status;
  }
}

TEST(StatusTextTest, SuccessIsExactly200To299) {
  EXPECT_FALSE(is_success(199));
  EXPECT_TRUE(is_success(200));
  EXPECT_TRUE(is_success(299));
  EXPECT_FALSE(is_success(300));
}

}  // namespace
}  // namespace zembric::http
