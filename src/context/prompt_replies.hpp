#pragma once
// Reading the user daemon's answers in the console prompt commands, which
// show whatever the answer holds and fall back instead of failing.

#include <nlohmann/json.hpp>
#include <string>

namespace zembric::context {

// The `message` of a JSON-RPC error object, or "unknown error".
std::string reply_error_message(const nlohmann::json& error);

// The text member `key` of `object`, or "?" when it is missing or not text.
std::string text_or_unknown(const nlohmann::json& object, const char* key);

}  // namespace zembric::context
