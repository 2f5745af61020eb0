#pragma once
// Lists the person picks from at the terminal: one row (the model picker) or
// several (the models a donor serves). Typing filters the rows; up and down
// move, Enter chooses, Esc or Ctrl-C cancels. Without a terminal, or with
// nothing to show, nothing is picked and nothing is printed. Both block: run
// them on the blocking pool.

#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zembric::client {

// The chosen label; nothing when cancelled or unusable (no terminal, empty
// list, starting row out of range).
std::optional<std::string> pick_model_interactively(const std::vector<std::string>& labels,
                                                    std::size_t starting_row);

// The selected labels in list order (possibly none); nothing when cancelled
// or unusable.
std::optional<std::vector<std::string>> pick_served_models(const std::vector<std::string>& labels,
                                                           const std::set<std::size_t>& selected);

// The state of a list being picked from, apart from the terminal: what the
// keys do, and what is drawn.
class ListPickerState {
 public:
  ListPickerState(std::vector<std::string> labels, std::size_t cursor, bool multiple,
                  std::set<std::size_t> selected = {});

  enum class Step { going_on, chosen, cancelled };
  // Up, down, space (toggle when multiple; else typed), backspace, typed text,
  // enter, escape.
  Step up();
  Step down();
  Step toggle();
  Step type(const std::string& text);
  Step erase();

  // Row indices (into the labels) that the filter lets through.
  const std::vector<std::size_t>& visible() const { return visible_; }
  // The label under the cursor, when the filter lets any through.
  std::optional<std::string> current() const;
  std::vector<std::string> chosen_labels() const;
  // The lines to draw: the message with the filter, at most 7 rows of the
  // page holding the cursor, the help line.
  std::vector<std::string> lines(const std::string& message, const std::string& help) const;

 private:
  void refilter();

  std::vector<std::string> labels_;
  bool multiple_;
  std::set<std::size_t> selected_;
  std::string filter_;
  std::vector<std::size_t> visible_;
  std::size_t cursor_ = 0;  // into visible_
};

}  // namespace zembric::client
