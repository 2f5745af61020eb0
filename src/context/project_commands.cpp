#include "context/project_commands.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "context/bundle_files.hpp"
#include "json/io.hpp"
#include "protocol/context_bundle.hpp"
#include "util/utf8.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;

// A code point that a terminal acts on or draws as nothing: C0 and C1
// controls, DEL, zero-width marks and the bidirectional overrides that can
// make a command read differently from what runs.
bool hides_or_acts(std::uint32_t code) {
  return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x200B && code <= 0x200F) ||
         (code >= 0x202A && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
}

// The text with every such code point written as an escape.
std::string visible(std::string_view raw) {
  const std::string text = util::decode_utf8_lossy(raw);
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const auto point = util::code_point_at(text, i);
    const auto code = static_cast<std::uint32_t>(point.value);
    if (hides_or_acts(code)) {
      out += code < 0x80 ? fmt::format("\\x{:02x}", code) : fmt::format("\\u{{{:04x}}}", code);
    } else {
      out.append(text, i, point.length);
    }
    i += point.length;
  }
  return out;
}

// An argument as a shell would need it written to be one word.
std::string shown_argument(std::string_view argument) {
  const bool plain = !argument.empty() && argument.find_first_not_of(
                                              "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789_@%+=:,./-") == std::string_view::npos;
  if (plain) return std::string(argument);
  std::string out = "'";
  for (const char c : argument) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return visible(out + "'");
}

std::string label(const ProjectCommand& command) {
  if (command.kind == "hook") {
    return fmt::format("{} hook, matcher \"{}\", in {}", visible(command.name),
                       visible(command.matcher.value_or("")), visible(command.source));
  }
  return fmt::format("MCP server \"{}\" in {}", visible(command.name), visible(command.source));
}

std::string command_line(const ProjectCommand& command) {
  if (command.kind == "hook") return visible(command.command.value_or(""));
  if (!command.command) return "(no command)";
  std::string line = shown_argument(*command.command);
  for (const auto& argument : command.args) line += " " + shown_argument(argument);
  return line;
}

// "environment: A, B; working folder: x" for a server that sets them.
std::string server_setting_line(const nlohmann::json& definition) {
  if (!definition.is_object()) return {};
  std::string line;
  if (auto env = definition.find("env"); env != definition.end() && env->is_object()) {
    std::string names;
    for (const auto& [name, value] : env->items()) {
      names += (names.empty() ? "" : ", ") + visible(name);
    }
    if (!names.empty()) line = "environment: " + names;
  }
  if (auto cwd = definition.find("cwd"); cwd != definition.end() && cwd->is_string()) {
    line += (line.empty() ? "" : "; ") + ("working folder: " + visible(cwd->get<std::string>()));
  }
  return line;
}

// The file's own path, links resolved: the same file read from another
// spelling of the project folder (a relative --cwd, a link) names the same
// list.
std::string source_text(const fs::path& file) {
  std::error_code error;
  const auto resolved = fs::canonical(file, error);
  return path_text(error ? file : resolved);
}

}  // namespace

std::vector<ProjectCommand> project_commands(const std::vector<McpConfigFile>& mcp_files,
                                             const SettingsHooks& hooks) {
  std::vector<ProjectCommand> out;
  for (const auto& file : mcp_files) {
    if (!file.project) continue;
    for (const auto& [name, definition] : file.servers) {
      if (server_transport(definition) != "stdio") continue;
      ProjectCommand command{.kind = "mcp_server",
                             .source = source_text(file.path),
                             .name = name,
                             .matcher = std::nullopt,
                             .command = std::nullopt,
                             .args = {},
                             .definition = definition};
      if (definition.is_object()) {
        if (auto program = definition.find("command");
            program != definition.end() && program->is_string()) {
          command.command = program->get<std::string>();
        }
        if (auto args = definition.find("args"); args != definition.end() && args->is_array()) {
          for (const auto& arg : *args) {
            if (arg.is_string()) command.args.push_back(arg.get<std::string>());
          }
        }
      }
      out.push_back(std::move(command));
    }
  }
  if (hooks.project_file) {
    for (const auto& hook : hooks.project) {
      out.push_back(ProjectCommand{.kind = "hook",
                                   .source = source_text(*hooks.project_file),
                                   .name = hook.event,
                                   .matcher = hook.matcher,
                                   .command = hook.command,
                                   .args = {},
                                   .definition = nullptr});
    }
  }
  return out;
}

std::vector<ProjectCommand> find_project_commands(const fs::path& cwd,
                                                  const std::optional<fs::path>& home) {
  return project_commands(read_mcp_config_files(cwd, home), read_settings_hooks(cwd, home));
}

std::string project_commands_digest(const std::vector<ProjectCommand>& commands) {
  return protocol::sha256_hex(json::write_text(commands));
}

std::string describe_project_commands(const std::vector<ProjectCommand>& commands) {
  std::string out;
  for (const auto& command : commands) {
    out += fmt::format("  {}\n      {}\n", label(command), command_line(command));
    if (const auto settings = server_setting_line(command.definition); !settings.empty()) {
      out += fmt::format("      {}\n", settings);
    }
  }
  return out;
}

std::string project_command_labels(const std::vector<ProjectCommand>& commands) {
  std::string out;
  for (const auto& command : commands) out += (out.empty() ? "" : "; ") + label(command);
  return out;
}

}  // namespace zembric::context
