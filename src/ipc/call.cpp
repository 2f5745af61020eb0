#include "ipc/call.hpp"

namespace zembric::ipc {

nlohmann::json ipc_result_of(nlohmann::json response) {
  if (response.is_object()) {
    if (const auto error = response.find("error"); error != response.end()) {
      std::int64_t code = 0;
      std::string message = "unknown error";
      if (error->is_object()) {
        if (const auto text = error->find("message"); text != error->end() && text->is_string())
          message = text->get<std::string>();
        if (const auto number = error->find("code");
            number != error->end() && number->is_number_integer())
          code = number->get<std::int64_t>();
      }
      throw IpcRemoteError(code, std::move(message));
    }
    if (const auto result = response.find("result"); result != response.end()) {
      return std::move(*result);
    }
  }
  throw util::Error("IPC response holds neither a result nor an error");
}

}  // namespace zembric::ipc
