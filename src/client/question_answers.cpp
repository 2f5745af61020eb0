#include "client/question_answers.hpp"

#include <array>

#include "client/console_output.hpp"
#include "client/slash_commands.hpp"
#include "console/console_style.hpp"
#include "util/utf8.hpp"

namespace zembric::client {
namespace {

constexpr std::array<AnswerWord, 3> kPermissionWords{{
    {"o", "once", "allow_once", "Allowed once."},
    {"s", "session", "allow_for_session", "Allowed for this session."},
    {"d", "deny", "deny_once", "Denied."},
}};

constexpr std::array<AnswerWord, 3> kContextWords{{
    {"o", "once", "approve_once", "Sent."},
    {"a", "always", "approve", "Sent, and from now on while its shape stays the same."},
    {"n", "no", "reject", "Not sent: your project's context stays here."},
}};

// A project whose stance is to ask asks again at each new session, whatever
// was approved: its "a" approves the shape, and says that it will ask again.
constexpr std::array<AnswerWord, 3> kAskingContextWords{{
    {"o", "once", "approve_once", "Sent."},
    {"a", "approve", "approve",
     "Sent, and this shape approved; this project still asks at each new session (its stance is "
     "prompt)."},
    {"n", "no", "reject", "Not sent: your project's context stays here."},
}};

// The chat commands that mean more than an answer: each answers no first.
bool leaves_the_question(std::string_view word) {
  return word == "exit" || word == "quit" || word == "new" || word == "clear";
}

}  // namespace

const QuestionAnswers kPermissionAnswers{kPermissionWords, "deny_once"};
const QuestionAnswers kContextAnswers{kContextWords, "reject"};
const QuestionAnswers kAskingContextAnswers{kAskingContextWords, "reject"};

LineAtQuestion read_line_at_question(const QuestionAnswers& answers,
                                     const std::optional<std::string>& line) {
  if (!line) return {.decision = std::string(answers.no_decision), .then = std::nullopt};
  const auto typed = util::trim_white_space(*line);
  for (const auto& answer : answers.words) {
    if (util::equals_ignoring_ascii_case(typed, answer.letter) ||
        util::equals_ignoring_ascii_case(typed, answer.word)) {
      return {.decision = std::string(answer.decision), .then = std::nullopt};
    }
  }
  if (typed.starts_with('/') && leaves_the_question(parse_slash_command(typed).word)) {
    return {.decision = std::string(answers.no_decision), .then = std::string(typed)};
  }
  return {};
}

std::string_view told_decision(const QuestionAnswers& answers, std::string_view decision) {
  for (const auto& answer : answers.words) {
    if (answer.decision == decision) return answer.told;
  }
  return {};
}

std::string answers_hint(const QuestionAnswers& answers) {
  std::string hint = "Please answer";
  for (std::size_t i = 0; i < answers.words.size(); ++i) {
    const auto& answer = answers.words[i];
    hint += i == 0 ? " " : (i + 1 == answers.words.size() ? " or " : ", ");
    hint += std::string(answer.letter) + " (" + std::string(answer.word) + ")";
  }
  return hint + ".";
}

async::Task<QuestionReply> take_answer(ChatInput& input, const QuestionAnswers& answers,
                                       QuestionPrompt prompt) {
  const auto muted = [](std::string_view text) {
    return console::paint_styled(text, console::MUTED_SLATE, false) + "\n";
  };
  ChatInput::LiveQuestion question(input);
  const HeldOutput held;
  for (;;) {
    auto typed = co_await question.next();
    if (typed.signalled) {
      // After the terminal's "^C", on a line of its own.
      print_at_question("\n" + muted(told_decision(answers, answers.no_decision)));
      co_return QuestionReply{
          .decision = std::string(answers.no_decision), .then = std::nullopt, .signalled = true};
    }
    auto read = read_line_at_question(answers, typed.line);
    if (read.decision) {
      print_at_question(muted(told_decision(answers, *read.decision)));
      co_return QuestionReply{
          .decision = std::move(*read.decision), .then = std::move(read.then), .signalled = false};
    }
    print_at_question(muted(answers_hint(answers)) + prompt());
  }
}

}  // namespace zembric::client
