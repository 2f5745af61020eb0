#pragma once
// Making sure the user is logged in before a console command that needs the
// service: a stored session is used as it is; without one (or when the
// service refused it) the device login runs here and now.

#include <string>

#include "account/access_token.hpp"
#include "async/runtime.hpp"

namespace zembric::client {

// A valid access token; runs the interactive device login when no usable
// login is stored, then asks again. Transient failures come back as errors.
// The login's instructions go to standard error: standard output is kept for
// the command's answer.
async::Task<std::string> ensure_access_token(std::string base_url,
                                             account::TokenAccess access = {});

}  // namespace zembric::client
