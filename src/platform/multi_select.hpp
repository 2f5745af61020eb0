#pragma once
// A multiple-selection list on the terminal: the list is drawn on standard
// error, keys are read from standard input in raw mode (restored on every way
// out), up/down move, space toggles, enter confirms, escape or Ctrl-C
// cancels. Blocks: call it through async::run_blocking.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zembric::platform {

struct MultiSelect {
  std::string title{};
  std::string help{};
  std::vector<std::string> items{};
  std::vector<std::size_t> selected{};  // rows selected at the start
  std::size_t page_rows = 7;
};

// The indices chosen, in list order (possibly none); nothing when cancelled.
// Throws util::Error when standard input is not a terminal or the list is
// empty, util::OsError when the terminal cannot be set up or read.
std::optional<std::vector<std::size_t>> run_multi_select(const MultiSelect& prompt);

}  // namespace zembric::platform
