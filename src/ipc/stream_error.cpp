#include "ipc/stream_error.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "util/error.hpp"

namespace zembric::ipc {

void throw_stream_error(const boost::system::error_code& error) {
  if (error.category() == boost::system::system_category()) throw util::OsError(error.value());
  if (error == boost::asio::error::eof) throw util::Error("unexpected end of file");
  throw boost::system::system_error(error);
}

}  // namespace zembric::ipc
