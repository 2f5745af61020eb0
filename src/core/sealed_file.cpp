#include "core/sealed_file.hpp"

#include <sodium.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "core/hkdf.hpp"
#include "core/private_file.hpp"
#include "util/error.hpp"

namespace zembric::core {

static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kSealedFileNonceBytes);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES + kSealedFileNonceBytes ==
              kSealedFileOverheadBytes);

util::Bytes chacha20poly1305_seal(std::span<const std::uint8_t, 32> key,
                                  std::span<const std::uint8_t, 12> nonce,
                                  std::span<const std::uint8_t> associated_data,
                                  std::span<const std::uint8_t> plaintext) {
  util::Bytes sealed(plaintext.size() + crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long length = 0;
  crypto_aead_chacha20poly1305_ietf_encrypt(
      sealed.data(), &length, plaintext.data(), plaintext.size(), associated_data.data(),
      associated_data.size(), nullptr, nonce.data(), key.data());
  sealed.resize(static_cast<std::size_t>(length));
  return sealed;
}

std::optional<util::SecureBytes> chacha20poly1305_open(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed) {
  if (sealed.size() < crypto_aead_chacha20poly1305_ietf_ABYTES) return std::nullopt;
  util::SecureBytes plaintext(sealed.size() - crypto_aead_chacha20poly1305_ietf_ABYTES);
  unsigned long long length = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(
          plaintext.data(), &length, nullptr, sealed.data(), sealed.size(), associated_data.data(),
          associated_data.size(), nonce.data(), key.data()) != 0) {
    return std::nullopt;
  }
  return plaintext;
}

FixedSecret<32> derive_sealed_file_key(std::span<const std::uint8_t> key_material,
                                       std::string_view info_label) {
  const util::SecureBytes okm = hkdf_sha256(key_material, {}, util::bytes_of(info_label), 32);
  return FixedSecret<32>(std::span<const std::uint8_t, 32>(okm.data(), 32));
}

SealedFile::SealedFile(std::filesystem::path path, std::span<const std::uint8_t> key_material,
                       std::string_view info_label, const SealedFileMessages& messages)
    : path_(std::move(path)),
      key_material_(key_material),
      info_label_(info_label),
      messages_(messages) {}

std::optional<util::SecureBytes> SealedFile::load() const {
  auto content = util::with_context(messages_.reading, [&] { return read_private_file(path_); });
  if (!content) return std::nullopt;
  if (content->size() < kSealedFileOverheadBytes)
    throw util::Error(std::string(messages_.truncated));
  const FixedSecret<32> key = derive_sealed_file_key(key_material_.span(), info_label_);
  const std::span<const std::uint8_t> bytes = content->span();
  auto plaintext = chacha20poly1305_open(key, bytes.first<kSealedFileNonceBytes>(), {},
                                         bytes.subspan(kSealedFileNonceBytes));
  if (!plaintext) throw util::Error(std::string(messages_.decrypt_failed));
  return plaintext;
}

void SealedFile::save(std::span<const std::uint8_t> plaintext) const {
  std::array<std::uint8_t, kSealedFileNonceBytes> nonce{};
  randombytes_buf(nonce.data(), nonce.size());
  util::Bytes content(nonce.begin(), nonce.end());
  {
    const FixedSecret<32> key = derive_sealed_file_key(key_material_.span(), info_label_);
    const util::Bytes sealed = chacha20poly1305_seal(key, nonce, {}, plaintext);
    content.insert(content.end(), sealed.begin(), sealed.end());
  }
  std::optional<PendingFile> file;
  util::with_context(messages_.writing, [&] { file.emplace(path_, content); });
  util::with_context(messages_.renaming, [&] { file->replace_target(); });
}

void SealedFile::remove() const {
  if (::unlink(path_.c_str()) == 0 || errno == ENOENT) return;
  const int error = errno;
  throw util::Error(std::string(messages_.removing), std::make_exception_ptr(util::OsError(error)));
}

}  // namespace zembric::core
