/*
 * Turns the command tree into help pages, usage lines and error texts, returned as strings;
 * nothing here prints or exits. A view is built first, by top_view and then child_view for each
 * level down, and the renderers read only that view. render_help assembles the page from sections
 * whose rows are laid out by entry(). Views hold raw pointers into the tree, so
 * add_help_subcommands must run before the first view is made, and the tree must stay in place
 * while views are used.
 */
#include "daemon/cli_help.hpp"

#include <algorithm>

#include "util/utf8.hpp"

namespace zembric::daemon::cli {
namespace {

// Help text goes past the column layout onto its own lines once the left
// column takes over 40 % of this width and the text does not fit beside it.
constexpr std::size_t kLayoutWidth = 100;
constexpr std::size_t kNextLineIndent = 10;

// The id doubles as the long name. The kind is overwritten after flag() has built the argument,
// because the matcher recognizes these flags by kind and answers them at once instead of storing a
// value.
Arg generated_flag(std::string_view id, char short_name, std::string_view help,
                   std::string_view long_help, ValueKind kind) {
  Arg a = flag(id, id).short_flag(short_name).help(help).long_help(long_help);
  a.kind = kind;
  return a;
}

// Both variants are static because views keep a pointer to the returned argument. The short help
// mentions --help only if that page would really show more.
const Arg& help_flag(bool long_help_exists) {
  static const Arg with_long =
      generated_flag("help", 'h', "Print help (see more with '--help')",
                     "Print help (see a summary with '-h')", ValueKind::Help);
  static const Arg plain = generated_flag("help", 'h', "Print help", "", ValueKind::Help);
  return long_help_exists ? with_long : plain;
}

const Arg& version_flag() {
  static const Arg version =
      generated_flag("version", 'V', "Print version", "", ValueKind::Version);
  return version;
}

// Keeps the generated flags from counting as options in the usage line; otherwise every command
// with a help flag would show [OPTIONS].
bool is_generated(const Arg& arg) {
  return arg.kind == ValueKind::Help || arg.kind == ValueKind::Version;
}

// A command has a long form when its about or any of its arguments has one.
bool long_help_exists(const Command& command, const std::vector<const Arg*>& args) {
  return !command.long_about_text.empty() ||
         std::any_of(args.begin(), args.end(),
                     [](const Arg* a) { return !a->long_help_text.empty(); });
}

// Call this after the command's own and inherited arguments are in the view: the wording of the
// help flag depends on whether any of them has a long help.
void finish_view(CommandView& view) {
  if (view.command->is_help_command) return;  // `help` takes only command names
  view.args.push_back(&help_flag(long_help_exists(*view.command, view.args)));
}

// An option with value name OUT gives " <OUT>", with a blank to separate it from the option's
// name. A positional has no name before it, so an optional repeatable COMMAND gives "[COMMAND]..."
// without the blank. Flags give nothing.
std::string value_suffix(const Arg& arg) {
  if (!arg.takes_value()) return "";
  if (!arg.is_positional()) return " <" + std::string(arg.value_name) + ">";
  std::string name(arg.value_name);
  std::string out = arg.is_required ? "<" + name + ">" : "[" + name + "]";
  if (arg.is_multiple) out += "...";
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i != 0) out += separator;
    out += parts[i];
  }
  return out;
}

// "[env: …]", "[default: …]" and "[possible values: …]" after an argument's help.
std::string annotations(const Arg& arg, bool long_form) {
  std::vector<std::string> notes;
  if (!arg.env_name.empty()) {
    std::string note = "[env: " + std::string(arg.env_name);
    // A hidden variable shows its name alone, so its value does not reach the screen. A variable
    // that is not hidden but unset shows as "NAME=".
    if (!arg.hides_env_value) note += "=" + arg.env_value.value_or("");
    notes.push_back(note + "]");
  }
  if (arg.default_text) notes.push_back("[default: " + std::string(*arg.default_text) + "]");
  if (!arg.choice_list.empty()) {
    std::vector<std::string> names(arg.choice_list.begin(), arg.choice_list.end());
    notes.push_back("[possible values: " + join(names, ", ") + "]");
  }
  return join(notes, long_form ? "\n" : " ");
}

std::string subcommand_annotations(const Command& command) {
  if (command.visible_aliases.empty()) return "";
  std::vector<std::string> names(command.visible_aliases.begin(), command.visible_aliases.end());
  return "[aliases: " + join(names, ", ") + "]";
}

