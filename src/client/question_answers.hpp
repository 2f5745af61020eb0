#pragma once
// What a line typed at one of the chat's questions means. A question takes
// only its own answers, a letter or its word in any case, so a chat message
// typed there ("show me the diff") neither grants anything nor is lost as a
// no: the person is told which answers the question takes and asked again.
// `/exit` and `/new` answer no, then do what they say.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "client/chat_input.hpp"

namespace zembric::client {

struct AnswerWord {
  std::string_view letter;
  std::string_view word;
  std::string_view decision;  // as the daemon takes it
  std::string_view told;      // what the chat says was decided
};

struct QuestionAnswers {
  std::span<const AnswerWord> words;
  // The no: given at the input's end, by `/exit`, `/new` and signals.
  std::string_view no_decision;
};

// "Allow? [o]nce / [s]ession / [d]eny".
extern const QuestionAnswers kPermissionAnswers;
// "Send it? [o]nce / [a]lways for this shape / [n]o".
extern const QuestionAnswers kContextAnswers;
// "Send it? [o]nce / [a]pprove this shape / [n]o": the project asks at each
// new session, approved or not.
extern const QuestionAnswers kAskingContextAnswers;

struct LineAtQuestion {
  // None: the line is no answer, and the question is asked again.
  std::optional<std::string> decision;
  // The chat command the line carries out once it has answered no.
  std::optional<std::string> then;
};

// The line's meaning at the question; the input's end (nothing) answers no.
LineAtQuestion read_line_at_question(const QuestionAnswers& answers,
                                     const std::optional<std::string>& line);

// What the chat says of a decision: "Allowed once.", "Denied.", ...
std::string_view told_decision(const QuestionAnswers& answers, std::string_view decision);

// The answers the question takes, for a line that was none of them:
// "Please answer o (once), s (session) or d (deny)."
std::string answers_hint(const QuestionAnswers& answers);

// The person's answer to a question.
struct QuestionReply {
  std::string decision;
  // The chat command to carry out once the no is sent.
  std::optional<std::string> then;
  // A signal ended the chat while the question was shown: its no is sent,
  // then the chat ends.
  bool signalled = false;
};

// The question's last line, as it reads when it is shown (again): a
// countdown in it says the time left then.
using QuestionPrompt = std::function<std::string()>;

// Takes the lines that come for a question whose lines, ending in `prompt`,
// are shown, until one answers it; says what was decided. Meanwhile the
// chat's other output is held back.
async::Task<QuestionReply> take_answer(ChatInput& input, const QuestionAnswers& answers,
                                       QuestionPrompt prompt);

}  // namespace zembric::client
