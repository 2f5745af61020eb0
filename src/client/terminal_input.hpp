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

  // The next line, as platform::FdLines gives it; none at the end. A block
  // the terminal marks as pasted (bracketed paste) is one line, its line
  // ends kept and the marks dropped. A cancelled call loses nothing: the
  // next one goes on where it stopped.
  async::Task<std::optional<std::string>> next_line();

 private:
  // Reads what is there now into the lines; false when nothing is.
  bool read_available();
  async::Task<std::optional<std::string>> next_raw_line();

  int fd_;
  // The lines of a pasted block read so far, until its end mark comes.
  std::optional<std::string> paste_;
  platform::FdLines lines_;
  platform::SharedDescriptorStream stream_;
};

// While it lives, a terminal on standard input and standard error marks the
// text pasted into it (bracketed paste), so that a pasted block of lines is
// one message. Its line discipline then echoes control bytes as they are,
// not as "^[": the terminal takes the echoed marks for the sequences they
// are and shows nothing of them. Both are put back at its end.
class PasteMarking {
 public:
  PasteMarking();
  ~PasteMarking();
  PasteMarking(const PasteMarking&) = delete;
  PasteMarking& operator=(const PasteMarking&) = delete;

 private:
  bool marking_ = false;
  bool echoed_controls_ = false;
};

}  // namespace zembric::client
