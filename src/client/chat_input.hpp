#pragma once
// The one reader of the chat's input: every line goes, at the moment it
// arrives, to the question the person is being asked, or else to the chat,
// which takes its lines in the order they came. So a line typed while a turn
// runs and no question is shown waits for the chat, and a question that
// closes without its answer leaves the next line to the chat.

#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "async/event.hpp"
#include "async/runtime.hpp"
#include "client/terminal_input.hpp"

namespace zembric::client {

class ChatInput {
 public:
  explicit ChatInput(std::shared_ptr<TerminalInput> terminal) : terminal_(std::move(terminal)) {}

  struct ChatLine {
    std::optional<std::string> text;  // none: the input ended
    bool typed_earlier = false;       // came while a turn ran
  };

  // The chat's next line: one that came while a turn ran first, else the
  // next one read.
  async::Task<ChatLine> next_chat_line();

  // Reads while a turn runs and routes each line; runs until cancelled.
  async::Task<void> route_lines();

  // A question shown to the person: the lines that arrive while it lives are
  // its answer; its end gives input back to the chat.
  class LiveQuestion {
   public:
    explicit LiveQuestion(ChatInput& input);
    ~LiveQuestion();
    LiveQuestion(const LiveQuestion&) = delete;
    LiveQuestion& operator=(const LiveQuestion&) = delete;

    // The answer line; none once the input has ended.
    async::Task<std::optional<std::string>> answer();

   private:
    ChatInput& input_;
  };

 private:
  void route(std::optional<std::string> line);

  std::shared_ptr<TerminalInput> terminal_;
  std::deque<std::optional<std::string>> for_chat_;
  bool question_live_ = false;
  std::optional<std::optional<std::string>> answer_;
  bool ended_ = false;
  async::Event arrived_;
};

}  // namespace zembric::client
