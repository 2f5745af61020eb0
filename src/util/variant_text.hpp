#pragma once
// The wording of a closed vocabulary's "unknown variant" failure, shared by
// every reader of spellings (JSON records, the configuration file, modes).

#include <span>
#include <string>
#include <string_view>

namespace zembric::util {

// "`a` or `b`" for two spellings, "one of `a`, `b`, `c`" for more,
// "`a`" for one, "no variants" for none.
std::string expected_variants_text(std::span<const std::string_view> spellings);

// "unknown variant `{text}`, expected {expected_variants_text}".
std::string unknown_variant_message(std::string_view text,
                                    std::span<const std::string_view> spellings);

}  // namespace zembric::util
