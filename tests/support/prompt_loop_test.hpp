#pragma once
// A console prompt loop run against a scripted user daemon socket: answers
// in the daemon's form, and the loop run with typed input.

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "context/console_prompt.hpp"
#include "support/fake_user_daemon.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::test {

// The daemon's answer to a "next pending" poll: `prompt` is null when
// nothing waits.
inline nlohmann::json pending_answer(nlohmann::json prompt) {
  return {{"jsonrpc", "2.0"}, {"result", {{"prompt", std::move(prompt)}}}};
}

// The daemon's answer to a decision.
inline const nlohmann::json kAcceptedAnswer = {{"jsonrpc", "2.0"}, {"result", nullptr}};

class PromptLoopTest : public TempHomeTest {
 protected:
  std::string socket() const { return (home() / "user.sock").string(); }

  // Runs `loop(console)` with `input` typed; returns what was printed, or
  // the error text after "ERROR: ".
  template <class Loop>
  std::string run_loop(std::string input, Loop loop) {
    auto in = std::make_shared<std::istringstream>(std::move(input));
    auto out = std::make_shared<std::ostringstream>();
    auto console = std::shared_ptr<context::Console>(new context::Console{*in, *out},
                                                     [in, out](context::Console* c) { delete c; });
    std::string error;
    async::Runtime runtime;
    try {
      runtime.block_on([&]() { return loop(console); });
    } catch (...) {
      error = "ERROR: " + util::error_chain_text(std::current_exception());
    }
    return out->str() + error;
  }

  // A choice as typed, the decision it sends, and the notice shown first
  // when it is none of the choices offered.
  struct Choice {
    std::string typed;
    std::string decision;
    std::string notice;
  };

  // Each choice typed once at `prompt`, shown as `panel`, sends its
  // decision; `run(input)` runs the loop once with `input` typed.
  template <class Run>
  void expect_choices(const std::vector<Choice>& choices, const nlohmann::json& prompt,
                      std::string_view panel, Run run) {
    for (const auto& choice : choices) {
      SCOPED_TRACE(choice.typed);
      FakeUserDaemon daemon(socket(), {pending_answer(prompt), kAcceptedAnswer});
      EXPECT_EQ(run(choice.typed + "\n"),
                std::string(panel) + choice.notice + "  -> " + choice.decision + " sent\n");
      EXPECT_EQ(daemon.requests().at(1)["params"]["decision"], choice.decision);
    }
  }
};

}  // namespace zembric::test
