#pragma once
// Reading a tool call's arguments. The host's schema is advice only: every
// argument of the wrong kind counts as absent, and a missing required one
// fails the tool with "`name` is required".

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace zembric::platform_mcp {

// The member's text; fails when `args` is not an object or the member is not
// a JSON string (an empty string passes).
std::string required_str_arg(const nlohmann::json& args, std::string_view name);

// The member's text when it is a JSON string.
std::optional<std::string> json_str_field(const nlohmann::json& args, std::string_view name);

// A JSON number written without fraction or exponent holding a non-negative
// integer that fits 64 bits; anything else (5.0, 1e3, -1, "5") is absent.
std::optional<std::uint64_t> count_arg(const nlohmann::json& args, std::string_view name);

// Set only when the member is the JSON value true.
bool confirm_flag(const nlohmann::json& args, std::string_view name);

// The member's value, whatever its type, when it exists.
std::optional<nlohmann::json> any_arg(const nlohmann::json& args, std::string_view name);

}  // namespace zembric::platform_mcp
