#include "client/list_picker.hpp"

#include <cstdio>

#include "client/unicode_case.hpp"
#include "console/console_text.hpp"
#include "platform/raw_terminal.hpp"
#include "util/utf8.hpp"

namespace zembric::client {
namespace {

constexpr std::size_t kRowsPerPage = 7;

void draw(const std::vector<std::string>& lines, std::size_t& drawn) {
  std::string out;
  // Back to the top of what was drawn last, then everything below cleared.
  if (drawn > 0) out += "\r\x1b[" + std::to_string(drawn) + "A";
  out += "\r\x1b[J";
  for (const auto& line : lines) out += line + "\r\n";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  drawn = lines.size();
}

void clear(std::size_t drawn) {
  if (drawn == 0) return;
  const std::string out = "\r\x1b[" + std::to_string(drawn) + "A\r\x1b[J";
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

// Runs the picker until it is chosen or cancelled; nothing when cancelled.
std::optional<ListPickerState> run_picker(ListPickerState state, const std::string& message,
                                          const std::string& help, bool multiple) {
  auto terminal = platform::RawTerminal::enter();
  if (!terminal) return std::nullopt;
  std::size_t drawn = 0;
  for (;;) {
    draw(state.lines(message, help), drawn);
    const auto key = terminal->read_key();
    ListPickerState::Step step = ListPickerState::Step::going_on;
    switch (key.kind) {
      case platform::KeyKind::up:
        step = state.up();
        break;
      case platform::KeyKind::down:
        step = state.down();
        break;
      case platform::KeyKind::space:
        step = multiple ? state.toggle() : state.type(" ");
        break;
      case platform::KeyKind::backspace:
        step = state.erase();
        break;
      case platform::KeyKind::text:
        step = state.type(key.text);
        break;
      case platform::KeyKind::enter:
        step = ListPickerState::Step::chosen;
        break;
      case platform::KeyKind::escape:
      case platform::KeyKind::interrupt:
      case platform::KeyKind::end:
        step = ListPickerState::Step::cancelled;
        break;
      case platform::KeyKind::other:
        break;
    }
    if (step == ListPickerState::Step::going_on) continue;
    clear(drawn);
    if (step == ListPickerState::Step::cancelled) return std::nullopt;
    return state;
  }
}

}  // namespace

ListPickerState::ListPickerState(std::vector<std::string> labels, std::size_t cursor, bool multiple,
                                 std::set<std::size_t> selected)
    : labels_(std::move(labels)), multiple_(multiple), selected_(std::move(selected)) {
  refilter();
  cursor_ = cursor < visible_.size() ? cursor : 0;
}

void ListPickerState::refilter() {
  visible_.clear();
  const auto needle = unicode_lower(filter_);
  for (std::size_t i = 0; i < labels_.size(); ++i) {
    if (needle.empty() || unicode_lower(labels_[i]).find(needle) != std::string::npos) {
      visible_.push_back(i);
    }
  }
  cursor_ = 0;
}

ListPickerState::Step ListPickerState::up() {
  if (!visible_.empty()) cursor_ = cursor_ == 0 ? visible_.size() - 1 : cursor_ - 1;
  return Step::going_on;
}

ListPickerState::Step ListPickerState::down() {
  if (!visible_.empty()) cursor_ = (cursor_ + 1) % visible_.size();
  return Step::going_on;
}

ListPickerState::Step ListPickerState::toggle() {
  if (visible_.empty()) return Step::going_on;
  const auto row = visible_[cursor_];
  if (!selected_.erase(row)) selected_.insert(row);
  return Step::going_on;
}

ListPickerState::Step ListPickerState::type(const std::string& text) {
  filter_ += text;
  refilter();
  return Step::going_on;
}

ListPickerState::Step ListPickerState::erase() {
  if (filter_.empty()) return Step::going_on;
  // Drop the last character, continuation bytes included.
  filter_.resize(util::cut_at_char_boundary(filter_, filter_.size() - 1).size());
  refilter();
  return Step::going_on;
}

std::optional<std::string> ListPickerState::current() const {
  if (visible_.empty()) return std::nullopt;
  return labels_[visible_[cursor_]];
}

std::vector<std::string> ListPickerState::chosen_labels() const {
  std::vector<std::string> out;
  for (const auto row : selected_) out.push_back(labels_[row]);
  return out;
}

std::vector<std::string> ListPickerState::lines(const std::string& message,
                                                const std::string& help) const {
  std::vector<std::string> out{"? " + message + " " + filter_};
  const std::size_t page_start = cursor_ / kRowsPerPage * kRowsPerPage;
  for (std::size_t i = page_start; i < visible_.size() && i < page_start + kRowsPerPage; ++i) {
    const auto row = visible_[i];
    std::string line = i == cursor_ ? "> " : "  ";
    if (multiple_) line += selected_.contains(row) ? "[x] " : "[ ] ";
    // Labels come from the service: nothing in them may steer the terminal.
    line += console::strip_terminal_controls(labels_[row]);
    out.push_back(std::move(line));
  }
  out.push_back("[" + help + "]");
  return out;
}

std::optional<std::string> pick_model_interactively(const std::vector<std::string>& labels,
                                                    std::size_t starting_row) {
  if (labels.empty() || starting_row >= labels.size()) return std::nullopt;
  auto picked = run_picker(ListPickerState(labels, starting_row, false), "Select a model",
                           "up/down to move, enter to select, esc to cancel", false);
  if (!picked) return std::nullopt;
  return picked->current();
}

std::optional<std::vector<std::string>> pick_served_models(const std::vector<std::string>& labels,
                                                           const std::set<std::size_t>& selected) {
  if (labels.empty()) return std::nullopt;
  auto picked = run_picker(ListPickerState(labels, 0, true, selected), "Select the models to serve",
                           "space to toggle, enter to confirm, esc to cancel", true);
  if (!picked) return std::nullopt;
  return picked->chosen_labels();
}

}  // namespace zembric::client
