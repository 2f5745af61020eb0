#pragma once
// What every fuzz target shares: the input split into a kind selector and
// the rest, a private home folder for readers of product files, and checks
// of properties that must hold for any input (a broken one aborts, so the
// fuzzer keeps the input).

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

namespace zembric::fuzz {

// The input as a kind of input and its bytes. The selector is the first
// byte counted from '0', so seed files read "3{...}".
struct Selected {
  std::size_t kind = 0;
  std::string_view bytes;
};

inline Selected select(const std::uint8_t* data, std::size_t size, std::size_t kinds) {
  if (size == 0) return {0, {}};
  const auto first = static_cast<std::uint8_t>(data[0] - '0');
  return {first % kinds, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Aborts with `what` when a property does not hold.
inline void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "property broken: %s\n", what);
  std::abort();
}

// Points HOME at a fresh folder of its own for the whole run, so readers of
// the product folder work on files the target writes and never on the user's.
// Returns the product folder.
std::string use_private_home();

// The whole content of `path`.
std::string read_file(const std::string& path);

// Replaces `path` with `content` (mode 0600).
void write_file(const std::string& path, std::string_view content);

}  // namespace zembric::fuzz
