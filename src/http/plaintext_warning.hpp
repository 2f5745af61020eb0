#pragma once
// A bearer token (or another credential header) sent over plain http:// to a
// host other than this machine can be read on the way. The client warns once
// per host and process, so a loop that calls every few seconds does not
// flood the log.

#include <string_view>

namespace zembric::http {

// Called for every call that carries a credential. Emits the warning and
// returns true the first time a given host is reached in the clear; returns
// false for https, loopback hosts and hosts already warned about.
bool warn_if_credentials_in_clear(std::string_view url);

}  // namespace zembric::http
