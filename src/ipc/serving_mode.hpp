#pragma once
// The daemon modes as far as the local IPC names them: in the refusal of a
// method that another mode serves, and in the hint of a failed connection.

#include <string_view>

namespace zembric::ipc {

enum class ServingMode { user, donor, helper_internal };

// "user", "donor", "helper-internal".
constexpr std::string_view serving_mode_text(ServingMode mode) {
  switch (mode) {
    case ServingMode::user:
      return "user";
    case ServingMode::donor:
      return "donor";
    case ServingMode::helper_internal:
      return "helper-internal";
  }
  return "user";
}

}  // namespace zembric::ipc
