#include "platform_mcp/tool_args.hpp"

#include <fmt/format.h>

#include "util/error.hpp"

namespace zembric::platform_mcp {
namespace {

const nlohmann::json* member(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return nullptr;
  const auto it = args.find(name);
  return it == args.end() ? nullptr : &*it;
}

}  // namespace

std::string required_str_arg(const nlohmann::json& args, std::string_view name) {
  auto text = json_str_field(args, name);
  if (!text) throw util::Error(fmt::format("`{}` is required", name));
  return std::move(*text);
}

std::optional<std::string> json_str_field(const nlohmann::json& args, std::string_view name) {
  const auto* value = member(args, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::uint64_t> count_arg(const nlohmann::json& args, std::string_view name) {
  // The parser keeps integers written without fraction or exponent as
  // integers; 5.0 and 1e3 arrive as floating-point numbers and are refused.
  const auto* value = member(args, name);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

bool confirm_flag(const nlohmann::json& args, std::string_view name) {
  const auto* value = member(args, name);
  return value != nullptr && value->is_boolean() && value->get<bool>();
}

std::optional<nlohmann::json> any_arg(const nlohmann::json& args, std::string_view name) {
  const auto* value = member(args, name);
  if (value == nullptr) return std::nullopt;
  return *value;
}

}  // namespace zembric::platform_mcp
