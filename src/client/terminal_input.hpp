#pragma once
// The chat's standard input as lines. A terminal, pipe or socket is waited on
// on the I/O thread and read only once it is readable, so a wait for a line
// can be given up at any moment without losing what was typed, and the
// descriptor keeps the blocking mode the shell that shares it expects.
// Anything else (a file, /dev/null) never makes a read wait and is read
// straight away.

#include <boost/asio/any_io_executor.hpp>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "platform/fd_lines.hpp"
#include "platform/shared_descriptor_stream.hpp"

namespace zembric::client {

class TerminalInput {
 public:
  TerminalInput(const boost::asio::any_io_executor& executor, int fd);
  TerminalInput(const TerminalInput&) = delete;
  TerminalInput& operator=(const TerminalInput&) = delete;

  // The next line, as platform::FdLines gives it; none at the end. A
  // cancelled call loses nothing: the next one goes on where it stopped.
  async::Task<std::optional<std::string>> next_line();

 private:
  // Reads what is there now into the lines; false when nothing is.
  bool read_available();

  int fd_;
  platform::FdLines lines_;
  platform::SharedDescriptorStream stream_;
};

}  // namespace zembric::client
