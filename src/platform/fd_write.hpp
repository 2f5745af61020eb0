#pragma once
// Writing a whole buffer to a file descriptor, through short writes and
// interrupted calls.

#include <string_view>

namespace zembric::platform {

// Throws the OS error on failure. A descriptor opened without blocking (a
// standard output that shares its descriptor with a standard input read that
// way) is waited on until it takes more.
void write_all(int fd, std::string_view bytes);

}  // namespace zembric::platform
