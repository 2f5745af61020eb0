/*
 * Maps each daemon mode to its text and its endpoint through one table, kModes. Printing, parsing
 * and endpoint lookup all search that table, so they agree on the modes there are.
 */
#include "core/daemon_mode.hpp"

#include <array>
#include <cstdlib>

#include "platform/local_socket.hpp"
#include "util/error.hpp"
#include "util/utf8.hpp"
#include "util/variant_text.hpp"

namespace zembric::core {
namespace {

struct ModeEntry {
  DaemonMode mode;
  std::string_view text;
  // The named-pipe name; Windows serves it as \\.\pipe\<name>, other
  // platforms map it to a local socket.
  std::string_view pipe_name;
};

// A new mode needs a row here and a larger array size; without a row, entry_of throws for it. Row
// order is the order in which error messages list the texts.
constexpr std::array<ModeEntry, 3> kModes{{
    {DaemonMode::user, "user", "zembric-helper-user"},
    {DaemonMode::donor, "donor", "zembric-helper-donor"},
    {DaemonMode::helper_internal, "helper-internal", "zembric-helper"},
}};

// Derived from kModes at compile time; its static storage keeps the span from daemon_mode_texts
// valid.
constexpr std::array<std::string_view, kModes.size()> kModeTexts = [] {
  std::array<std::string_view, kModes.size()> texts{};
  for (std::size_t i = 0; i < kModes.size(); ++i) texts[i] = kModes[i].text;
  return texts;
}();

constexpr const char* kPipePathOverride = "ZEMBRIC_TEST_IPC_SOCKET";

const ModeEntry& entry_of(DaemonMode mode) {
  for (const auto& entry : kModes) {
    if (entry.mode == mode) return entry;
  }
  throw util::Error("invalid daemon mode value");
}

}  // namespace

std::string_view to_string(DaemonMode mode) {
  return entry_of(mode).text;
}

std::span<const std::string_view> daemon_mode_texts() {
  return kModeTexts;
}

DaemonMode parse_daemon_mode(std::string_view text) {
  for (const auto& entry : kModes) {
    if (entry.text == text) return entry.mode;
  }
  throw util::Error(util::unknown_variant_message(text, kModeTexts));
}

std::string resolve_ipc_pipe_path(DaemonMode mode) {
  // An override that is not valid UTF-8 is passed over as if unset.
  if (const char* value = std::getenv(kPipePathOverride);
      value != nullptr && util::is_valid_utf8(value)) {
    return value;
  }
  return platform::local_endpoint_path(entry_of(mode).pipe_name);
}

}  // namespace zembric::core
