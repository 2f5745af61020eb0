#pragma once
// Small files sealed with ChaCha20-Poly1305 (RFC 8439, 12-byte nonce) under a
// key derived from the device's secret seed: the token file and the fallback
// copy of the user's key pair, for machines where the OS keychain cannot be
// used. Layout: a fresh random nonce (12 bytes), the ciphertext, the tag (16
// bytes); no header, no associated data. The file key is HKDF-SHA256 of the
// key material with no salt and a label of the file's own, derived afresh for
// every load and save and wiped right after.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/fixed_secret.hpp"
#include "util/bytes.hpp"
#include "util/secure_bytes.hpp"

namespace zembric::core {

inline constexpr std::size_t kSealedFileNonceBytes = 12;
inline constexpr std::size_t kSealedFileOverheadBytes = 28;  // nonce and tag

// ChaCha20-Poly1305 with a 12-byte nonce: ciphertext then tag.
util::Bytes chacha20poly1305_seal(std::span<const std::uint8_t, 32> key,
                                  std::span<const std::uint8_t, 12> nonce,
                                  std::span<const std::uint8_t> associated_data,
                                  std::span<const std::uint8_t> plaintext);
// The plaintext, or nothing when the input does not authenticate.
std::optional<util::SecureBytes> chacha20poly1305_open(
    std::span<const std::uint8_t, 32> key, std::span<const std::uint8_t, 12> nonce,
    std::span<const std::uint8_t> associated_data, std::span<const std::uint8_t> sealed);

// The file key: HKDF-SHA256 (no salt) of the key material with `info_label`.
FixedSecret<32> derive_sealed_file_key(std::span<const std::uint8_t> key_material,
                                       std::string_view info_label);

// The messages of one kind of sealed file (each is the outermost text of its
// error; where an operating-system error is behind it, that is the cause).
struct SealedFileMessages {
  std::string_view reading;         // the file cannot be read
  std::string_view truncated;       // shorter than nonce and tag
  std::string_view decrypt_failed;  // does not authenticate under the key
  std::string_view writing;         // the temporary file cannot be written
  std::string_view renaming;        // the temporary file cannot be moved into place
  std::string_view removing;        // the file cannot be deleted
};

class SealedFile {
 public:
  SealedFile(std::filesystem::path path, std::span<const std::uint8_t> key_material,
             std::string_view info_label, const SealedFileMessages& messages);

  // The plaintext, or nothing when the file does not exist.
  std::optional<util::SecureBytes> load() const;
  // Replaces the file (mode 0600) through a temporary file unique to this
  // process, flushed, then renamed; readers never see a partial file. The
  // temporary file is removed again when the save fails.
  void save(std::span<const std::uint8_t> plaintext) const;
  // Deletes the file; a missing file counts as deleted.
  void remove() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  util::SecureBytes key_material_;
  std::string info_label_;
  SealedFileMessages messages_;
};

}  // namespace zembric::core
