#pragma once
// One blocking HTTP exchange through libcurl. Only RestClient uses it, from
// the blocking pool; everything the exchange needs is owned by the Transfer,
// so an abandoned call can finish on the pool after its caller has gone.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http/response.hpp"

namespace zembric::http::detail {

struct Transfer {
  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  // Wipes the body and the header lines: they may hold tokens and secrets.
  ~Transfer();

  std::string url;
  Method method = Method::get;
  std::optional<std::string> body;
  std::vector<std::string> header_lines;  // "Name: value"
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{0};
  std::size_t max_response_bytes = 0;
  // Set when the caller stops waiting; the exchange then ends at its next
  // progress check (within about a second) instead of running to its time-out.
  std::atomic<bool> abandoned{false};
};

struct Answer {
  int status = 0;
  std::string body;
};

// Overwrites the text's bytes with zeros.
void wipe(std::string& text);

// Throws TransportError when no complete answer arrives.
Answer perform(Transfer& transfer);

}  // namespace zembric::http::detail