// Indents every line after the first; the caller has already placed the first. Empty lines also
// receive the blanks, which trim_line_ends removes from the finished page.
std::string indent_lines(std::string_view text, std::size_t indent) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '\n') out.append(indent, ' ');
  }
  return out;
}

// Whether a section's texts go on their own lines below the names.
bool needs_next_line(std::size_t taken, std::size_t text_width) {
  // With 40 columns taken the text stays beside the name whatever its length, since 0.40 is not
  // above the limit. With 41 taken, 59 remain, so a text of 60 code points moves below and one of
  // 59 stays.
  return static_cast<double>(taken) / kLayoutWidth > 0.40 && text_width > kLayoutWidth - taken;
}

// One entry: the left column, then its text beside it or on the next lines.
std::string entry(std::string left, std::string_view text, bool next_line, std::size_t column) {
  std::string out = "  " + left;
  if (text.empty()) return out;
  if (next_line) {
    out += "\n" + std::string(kNextLineIndent, ' ');
    return out + indent_lines(text, kNextLineIndent);
  }
  // The subtraction is unsigned, so column must not be smaller than the indented left part. The
  // callers ensure this by deriving column from the longest name plus indent and gap. Widths are
  // code points, not bytes, so non-ASCII names still line up.
  out.append(column - util::count_code_points(out), ' ');
  return out + indent_lines(text, column);
}

std::string render_subcommands(const Command& command) {
  std::size_t longest = 2;
  for (const auto& sub : command.subcommands)
    longest = std::max(longest, util::count_code_points(sub.name));
  const auto about_of = [](const Command& sub) {
    return sub.about_text.empty() ? sub.long_about_text : sub.about_text;
  };
  // One entry that does not fit moves the texts of the whole section, keeping the rows uniform. In
  // the context group the longest name is "configure" with 9, so 13 columns are taken and all
  // texts stay beside their names.
  const bool next_line =
      std::any_of(command.subcommands.begin(), command.subcommands.end(), [&](const Command& sub) {
        return needs_next_line(longest + 4,
                               util::count_code_points(about_of(sub)) +
                                   util::count_code_points(subcommand_annotations(sub)));
      });
  std::vector<std::string> lines;
  for (const auto& sub : command.subcommands) {
    std::string text(about_of(sub));
    const auto notes = subcommand_annotations(sub);
    if (!notes.empty()) text += (text.empty() ? "" : " ") + notes;
    lines.push_back(entry(std::string(sub.name), text, next_line, longest + 4));
  }
  return join(lines, "\n");
}

std::string render_args(const std::vector<const Arg*>& args, bool long_form) {
  std::size_t longest = 2;
  for (const Arg* a : args) longest = std::max(longest, util::count_code_points(arg_display(*a)));
  // Options need four columns more than positionals for the "-x, " part. If the longest is "--out
  // <OUT>" with 11, the column is 19: two of indent, four for the short name, 11, and a gap of
  // two.
  const auto column = [&](const Arg& a) { return a.is_positional() ? longest + 4 : longest + 8; };
  const auto help_of = [&](const Arg& a) {
    if (long_form && !a.long_help_text.empty()) return a.long_help_text;
    return a.help_text.empty() ? a.long_help_text : a.help_text;
  };
  const bool next_line = long_form || std::any_of(args.begin(), args.end(), [&](const Arg* a) {
                           const auto width = util::count_code_points(help_of(*a)) +
                                              util::count_code_points(annotations(*a, false));
                           return needs_next_line(column(*a), width);
                         });
  std::vector<std::string> lines;
  for (const Arg* a : args) {
    std::string left;
    if (!a->is_positional()) {
      // Four blanks stand in for the missing "-x, ", so long names align with those that have a
      // short form.
      left = a->short_name != 0 ? std::string("-") + a->short_name : "    ";
      if (a->short_name != 0 && !a->long_name.empty()) left += ", ";
    }
    if (!a->long_name.empty()) left += "--" + std::string(a->long_name);
    left += value_suffix(*a);

    std::string text(help_of(*a));
    const auto notes = annotations(*a, long_form);
    if (!notes.empty()) text += (text.empty() ? "" : (long_form ? "\n\n" : " ")) + notes;
    lines.push_back(entry(std::move(left), text, next_line, column(*a)));
  }
  return join(lines, long_form && next_line ? "\n\n" : "\n");
}

// Drops the blanks that indentation leaves at the end of empty lines.
std::string trim_line_ends(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // The comparison includes the end so that a text ending in a newline gets one last empty line
  // and keeps that newline.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    out += line;
    if (end == text.size()) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

}  // namespace

