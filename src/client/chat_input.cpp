#include "client/chat_input.hpp"

namespace zembric::client {

async::Task<ChatInput::ChatLine> ChatInput::next_chat_line() {
  if (!for_chat_.empty()) {
    auto line = std::move(for_chat_.front());
    for_chat_.pop_front();
    co_return ChatLine{std::move(line), true};
  }
  if (ended_) co_return ChatLine{};
  auto line = co_await terminal_->next_line();
  if (!line) ended_ = true;
  co_return ChatLine{std::move(line), false};
}

async::Task<void> ChatInput::route_lines() {
  while (!ended_) route(co_await terminal_->next_line());
  // Nothing more will come; the turn's end cancels this wait.
  async::Event never;
  co_await never.wait();
}

void ChatInput::route(std::optional<std::string> line) {
  if (!line) ended_ = true;
  if (question_live_) {
    // The input's end also ends the chat once the turn is over.
    if (line) for_question_.push_back(std::move(*line));
    arrived_.set();
    return;
  }
  for_chat_.push_back(std::move(line));
  arrived_.set();
}

ChatInput::LiveQuestion::LiveQuestion(ChatInput& input) : input_(input) {
  input_.question_live_ = true;
  input_.question_signalled_ = false;
}

ChatInput::LiveQuestion::~LiveQuestion() {
  if (input_.question_signalled_) input_.signal_left_.set();
  input_.question_live_ = false;
  input_.question_signalled_ = false;
  // Typed after the answer: the chat's, in the order they came.
  for (auto& line : input_.for_question_) input_.for_chat_.emplace_back(std::move(line));
  input_.for_question_.clear();
}

bool ChatInput::signal_question() {
  if (!question_live_ || question_signalled_) return false;
  question_signalled_ = true;
  arrived_.set();
  return true;
}

async::Task<void> ChatInput::signal_left_over() {
  co_await signal_left_.wait();
}

async::Task<ChatInput::QuestionInput> ChatInput::LiveQuestion::next() {
  for (;;) {
    input_.arrived_.reset();
    if (input_.question_signalled_) {
      input_.question_signalled_ = false;
      co_return QuestionInput{.line = std::nullopt, .signalled = true};
    }
    if (!input_.for_question_.empty()) {
      auto line = std::move(input_.for_question_.front());
      input_.for_question_.pop_front();
      co_return QuestionInput{.line = std::move(line), .signalled = false};
    }
    if (input_.ended_) co_return QuestionInput{};
    co_await input_.arrived_.wait();
  }
}

}  // namespace zembric::client
