#pragma once
// The daemon modes as the IPC layer names them: in the refusal of a method
// that another mode serves, and in the hint of a failed connection.

#include <string_view>

#include "core/daemon_mode.hpp"

namespace zembric::ipc {

using ServingMode = core::DaemonMode;

inline std::string_view serving_mode_text(ServingMode mode) {
  return core::to_string(mode);
}

}  // namespace zembric::ipc
