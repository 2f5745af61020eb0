#include "donor/donor_banner.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "console/console_style.hpp"

namespace zembric::donor {

std::vector<std::string> donor_banner_lines(const core::DaemonConfig& config) {
  using console::paint_styled;
  const auto value = [](std::string text, console::Rgb colour) {
    return paint_styled(text, colour, false);
  };
  const std::string budget = config.weekly_token_budget
                                 ? fmt::format("{} tokens / week", *config.weekly_token_budget)
                                 : std::string("unlimited (no weekly cap set)");
  return console::render_panel(
      "Zembric donor",
      {console::PanelField{"serving",
                           value(fmt::format("{}", fmt::join(core::donor_model_list(config), ", ")),
                                 console::ACCENT_TEAL)},
       console::PanelField{"relay", value(config.relay_url, console::MUTED_SLATE)},
       console::PanelField{
           "capacity", value(fmt::format("up to {} task(s) at once", config.max_concurrent_tasks),
                             console::MUTED_SLATE)},
       console::PanelField{"budget", value(budget, console::HIGHLIGHT_AMBER)},
       console::PanelBlank{},
       console::PanelText{value("Sharing your AI plan. Earning coins. Press Ctrl-C to stop.",
                                console::MUTED_SLATE)}});
}

void print_donor_banner(const core::DaemonConfig& config) {
  std::string text = "\n";
  for (const auto& line : donor_banner_lines(config)) text += line + "\n";
  text += "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace zembric::donor