// Groups nested below are handled before this one gets its own entry, and leaves get none. Run it
// once per tree, as a second pass would add a second "help".
void add_help_subcommands(Command& command) {
  if (command.subcommands.empty()) return;
  for (auto& sub : command.subcommands) add_help_subcommands(sub);
  Command help("help");
  help.about("Print this message or the help of the given subcommand(s)")
      .arg(positional("subcommand", "COMMAND").multiple().help("Print help for the subcommand(s)"));
  // This mark keeps --help and the global options out of the view of "help", and makes the matcher
  // print a page instead of entering the command.
  help.is_help_command = true;
  command.subcommand(std::move(help));
}

CommandView top_view(const Command& top) {
  CommandView view{&top, std::string(top.name), {}};
  for (const auto& a : top.args) view.args.push_back(&a);
  finish_view(view);
  if (!top.version_text.empty()) view.args.push_back(&version_flag());
  return view;
}

CommandView child_view(const CommandView& parent, const Command& sub, const Command& top) {
  CommandView view{&sub, parent.bin_name + " " + std::string(sub.name), {}};
  // Own arguments come first, then globals, then the help flag. This is the order of the help page
  // and also the order in which the matcher searches.
  for (const auto& a : sub.args) view.args.push_back(&a);
  if (!sub.is_help_command) {
    // A command's own argument of the same id shadows the global one: the
    // value stays with the command and never reaches the global field.
    for (const auto& global : top.args) {
      if (!global.is_global) continue;
      const bool shadowed = std::any_of(sub.args.begin(), sub.args.end(),
                                        [&](const Arg& own) { return own.id == global.id; });
      if (!shadowed) view.args.push_back(&global);
    }
  }
  finish_view(view);
  return view;
}

std::string arg_display(const Arg& arg) {
  if (!arg.long_name.empty()) return "--" + std::string(arg.long_name) + value_suffix(arg);
  if (arg.short_name != 0) return std::string("-") + arg.short_name + value_suffix(arg);
  return value_suffix(arg);
}

std::string render_usage(const CommandView& view) {
  std::string out = view.bin_name;
  // Optional options collapse into [OPTIONS], while required ones are spelled out before the
  // positionals. "context show" therefore ends in "show [OPTIONS]".
  const bool has_optional_options = std::any_of(
      view.args.begin(), view.args.end(),
      [](const Arg* a) { return !a->is_positional() && !is_generated(*a) && !a->is_required; });
  if (has_optional_options) out += " [OPTIONS]";
  for (const Arg* a : view.args) {
    if (!a->is_positional() && a->is_required) out += " " + arg_display(*a);
  }
  for (const Arg* a : view.args) {
    if (a->is_positional()) out += " " + arg_display(*a);
  }
  if (!view.command->subcommands.empty()) {
    out += view.command->subcommand_required ? " <COMMAND>" : " [COMMAND]";
  }
  return out;
}

std::string render_help(const CommandView& view, bool long_form) {
  const Command& command = *view.command;
  // Without any long text --help falls back to the compact layout. Inherited globals count too, so
  // one global with a long help gives every command that inherits it a long form.
  const bool use_long = long_form && long_help_exists(command, view.args);

  std::vector<std::string> sections;
  if (!command.subcommands.empty()) {
    sections.push_back("Commands:\n" + render_subcommands(command));
  }
  std::vector<const Arg*> positionals;
  std::vector<const Arg*> options;
  for (const Arg* a : view.args) (a->is_positional() ? positionals : options).push_back(a);
  if (!positionals.empty()) sections.push_back("Arguments:\n" + render_args(positionals, use_long));
  if (!options.empty()) sections.push_back("Options:\n" + render_args(options, use_long));

  std::string out;
  // The long form may exist only because of an argument, in which case the short about still heads
  // the page.
  const auto about =
      use_long && !command.long_about_text.empty() ? command.long_about_text : command.about_text;
  if (!about.empty()) out += std::string(about) + "\n\n";
  out += "Usage: " + render_usage(view);
  if (!sections.empty()) out += "\n\n" + join(sections, "\n\n");
  return trim_line_ends(out) + "\n";
}

std::string render_error(const CommandView& view, std::string_view message, bool with_usage) {
  std::string out = "error: " + std::string(message);
  if (with_usage) out += "\n\nUsage: " + render_usage(view);
  out += "\n\nFor more information, try '--help'.\n";
  return out;
}

}  // namespace zembric::daemon::cli
