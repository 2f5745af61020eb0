#pragma once
// A console prompt loop run against a scripted user daemon socket: answers
// in the daemon's form, and the loop run with typed input.

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <utility>

#include "async/runtime.hpp"
#include "context/console_prompt.hpp"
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
};

}  // namespace zembric::test
