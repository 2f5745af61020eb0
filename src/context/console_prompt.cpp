#include "context/console_prompt.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include "util/error.hpp"
#include "util/utf8.hpp"

namespace zembric::context {

bool stdin_is_terminal() {
  return ::isatty(STDIN_FILENO) == 1;
}

std::optional<std::string> ask_line(Console& console, std::string_view question) {
  console.out << question;
  console.out.flush();
  console.out.clear();  // a failed flush is no reason to stop asking
  std::string line;
  std::getline(console.in, line);
  if (console.in.bad()) throw util::Error("reading standard input failed");
  if (line.empty() && console.in.eof()) return std::nullopt;
  if (!util::is_valid_utf8(line)) throw util::Error("stream did not contain valid UTF-8");
  return std::string(util::trim_white_space(line));
}

bool prompt_yes_no(Console& console, std::string_view label, std::string_view detail,
                   bool default_yes) {
  const auto typed = ask_line(
      console, fmt::format("  {} ({})? {}: ", label, detail, default_yes ? "[Y/n]" : "[y/N]"));
  const auto answer = util::ascii_lower(typed.value_or(""));
  if (answer == "y" || answer == "yes") return true;
  if (answer == "n" || answer == "no") return false;
  return default_yes;
}

}  // namespace zembric::context
