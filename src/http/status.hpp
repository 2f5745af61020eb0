#pragma once
// HTTP status codes as the system shows them: the number and the standard
// reason phrase from our own table ("404 Not Found"), never the phrase a
// server chose to send.

#include <optional>
#include <string>
#include <string_view>

namespace zembric::http {

// The standard reason phrase of a status code, or none for a code without one.
std::optional<std::string_view> reason_phrase(int status);

// "404 Not Found"; a code without a standard phrase gives
// "599 <unknown status code>".
std::string status_text(int status);

// 200 to 299.
constexpr bool is_success(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace zembric::http
