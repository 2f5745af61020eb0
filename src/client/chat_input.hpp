#pragma once
// The one reader of the chat's input: every line goes, at the moment it
// arrives, to the question the person is being asked, or else to the chat,
// which takes its lines in the order they came. So a line typed while a turn
// runs and no question is shown waits for the chat, and a question that
// closes without its answer leaves the next line to the chat, as do lines
// typed after the one that answered it.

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

  // What reached a question: a line, the input's end (no line), or a signal
  // that ends the chat.
  struct QuestionInput {
    std::optional<std::string> line;
    bool signalled = false;
  };

  // A question shown to the person: the lines that arrive while it lives are
  // for it, one at a time; its end gives input back to the chat.
  class LiveQuestion {
   public:
    explicit LiveQuestion(ChatInput& input);
    ~LiveQuestion();
    LiveQuestion(const LiveQuestion&) = delete;
    LiveQuestion& operator=(const LiveQuestion&) = delete;

    // The next line for the question.
    async::Task<QuestionInput> next();

   private:
    ChatInput& input_;
  };

  // Hands a signal that ends the chat to the question shown, so that it can
  // answer no before the chat ends; false when none is shown, or it has a
  // signal already.
  bool signal_question();

  // Returns once a question handed a signal ended without taking it (it
  // closed just then): the chat must end by itself.
  async::Task<void> signal_left_over();

 private:
  void route(std::optional<std::string> line);

  std::shared_ptr<TerminalInput> terminal_;
  std::deque<std::optional<std::string>> for_chat_;
  bool question_live_ = false;
  // Lines that came while the question lived and it has not read yet.
  std::deque<std::string> for_question_;
  bool question_signalled_ = false;
  async::Event signal_left_;
  bool ended_ = false;
  async::Event arrived_;
};

}  // namespace zembric::client
