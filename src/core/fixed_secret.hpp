#pragma once
// Fixed-size key material that wipes itself: session keys, secret keys and
// seeds. Copies are allowed (each copy is wiped when it goes), so records that
// hold a key can be copied like any value.

#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zembric::core {

template <std::size_t N>
class FixedSecret {
 public:
  static constexpr std::size_t size_bytes = N;

  FixedSecret() noexcept = default;  // all zero
  explicit FixedSecret(std::span<const std::uint8_t, N> bytes) noexcept {
    std::copy(bytes.begin(), bytes.end(), bytes_.begin());
  }
  FixedSecret(const FixedSecret&) noexcept = default;
  FixedSecret& operator=(const FixedSecret&) noexcept = default;
  ~FixedSecret() { wipe(); }

  std::uint8_t* data() noexcept { return bytes_.data(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }
  std::span<std::uint8_t, N> span() noexcept { return bytes_; }
  std::span<const std::uint8_t, N> span() const noexcept { return bytes_; }
  operator std::span<const std::uint8_t, N>() const noexcept { return bytes_; }

  void wipe() noexcept { sodium_memzero(bytes_.data(), N); }

  // Constant time, so comparing secrets does not leak where they differ.
  friend bool operator==(const FixedSecret& a, const FixedSecret& b) noexcept {
    return sodium_memcmp(a.bytes_.data(), b.bytes_.data(), N) == 0;
  }

 private:
  std::array<std::uint8_t, N> bytes_{};
};

}  // namespace zembric::core
