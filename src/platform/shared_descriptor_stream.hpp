#pragma once
// An Asio stream over a descriptor this process shares with others, such as
// its standard input. Asio makes a descriptor non-blocking and closes it
// when done; whoever reads it after us (the shell, a picker, a child) expects
// it open and in the mode it came in, so that is how it is handed back.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <optional>

namespace zembric::platform {

class SharedDescriptorStream {
 public:
  // Empty when `waitable` is false or Asio cannot take the descriptor: the
  // caller then reads it with blocking calls.
  SharedDescriptorStream(const boost::asio::any_io_executor& executor, int fd, bool waitable);
  ~SharedDescriptorStream();
  SharedDescriptorStream(const SharedDescriptorStream&) = delete;
  SharedDescriptorStream& operator=(const SharedDescriptorStream&) = delete;

  explicit operator bool() const { return stream_.has_value(); }
  boost::asio::posix::stream_descriptor* operator->() { return &*stream_; }
  // The descriptor's status flags as they were before Asio took it.
  int original_flags() const { return original_flags_; }

 private:
  int fd_;
  int original_flags_ = 0;
  std::optional<boost::asio::posix::stream_descriptor> stream_;
};

}  // namespace zembric::platform
