#pragma once
// Terminates TLS in front of a plain TCP service on this machine: each
// connection's TLS handshake is served with the given certificate, then its
// bytes pass to and from 127.0.0.1:<backend port> unchanged. The relay
// stand-in puts it before its plain listener to offer wss://.

#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace zembric::test {

class TlsFront {
 public:
  // Serves on `io` (run by the caller's thread), on a fresh 127.0.0.1 port.
  TlsFront(boost::asio::io_context& io, std::uint16_t backend_port,
           const std::string& certificate_chain_pem, const std::string& private_key_pem);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

  std::uint16_t port() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zembric::test
