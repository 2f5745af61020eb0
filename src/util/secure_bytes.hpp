#pragma once
// Key material that wipes itself: a fixed-size byte buffer zeroed with
// sodium_memzero when it is destroyed, and wipe() for secrets held in plain
// strings or byte vectors.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "util/bytes.hpp"

namespace zembric::util {

// Overwrites every byte the string or vector owns (up to its capacity, so
// earlier longer contents are gone too), then empties it.
void wipe(std::string& secret) noexcept;
void wipe(Bytes& secret) noexcept;

// Move-only and never resized, so the secret is never copied behind the
// caller's back by a reallocation.
class SecureBytes {
 public:
  SecureBytes() noexcept = default;
  // `size` zero bytes.
  explicit SecureBytes(std::size_t size);
  // A copy of `bytes`.
  explicit SecureBytes(std::span<const std::uint8_t> bytes);
  // Takes the bytes of `bytes` and wipes the vector.
  explicit SecureBytes(Bytes&& bytes);

  SecureBytes(SecureBytes&& other) noexcept;
  SecureBytes& operator=(SecureBytes&& other) noexcept;
  SecureBytes(const SecureBytes&) = delete;
  SecureBytes& operator=(const SecureBytes&) = delete;
  ~SecureBytes();

  std::uint8_t* data() noexcept { return data_.get(); }
  const std::uint8_t* data() const noexcept { return data_.get(); }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  std::span<std::uint8_t> span() noexcept { return {data_.get(), size_}; }
  std::span<const std::uint8_t> span() const noexcept { return {data_.get(), size_}; }

 private:
  void release() noexcept;

  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t size_ = 0;
};

}  // namespace zembric::util
