#include "relay/authorization.hpp"

#include "util/error.hpp"

namespace zembric::relay {

std::string bearer_authorization(std::string_view access_token) {
  for (unsigned char c : access_token) {
    // A line break here would let the token end the header and start another.
    if ((c < 0x20 && c != '\t') || c == 0x7F) throw util::Error("formatting authorization header");
  }
  std::string value;
  value.reserve(7 + access_token.size());
  value += "Bearer ";
  value += access_token;
  return value;
}

}  // namespace zembric::relay
