#include "mcp/bridge_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "ipc/line_buffer.hpp"
#include "util/error.hpp"

namespace zembric::mcp {
namespace {

namespace asio = boost::asio;

bool is_pipe_or_socket(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return false;
  return S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
}

}  // namespace

BridgeInput::BridgeInput(const asio::any_io_executor& executor, int fd)
    : lines_(std::make_shared<platform::FdLines>(fd, ipc::kMaxLineBytes)),
      stream_(executor, fd, is_pipe_or_socket(fd)) {}

async::Task<std::optional<std::string>> BridgeInput::next_line() {
  if (!stream_) {
    co_return co_await async::run_blocking([lines = lines_] { return lines->next_line(); });
  }
  for (;;) {
    if (auto line = lines_->buffered_line()) co_return line;
    if (lines_->at_end()) co_return std::nullopt;
    auto [error, count] = co_await stream_->async_read_some(asio::buffer(chunk_),
                                                            asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) {
      lines_->mark_end();
    } else if (error) {
      throw util::OsError(error.value());
    } else {
      lines_->append(std::string_view(chunk_.data(), count));
    }
  }
}

}  // namespace zembric::mcp
