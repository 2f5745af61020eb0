#pragma once
// Local endpoints that stand in for named pipes. Callers name an endpoint by
// its pipe name ("zembric-helper-user"); the platform decides where it lives.
// Here it is a Unix-domain stream socket "<runtime>/<name>.sock"; a Windows
// build would map the same name to "\\.\pipe\<name>" and create no folder.

#include <filesystem>
#include <string>
#include <string_view>

namespace zembric::platform {

// The folder that holds the endpoints: "$XDG_RUNTIME_DIR/zembric" when
// XDG_RUNTIME_DIR names an existing folder by an absolute path, else
// "run" in the product folder. Creates nothing; throws util::Error "cannot
// resolve home directory" when the fallback is needed and there is no profile
// folder.
std::filesystem::path local_endpoint_folder();

// The endpoint path of a pipe name, e.g. "/run/user/1000/zembric/zembric-helper-user.sock".
std::string local_endpoint_path(std::string_view pipe_name);

// Creates local_endpoint_folder() (and missing parents) with mode 0700 and
// returns it. A server calls this before it binds. Throws util::OsError when
// the folder cannot be created, and util::Error when it exists but belongs to
// another user (whoever owns the folder can swap the socket inside it).
std::filesystem::path create_local_endpoint_folder();

}  // namespace zembric::platform
