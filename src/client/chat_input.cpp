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
  if (question_live_ && !answer_) {
    answer_ = line;
    // The end of input also ends the chat once the turn is over.
    if (line) {
      arrived_.set();
      return;
    }
  }
  for_chat_.push_back(std::move(line));
  arrived_.set();
}

ChatInput::LiveQuestion::LiveQuestion(ChatInput& input) : input_(input) {
  input_.question_live_ = true;
  input_.answer_.reset();
}

ChatInput::LiveQuestion::~LiveQuestion() {
  input_.question_live_ = false;
  input_.answer_.reset();
}

async::Task<std::optional<std::string>> ChatInput::LiveQuestion::answer() {
  for (;;) {
    input_.arrived_.reset();
    if (input_.answer_) co_return std::move(*input_.answer_);
    if (input_.ended_) co_return std::nullopt;
    co_await input_.arrived_.wait();
  }
}

}  // namespace zembric::client
