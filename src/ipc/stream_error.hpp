#pragma once
// Failures of socket reads and writes as the rest of the system words OS
// errors ("Broken pipe (os error 32)"), instead of Boost's own form.

#include <boost/system/error_code.hpp>

namespace zembric::ipc {

[[noreturn]] void throw_stream_error(const boost::system::error_code& error);

}  // namespace zembric::ipc
