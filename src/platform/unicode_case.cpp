#include "platform/unicode_case.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/unicode_api.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::platform {

namespace {

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string unicode_lower(std::string_view text) {
  // Root rules change only A-Z in ASCII text. Most texts are ASCII (prompts
  // checked against the content policy, model names), and sparing them ICU
  // spares the process ICU and the shared libstdc++ it brings (some 1.8 MB
  // resident for the rest of its life).
  if (is_ascii(text)) return util::ascii_lower(text);
  const auto& icu = detail::unicode_api();
  UErrorCode status = U_ZERO_ERROR;
  const std::unique_ptr<UCaseMap, decltype(icu.ucasemap_close)> map(
      icu.ucasemap_open("", 0, &status), icu.ucasemap_close);
  if (U_FAILURE(status)) {
    throw util::Error(fmt::format("opening the Unicode case map: {}", icu.u_errorName(status)));
  }
  // Lower-casing can lengthen a text (U+0130 takes three bytes for two).
  std::string out(text.size() * 3 + 4, '\0');
  const std::int32_t length =
      icu.ucasemap_utf8ToLower(map.get(), out.data(), static_cast<std::int32_t>(out.size()),
                               text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) {
    throw util::Error(fmt::format("lower-casing text: {}", icu.u_errorName(status)));
  }
  out.resize(static_cast<std::size_t>(length));
  return out;
}

}  // namespace zembric::platform
