#pragma once
// The bridge's standard input as lines. A pipe or a socket (what a host
// gives its MCP server) is read on the I/O thread as soon as it is readable,
// so a request reaches its handler without a hand-over between threads.
// Anything else is read on the blocking pool: a regular file cannot be waited
// on, and a terminal's blocking mode is shared with the shell that owns it.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "platform/fd_lines.hpp"
#include "platform/shared_descriptor_stream.hpp"

namespace zembric::mcp {

class BridgeInput {
 public:
  BridgeInput(const boost::asio::any_io_executor& executor, int fd);
  BridgeInput(const BridgeInput&) = delete;
  BridgeInput& operator=(const BridgeInput&) = delete;

  // The next line, as platform::FdLines gives it, lines being as long as
  // the daemons' sockets allow at most; none at the end.
  async::Task<std::optional<std::string>> next_line();

  bool read_on_io_thread() const { return static_cast<bool>(stream_); }

 private:
  std::shared_ptr<platform::FdLines> lines_;
  platform::SharedDescriptorStream stream_;
  std::array<char, 8192> chunk_{};
};

}  // namespace zembric::mcp
