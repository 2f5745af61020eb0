#include "client/unicode_case.hpp"

#include <unicode/ucasemap.h>

#include <memory>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::client {

std::string unicode_lower(std::string_view raw) {
  const std::string text = util::decode_utf8_lossy(raw);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status),
                                                           &ucasemap_close);
  if (U_FAILURE(status)) throw util::Error("opening the Unicode case map");
  // Lower-casing can lengthen a text (U+0130 becomes two code points).
  std::string out(text.size() * 3 + 4, '\0');
  const auto length =
      ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                           text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) throw util::Error("lower-casing text");
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace zembric::client
