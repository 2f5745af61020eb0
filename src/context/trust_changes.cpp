#include "context/trust_changes.hpp"

#include <fmt/format.h>

#include <optional>

#include "json/io.hpp"
#include "protocol/context_bundle.hpp"

namespace zembric::context {
namespace {

using Json = nlohmann::json;

// The members a command is known by; the rest is what it runs.
constexpr std::string_view kIdentity[] = {"kind", "source", "name", "matcher"};

bool same_command(const Json& a, const Json& b) {
  for (const auto key : kIdentity) {
    const std::string name(key);
    if (a.value(name, Json()) != b.value(name, Json())) return false;
  }
  return true;
}

const Json* find_command(const Json& list, const Json& command) {
  for (const auto& candidate : list) {
    if (candidate.is_object() && same_command(candidate, command)) return &candidate;
  }
  return nullptr;
}

bool is_identity(std::string_view key) {
  for (const auto member : kIdentity) {
    if (member == key) return true;
  }
  return false;
}

// A list of entries, each named by its path (the files a command runs, the
// folders watched for it): kept as it is, paths and digests only.
bool is_path_list(const Json& value) {
  if (!value.is_array()) return false;
  for (const auto& entry : value) {
    if (!entry.is_object() || !entry.contains("path")) return false;
  }
  return true;
}

// The command as the trust record keeps it: what names it, the entries of
// its path lists, and a digest of everything else, whose text (a server's
// environment, say) may hold secrets that have no place in another file.
Json kept_form(const Json& written) {
  Json kept = Json::object();
  for (const auto& [key, value] : written.items()) {
    if (is_identity(key) || is_path_list(value)) {
      kept[key] = value;
    } else {
      kept[key] = protocol::sha256_hex(value.dump(-1, ' ', false, Json::error_handler_t::replace));
    }
  }
  return kept;
}

// The entries of a list member (files, folders), by their path.
const Json* entry_at(const Json& entries, const Json& path) {
  if (!entries.is_array()) return nullptr;
  for (const auto& entry : entries) {
    if (entry.is_object() && entry.value("path", Json()) == path) return &entry;
  }
  return nullptr;
}

// A file name may hold anything: shown escaped, like the commands.
std::string path_of(const Json& entry) {
  const auto path = entry.value("path", Json());
  return visible_text(path.is_string() ? path.get<std::string>() : path.dump());
}

// What changed between two forms of one command: the files it names, the
// folders watched for it, and anything else of its definition.
std::vector<std::string> differences(const Json& now, const Json& then) {
  std::vector<std::string> found;
  bool definition = false;
  Json keys = Json::object();
  for (const auto& [key, value] : now.items()) keys[key] = true;
  for (const auto& [key, value] : then.items()) keys[key] = true;
  for (const auto& [key, unused] : keys.items()) {
    const auto ours = now.value(key, Json());
    const auto theirs = then.value(key, Json());
    if (ours == theirs) continue;
    const bool listed = key == "files" || key == "folders";
    if (!listed || !(ours.is_array() || ours.is_null()) ||
        !(theirs.is_array() || theirs.is_null())) {
      definition = true;
      continue;
    }
    for (const auto& entry : ours) {
      const auto* before = entry_at(theirs, entry.value("path", Json()));
      if (before != nullptr && *before == entry) continue;
      const auto path = path_of(entry);
      if (key == "folders") {
        found.push_back(fmt::format("the files in {} changed", path));
      } else if (before == nullptr) {
        found.push_back(fmt::format("it now runs {}", path));
      } else {
        found.push_back(fmt::format("{} changed", path));
      }
    }
    for (const auto& entry : theirs) {
      if (entry_at(ours, entry.value("path", Json())) == nullptr && key == "files") {
        found.push_back(fmt::format("it no longer runs {}", path_of(entry)));
      }
    }
  }
  if (definition) found.insert(found.begin(), "its definition changed");
  return found;
}

// A kept command's label, from what names it.
std::string label_of(const Json& kept) {
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto value = kept.value(key, Json());
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
  };
  ProjectCommand command{.kind = text("kind").value_or(""),
                         .source = text("source").value_or(""),
                         .name = text("name").value_or(""),
                         .matcher = text("matcher"),
                         .command = std::nullopt,
                         .args = {},
                         .definition = nullptr};
  return project_command_labels({command});
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& part : parts) out += (out.empty() ? "" : ", ") + part;
  return out;
}

}  // namespace

Json trust_record_of(const std::vector<ProjectCommand>& commands) {
  Json record = Json::array();
  for (const auto& command : commands) record.push_back(kept_form(json::write_value(command)));
  return record;
}

std::vector<std::string> trust_changes(const std::vector<ProjectCommand>& now,
                                       const Json& trusted) {
  std::vector<std::string> lines;
  const bool any_trusted = trusted.is_array();
  for (const auto& command : now) {
    const auto label = project_command_labels({command});
    if (trusted.is_null()) {
      lines.push_back(label + ": not trusted yet");
      continue;
    }
    if (!any_trusted) {
      lines.push_back(label + ": changed since you trusted this project's commands");
      continue;
    }
    const auto written = kept_form(json::write_value(command));
    const auto* before = find_command(trusted, written);
    if (before == nullptr) {
      lines.push_back(label + ": new since you trusted this project's commands");
      continue;
    }
    if (const auto changed = differences(written, *before); !changed.empty()) {
      lines.push_back(label + ": " + joined(changed));
    }
  }
  if (!any_trusted) return lines;
  const auto written_now = trust_record_of(now);
  for (const auto& command : trusted) {
    if (command.is_object() && find_command(written_now, command) == nullptr) {
      lines.push_back(label_of(command) + ": no longer defined");
    }
  }
  return lines;
}

}  // namespace zembric::context
