#pragma once
// What one REST call sends and gets back, as seen by the callers.

#include <string>
#include <string_view>

#include "http/status.hpp"

namespace zembric::http {

enum class Method { get, post, put, delete_, patch };

// "GET", "POST", "PUT", "DELETE", "PATCH".
std::string_view method_name(Method method);

// An answer of the service, whatever its status. The reason phrase comes from
// our own table (status.hpp), not from the server.
struct Response {
  Method method = Method::get;
  std::string path{};  // as requested: relative to the base URL, query included
  int status = 0;
  std::string body{};  // the bytes as received

  bool ok() const { return is_success(status); }
  std::string status_text() const { return http::status_text(status); }
};

}  // namespace zembric::http
