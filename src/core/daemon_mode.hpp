#pragma once
// The three modes a daemon process runs in, their text forms, and the local
// endpoint on which each mode's daemon serves its clients.

#include <fmt/format.h>

#include <span>
#include <string>
#include <string_view>

namespace zembric::core {

enum class DaemonMode { user, donor, helper_internal };

// "user", "donor", "helper-internal": the only external form of a mode.
std::string_view to_string(DaemonMode mode);

// Every mode's text form, in declaration order.
std::span<const std::string_view> daemon_mode_texts();

// The mode whose text form is exactly `text` (case-sensitive). Throws
// util::Error "unknown variant `X`, expected one of `user`, `donor`, `helper-internal`".
DaemonMode parse_daemon_mode(std::string_view text);

// The endpoint path of a mode's daemon. ZEMBRIC_TEST_IPC_SOCKET, when set to
// valid UTF-8, is returned exactly as given (even empty) for every mode;
// otherwise the mode's pipe name is mapped by the platform. Throws util::Error
// "cannot resolve home directory" only when that mapping needs a profile
// folder and there is none.
std::string resolve_ipc_pipe_path(DaemonMode mode);

}  // namespace zembric::core

// Shows the bare text form: "{}" of DaemonMode::helper_internal is "helper-internal".
template <>
struct fmt::formatter<zembric::core::DaemonMode> : fmt::formatter<std::string_view> {
  auto format(zembric::core::DaemonMode mode, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(zembric::core::to_string(mode), ctx);
  }
};
