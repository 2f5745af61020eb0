/*
 * Lower-cases text in two steps, lossy UTF-8 decoding and then the platform's lower-casing, both
 * under one error context.
 */
#include "client/unicode_case.hpp"

#include "platform/unicode_case.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::client {

std::string unicode_lower(std::string_view raw) {
  return util::with_context("lower-casing text",
                            [&] { return platform::unicode_lower(util::decode_utf8_lossy(raw)); });
}

}  // namespace zembric::client
