#include "platform/shared_descriptor_stream.hpp"

#include <fcntl.h>

#include <boost/system/error_code.hpp>

namespace zembric::platform {

SharedDescriptorStream::SharedDescriptorStream(const boost::asio::any_io_executor& executor, int fd,
                                               bool waitable)
    : fd_(fd) {
  if (!waitable) return;
  original_flags_ = ::fcntl(fd, F_GETFL);
  if (original_flags_ < 0) return;
  stream_.emplace(executor);
  boost::system::error_code error;
  stream_->assign(fd, error);
  if (error) stream_.reset();
}

SharedDescriptorStream::~SharedDescriptorStream() {
  if (!stream_) return;
  stream_->release();
  ::fcntl(fd_, F_SETFL, original_flags_);
}

}  // namespace zembric::platform
