/*
 * Zeroes secrets before their memory is given back. It uses sodium_memzero because a compiler may
 * drop a plain memset on memory that is about to be freed. SecureBytes does its wiping in
 * release(), which the destructor and move assignment share.
 */
#include "util/secure_bytes.hpp"

#include <sodium.h>

#include <algorithm>
#include <utility>

namespace zembric::util {

void wipe(std::string& secret) noexcept {
  // Growing to the capacity never reallocates and makes the whole buffer
  // addressable.
  secret.resize(secret.capacity());
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

void wipe(Bytes& secret) noexcept {
  secret.resize(secret.capacity());
  sodium_memzero(secret.data(), secret.size());
  secret.clear();
}

SecureBytes::SecureBytes(std::size_t size)
    : data_(std::make_unique<std::uint8_t[]>(size)), size_(size) {}

SecureBytes::SecureBytes(std::span<const std::uint8_t> bytes) : SecureBytes(bytes.size()) {
  std::copy(bytes.begin(), bytes.end(), data_.get());
}

// The copy is complete before the source is wiped; if the allocation throws, `bytes` is left as it
// was.
SecureBytes::SecureBytes(Bytes&& bytes) : SecureBytes(std::span<const std::uint8_t>(bytes)) {
  wipe(bytes);
}

SecureBytes::SecureBytes(SecureBytes&& other) noexcept
    : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}

SecureBytes& SecureBytes::operator=(SecureBytes&& other) noexcept {
  if (this != &other) {
    // The old secret is wiped before its buffer is replaced, since the unique_ptr alone would free
    // it unwiped.
    release();
    data_ = std::move(other.data_);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

SecureBytes::~SecureBytes() {
  release();
}

void SecureBytes::release() noexcept {
  // Must come before the two resets: it needs both the pointer and the size.
  if (data_) sodium_memzero(data_.get(), size_);
  data_.reset();
  size_ = 0;
}

}  // namespace zembric::util
