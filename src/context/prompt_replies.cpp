#include "context/prompt_replies.hpp"

namespace zembric::context {

std::string reply_error_message(const nlohmann::json& error) {
  if (error.is_object() && error.contains("message") && error["message"].is_string()) {
    return error["message"].get<std::string>();
  }
  return "unknown error";
}

std::string text_or_unknown(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "?";
}

}  // namespace zembric::context
