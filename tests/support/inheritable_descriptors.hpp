#pragma once
// What a program this process started now would inherit: its open
// descriptors that are not close-on-exec.

#include <string>
#include <vector>

namespace zembric::test {

// "7 -> socket:[1234]" for each socket of this process that a started
// program would inherit.
std::vector<std::string> inheritable_sockets();

// How many sockets this process holds open.
int open_sockets();

// From the output of `ls -l /proc/self/fd/`: each descriptor above standard
// error ("9 -> socket:[1234]"), leaving out the one the listing program
// reads the folder through. Empty when a program held only its three
// standard streams.
std::vector<std::string> descriptors_above_stderr(const std::string& listing);

}  // namespace zembric::test
