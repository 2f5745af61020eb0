#include "support/tmux_session.hpp"

#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/run_process.hpp"

namespace zembric::test {
namespace {

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

TmuxSession::TmuxSession(const std::filesystem::path& folder, const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env)
    : socket_((folder / "tmux.sock").string()) {
  std::string command = "env";
  for (const auto& [name, value] : env) command += " " + shell_quote(name + "=" + value);
  for (const auto& arg : argv) command += " " + shell_quote(arg);
  command += "; echo \"[exit $?]\"; read ignored";
  const auto started = run_process({"tmux", "-S", socket_, "-f", "/dev/null", "new-session", "-d",
                                    "-x", "160", "-y", "50", "/bin/sh", "-c", command});
  if (started.status != 0) throw std::runtime_error("tmux did not start: " + started.err);
}

TmuxSession::~TmuxSession() {
  run_process({"tmux", "-S", socket_, "kill-server"});
}

std::string TmuxSession::screen() const {
  return run_process({"tmux", "-S", socket_, "capture-pane", "-p", "-J"}).out;
}

std::string TmuxSession::styled_screen() const {
  return run_process({"tmux", "-S", socket_, "capture-pane", "-p", "-e", "-J"}).out;
}

bool TmuxSession::wait_for(const std::string& text) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // polling interval
  }
  return false;
}

void TmuxSession::type_line(const std::string& text) const {
  run_process({"tmux", "-S", socket_, "send-keys", "-l", text});
  send_key("Enter");
}

void TmuxSession::send_key(const std::string& key) const {
  run_process({"tmux", "-S", socket_, "send-keys", key});
}

void TmuxSession::paste(const std::string& text) const {
  run_process({"tmux", "-S", socket_, "set-buffer", "--", text});
  run_process({"tmux", "-S", socket_, "paste-buffer", "-p", "-d"});
}

}  // namespace zembric::test
