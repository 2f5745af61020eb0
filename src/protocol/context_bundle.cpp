#include "protocol/context_bundle.hpp"

#include <openssl/evp.h>

#include <array>

#include "json/io.hpp"
#include "util/hex.hpp"

namespace zembric::protocol {

std::string write_context_bundle(const ContextBundle& bundle) {
  std::string out;
  out.reserve(128);
  json::Writer writer(out);
  json::write(writer, bundle);
  return out;
}

std::string write_context_bundle_indented(const ContextBundle& bundle) {
  return json::write_text(bundle, json::Style::indented);
}

ContextBundle read_context_bundle(std::string_view text) {
  return json::read_text<ContextBundle>(text);
}

std::string sha256_hex(std::string_view bytes) {
  std::array<std::uint8_t, 32> digest{};
  unsigned int size = 0;
  // One-shot SHA-256 cannot fail short of memory exhaustion inside OpenSSL.
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw util::Error("computing SHA-256");
  }
  return util::encode_hex(digest);
}

std::string context_bundle_sha256(const ContextBundle& bundle) {
  return sha256_hex(write_context_bundle(bundle));
}

}  // namespace zembric::protocol
