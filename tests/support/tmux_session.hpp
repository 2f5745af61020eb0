#pragma once
// A program run on a real terminal: a tmux session on a private server,
// driven with send-keys and read with capture-pane. For prompts, pickers and
// hidden input that behave differently without a terminal.

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace zembric::test {

class TmuxSession {
 public:
  // Starts `argv` with `env` added to the environment. After the program
  // ends, the pane shows "[exit N]" and stays until the session goes.
  TmuxSession(const std::filesystem::path& folder, const std::vector<std::string>& argv,
              const std::map<std::string, std::string>& env);
  ~TmuxSession();
  TmuxSession(const TmuxSession&) = delete;
  TmuxSession& operator=(const TmuxSession&) = delete;

  // The visible text of the pane.
  std::string screen() const;
  // The same with the escape sequences of its colours and attributes.
  std::string styled_screen() const;
  // Waits (bounded, generously) until the pane shows `text`; false on time-out.
  bool wait_for(const std::string& text) const;
  // Types `text` followed by Enter.
  void type_line(const std::string& text) const;
  // Sends one key by tmux name ("C-d", "Enter").
  void send_key(const std::string& key) const;
  // Pastes `text` as a terminal does: marked as pasted when the program
  // asked for that (bracketed paste), its line feeds sent as Enter.
  void paste(const std::string& text) const;

 private:
  std::string socket_;
};

}  // namespace zembric::test
