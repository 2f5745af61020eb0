/*
 * Matches the words of a command line against the command tree in one pass from left to right. The
 * result is a MatchedLine, or a CliExit thrown with the exit status and the text to show. run()
 * hands each word to a take function, and every value, whether typed, from the environment or a
 * default, is checked in store(). Entering a subcommand settles the command being left and resets
 * the per-command state, so options belong to the command they follow; globals are kept apart and
 * survive. The first word is already treated as an argument, so the program name must not be
 * included.
 */
#include "daemon/cli_matcher.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <set>
#include <string_view>

#include "daemon/cli_help.hpp"
#include "daemon/cli_values.hpp"
#include "util/utf8.hpp"

namespace zembric::daemon::cli {
namespace {

constexpr int kUsageStatus = 2;

constexpr std::string_view kNotUuid =
    "not a UUID (expected 32 hexadecimal digits, the hyphenated 8-4-4-4-12 form, that form in "
    "braces, or that form after \"urn:uuid:\")";

// A lone "-" is an ordinary word and can serve as a value or positional.
bool looks_like_option(std::string_view word) {
  return word.size() > 1 && word.front() == '-';
}

// The word after an option is its value unless it is another option. A
// negative number ("-5") is a value, so that it is reported as out of range.
bool can_be_value(std::string_view word) {
  if (!looks_like_option(word)) return true;
  // "-12" passes, while "-1.5", "-x" and "--" do not. A value of that kind has to be attached, as
  // in "--name=-x".
  return std::all_of(word.begin() + 1, word.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string possible_values(const Arg& arg) {
  if (arg.choice_list.empty()) return "";
  std::string out = "\n  [possible values: ";
  for (std::size_t i = 0; i < arg.choice_list.size(); ++i) {
    if (i != 0) out += ", ";
    out += arg.choice_list[i];
  }
  return out + "]";
}

// The bytes of the UTF-8 character that starts at `text[0]`.
std::string_view first_character(std::string_view text) {
  // The matcher walks short options byte by byte; taking the whole character here keeps a broken
  // UTF-8 sequence out of the error message.
  return text.substr(0, util::next_char_boundary(text, 1));
}

class Matcher {
 public:
  // The tree is kept by reference and the words as a span, so both must outlive the matcher. The
  // returned path also points into the tree, which therefore has to outlive the result.
  Matcher(const Command& top, std::span<const std::string> words)
      : top_(top), words_(words), view_(top_view(top)) {
    line_.path.push_back(&top);
  }

  MatchedLine run() {
    while (next_ < words_.size()) {
      // The cursor moves on before the word is handled, so the take functions find a possible
      // option value at next_.
      const std::string_view word = words_[next_++];
      if (escaped_) {
        // After "--" even "--json" or a subcommand's name is taken as a positional.
        take_positional(word);
      } else if (word == "--") {
        escaped_ = true;
      } else if (word.starts_with("--")) {
        take_long(word.substr(2));
      } else if (looks_like_option(word)) {
        take_shorts(word.substr(1));
      } else {
        take_word(word);
      }
    }
    const Command& command = *view_.command;
    if (command.subcommand_required) {
      // A bare group shows what it holds; with options but no subcommand it
      // is an ordinary usage error.
      if (!any_explicit_) throw CliExit(kUsageStatus, render_help(view_, false));
      std::string names;
      for (const auto& sub : command.subcommands) {
        names += (names.empty() ? "" : ", ") + std::string(sub.name);
      }
      fail(view_,
           "'" + view_.bin_name + "' requires a subcommand but one was not provided\n" +
               "  [subcommands: " + names + "]",
           true);
    }
    // Environment values and defaults are filled in before the required check, so either of them
    // satisfies a required argument. What is still missing is then reported in one message.
    finish_command();
    std::string missing;
    for (const auto& a : command.args) {
      if (a.is_required && !line_.own.has(a.id)) missing += "\n  " + arg_display(a);
    }
    if (!missing.empty()) {
      fail(view_, "the following required arguments were not provided:" + missing, true);
    }
    return std::move(line_);
  }

 private:
  [[noreturn]] static void fail(const CommandView& view, const std::string& message,
                                bool with_usage) {
    throw CliExit(kUsageStatus, render_error(view, message, with_usage));
  }

  // Searches only the current view, so a parent's option that is not global is unknown after the
  // subcommand. The first match wins.
  const Arg* find(auto&& predicate) const {
    for (const Arg* a : view_.args) {
      if (predicate(*a)) return a;
    }
    return nullptr;
  }

  void take_long(std::string_view body) {
    // Splits at the first equals sign: "--name=a=b" gives the value "a=b". "--name=" gives an
    // empty value, which differs from no value and does not consume the next word.
    const auto equals = body.find('=');
    const auto name = body.substr(0, equals);
    std::optional<std::string_view> attached;
    if (equals != std::string_view::npos) attached = body.substr(equals + 1);
    const Arg* arg =
        find([&](const Arg& a) { return !a.long_name.empty() && a.long_name == name; });
    if (arg == nullptr) {
      fail(view_, "unexpected argument '--" + std::string(name) + "' found", true);
    }
    take(*arg, attached, true);
  }

  void take_shorts(std::string_view body) {
    for (std::size_t i = 0; i < body.size(); ++i) {
      const Arg* arg =
          find([&](const Arg& a) { return a.short_name != 0 && a.short_name == body[i]; });
      if (arg == nullptr) {
        fail(view_,
             "unexpected argument '-" + std::string(first_character(body.substr(i))) + "' found",
             true);
      }
      if (arg->takes_value()) {
        // The rest of the word is the value, so "-ox.zip" and "-o=x.zip" both give "x.zip". Only a
        // bare "-o" looks to the next word; for "-o=" the size test tells it apart and passes an
        // empty value.
        auto rest = body.substr(i + 1);
        if (rest.starts_with('=')) rest.remove_prefix(1);
        take(*arg,
             rest.empty() && body.size() == i + 1 ? std::nullopt
                                                  : std::optional<std::string_view>(rest),
             false);
        return;
      }
      take(*arg, std::nullopt, false);
    }
  }

  void take(const Arg& arg, std::optional<std::string_view> attached, bool long_form) {
    const auto display = arg_display(arg);
    if (!arg.takes_value() && attached) {
      fail(view_,
           "unexpected value '" + std::string(*attached) + "' for '" + display +
               "' found; no more were expected",
           true);
    }
    // Help and version end the parse on the spot, so errors later on the line go unreported, while
    // an earlier one has already been thrown.
    if (arg.kind == ValueKind::Help) throw CliExit(0, render_help(view_, long_form));
    if (arg.kind == ValueKind::Version) {
      throw CliExit(0, std::string(top_.name) + " " + std::string(top_.version_text) + "\n");
    }
    // The set is cleared on entering a subcommand, so a global option may be given once before the
    // subcommand and again after it.
    if (!seen_.insert(arg.id).second) {
      fail(view_, "the argument '" + display + "' cannot be used multiple times", true);
    }
    any_explicit_ = true;
    if (arg.kind == ValueKind::Flag) {
      (arg.is_global ? line_.globals : line_.own).set_flag(arg.id);
      return;
    }
    if (!attached) {
      // "export --out --cwd" is reported as a missing value rather than taking "--cwd" for the
      // path.
      if (next_ == words_.size() || !can_be_value(words_[next_])) {
        fail(view_,
             "a value is required for '" + display + "' but none was supplied" +
                 possible_values(arg),
             false);
      }
      attached = words_[next_++];
    }
    store(arg, *attached);
  }

  // A word that is neither an option nor an option's value.
  void take_word(std::string_view word) {
    const Command& command = *view_.command;
    // A command with subcommands accepts only their names here, while a leaf treats the word as a
    // positional.
    if (command.subcommands.empty()) {
      take_positional(word);
      return;
    }
    const Command* sub = command.find_subcommand(word);
    if (sub == nullptr) fail(view_, "unrecognized subcommand '" + std::string(word) + "'", true);
    // This call throws, so the help command is never entered.
    if (sub->is_help_command) show_help_of_named_command();
    enter(*sub);
  }

  void take_positional(std::string_view word) {
    std::size_t index = 0;
    for (const Arg* a : view_.args) {
      if (!a->is_positional()) continue;
      // Skips the slots already filled. A repeatable positional does not advance the count and so
      // takes all further words, which means one declared after it would never be reached.
      if (index++ < positional_) continue;
      any_explicit_ = true;
      seen_.insert(a->id);
      if (!a->is_multiple) ++positional_;
      store(*a, word);
      return;
    }
    fail(view_, "unexpected argument '" + std::string(word) + "' found", true);
  }

  // `help [COMMAND]...`: every following word names a subcommand, one level
  // deeper each.
  [[noreturn]] void show_help_of_named_command() {
    // Works on a copy of the view and descends one level per word. With no words left it prints
    // the page of the current group.
    CommandView view = view_;
    for (; next_ < words_.size(); ++next_) {
      const Command* sub = view.command->find_subcommand(words_[next_]);
      if (sub == nullptr) fail(view, "unrecognized subcommand '" + words_[next_] + "'", true);
      view = child_view(view, *sub, top_);
    }
    throw CliExit(0, render_help(view, true));
  }

  void enter(const Command& sub) {
    // Must come first, since it reads the view and the seen ids of the command being left. That
    // command's own values are still checked, then discarded below; only its globals remain.
    finish_command();
    line_.path.push_back(&sub);
    view_ = child_view(view_, sub, top_);
    line_.own = Matches{};
    seen_.clear();
    positional_ = 0;
    any_explicit_ = false;
  }

  // Arguments of the command being left that were not given take their
  // environment value, else their default; both are checked like typed ones.
  void finish_command() {
    // Goes through the command's own arguments, not the view, so inherited globals are not filled
    // in again at each level, which could replace a value typed earlier.
    for (const auto& a : view_.command->args) {
      if (seen_.contains(a.id)) continue;
      // The environment wins over the default, and a typed argument over both because of the check
      // above.
      if (a.env_value) {
        store(a, *a.env_value);
      } else if (a.default_text) {
        store(a, *a.default_text);
      }
    }
  }

  void store(const Arg& arg, std::string_view text) {
    const auto invalid = [&](std::string_view reason) {
      fail(view_,
           "invalid value '" + std::string(text) + "' for '" + arg_display(arg) +
               "': " + std::string(reason),
           false);
    };
    std::string value(text);
    switch (arg.kind) {
      case ValueKind::Text:
        if (!util::is_valid_utf8(text)) {
          fail(view_, "invalid UTF-8 was detected in one or more arguments", true);
        }
        break;
      case ValueKind::U8:
        if (auto problem = u8_problem(text)) invalid(*problem);
        break;
      case ValueKind::U32:
      case ValueKind::U64: {
        // The limit for U32 is 4294967295, so 4294967296 is accepted only as U64. The number
        // serves for checking alone; the text is stored as typed.
        const auto max = arg.kind == ValueKind::U32 ? std::numeric_limits<std::uint32_t>::max()
                                                    : std::numeric_limits<std::uint64_t>::max();
        if (const auto parsed = parse_decimal(text, max); !parsed.error.empty()) {
          invalid(parsed.error);
        }
        break;
      }
      case ValueKind::Uuid: {
        if (auto canonical = canonical_uuid_text(text)) {
          // Stores the canonical form, so the accepted spellings of one UUID end up as the same
          // value.
          value = *std::move(canonical);
        } else {
          invalid(kNotUuid);
        }
        break;
      }
      case ValueKind::Choice: {
        bool known = false;
        // Choices are compared exactly, including upper and lower case.
        for (auto choice : arg.choice_list) known = known || choice == text;
        if (!known) {
          fail(view_,
               "invalid value '" + std::string(text) + "' for '" + arg_display(arg) + "'" +
                   possible_values(arg),
               false);
        }
        break;
      }
      case ValueKind::Path:
      case ValueKind::Flag:
      case ValueKind::Help:
      case ValueKind::Version:
        break;
    }
    if (arg.is_global) {
      line_.globals.set(arg.id, std::move(value));
    } else if (arg.is_multiple) {
      line_.own.add(arg.id, std::move(value));
    } else {
      line_.own.set(arg.id, std::move(value));
    }
  }

  const Command& top_;
  std::span<const std::string> words_;
  std::size_t next_ = 0;
  CommandView view_;
  MatchedLine line_;
  std::set<std::string_view> seen_;  // ids given on the current command
  std::size_t positional_ = 0;       // positional slots of the current command filled
  // Set by typed arguments only, not by environment values or defaults. It decides whether a group
  // without its subcommand shows its help or an error.
  bool any_explicit_ = false;
  // Not reset on entering a subcommand, because "--" holds for the rest of the line.
  bool escaped_ = false;
};

}  // namespace

// Each line gets a fresh Matcher, because run() moves its result out and leaves the cursor at the
// end.
MatchedLine match_command_line(const Command& top, std::span<const std::string> words) {
  return Matcher(top, words).run();
}

}  // namespace zembric::daemon::cli
