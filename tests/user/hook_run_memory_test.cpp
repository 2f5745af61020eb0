// The hook runs a donor asked for, kept for the call each is about: the call
// takes the one run's outcome, a second request about it is refused, and
// requests whose call never comes are pushed out.

#include "user/hook_run_memory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zembric::user {
namespace {

using Json = nlohmann::json;
using protocol::HookDecision;
using protocol::HookResultEnvelope;

const HookRunKey kWrite{"hook-a", "Write", {{"path", "notes.txt"}}};
const HookResultEnvelope kAllow{HookDecision::allow, std::nullopt, std::nullopt};
const HookResultEnvelope kBlock{HookDecision::block, std::nullopt, "no writes"};
const HookResultEnvelope kModify{HookDecision::modify, Json{{"path", "safe.txt"}}, std::nullopt};

// One step on the memory: a request begun (and maybe settled), or a call
// that takes what is kept for it.
struct Step {
  enum class Kind { request, settled_request, call } kind;
  HookRunKey about;                           // for a call: hook, tool and the call's arguments
  std::optional<HookResultEnvelope> outcome;  // settled_request: the run's; call: expected
  bool admitted = true;                       // requests only
};

struct MemoryCase {
  std::string name;
  std::vector<Step> steps;
};

Step request(HookRunKey about, HookResultEnvelope outcome, bool admitted = true) {
  return {Step::Kind::settled_request, std::move(about), std::move(outcome), admitted};
}
Step running(HookRunKey about) {
  return {Step::Kind::request, std::move(about), {}, true};
}
Step call(HookRunKey about, std::optional<HookResultEnvelope> expected) {
  return {Step::Kind::call, std::move(about), std::move(expected)};
}
HookRunKey with_args(Json args) {
  return {kWrite.hook_id, kWrite.tool_name, std::move(args)};
}

TEST(HookRunMemory, EachCallGetsOneRunsOutcome) {
  const std::vector<MemoryCase> cases = {
      {"the call after its request takes the outcome, once",
       {request(kWrite, kAllow), call(kWrite, kAllow), call(kWrite, std::nullopt)}},
      {"a second request about the same call is refused",
       {request(kWrite, kAllow), request(kWrite, kBlock, false), call(kWrite, kAllow)}},
      {"a second request while the first still runs is refused",
       {running(kWrite), request(kWrite, kAllow, false), call(kWrite, std::nullopt)}},
      {"the same call made again may be asked about again",
       {request(kWrite, kAllow), call(kWrite, kAllow), request(kWrite, kBlock),
        call(kWrite, kBlock)}},
      {"a blocked call sent anyway stays blocked", {request(kWrite, kBlock), call(kWrite, kBlock)}},
      {"a modified call arrives with the new arguments",
       {request(kWrite, kModify), call(with_args({{"path", "safe.txt"}}), kModify),
        call(kWrite, std::nullopt)}},
      {"a modified call sent with the old arguments gets the modify",
       {request(kWrite, kModify), call(kWrite, kModify)}},
      {"other arguments than the hook saw find nothing",
       {request(kWrite, kAllow), call(with_args({{"path", "../.bashrc"}}), std::nullopt),
        call(kWrite, kAllow)}},
      {"another tool or hook finds nothing",
       {request(kWrite, kAllow), call({"hook-a", "Bash", kWrite.tool_args}, std::nullopt),
        call({"hook-b", "Write", kWrite.tool_args}, std::nullopt), call(kWrite, kAllow)}},
      {"a request still running gives its call nothing",
       {running(kWrite), call(kWrite, std::nullopt)}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    HookRunMemory memory;
    for (const auto& step : test_case.steps) {
      switch (step.kind) {
        case Step::Kind::request:
          EXPECT_TRUE(memory.begin(step.about));
          break;
        case Step::Kind::settled_request:
          ASSERT_EQ(memory.begin(step.about), step.admitted);
          if (step.admitted) memory.settle(step.about, *step.outcome);
          break;
        case Step::Kind::call:
          EXPECT_EQ(memory.take(step.about.hook_id, step.about.tool_name, step.about.tool_args),
                    step.outcome);
          break;
      }
    }
  }
}

// Requests whose call never comes (the hook blocked it, the user refused the
// server) do not pile up: the oldest go.
TEST(HookRunMemory, RequestsWhoseCallNeverComesArePushedOut) {
  HookRunMemory memory;
  for (std::size_t i = 0; i < 10 * kKeptHookRuns; ++i) {
    const auto about = with_args({{"path", "file-" + std::to_string(i)}});
    ASSERT_TRUE(memory.begin(about));
    memory.settle(about, kBlock);
    EXPECT_LE(memory.size(), kKeptHookRuns);
  }
  EXPECT_FALSE(memory.take(kWrite.hook_id, kWrite.tool_name, {{"path", "file-0"}}));
  const auto newest = Json{{"path", "file-" + std::to_string(10 * kKeptHookRuns - 1)}};
  EXPECT_EQ(memory.take(kWrite.hook_id, kWrite.tool_name, newest), kBlock);
  // An outcome for a run pushed out while it ran is dropped.
  HookRunMemory full;
  ASSERT_TRUE(full.begin(kWrite));
  for (std::size_t i = 0; i < kKeptHookRuns; ++i) {
    ASSERT_TRUE(full.begin(with_args({{"path", "other-" + std::to_string(i)}})));
  }
  full.settle(kWrite, kAllow);
  EXPECT_FALSE(full.take(kWrite.hook_id, kWrite.tool_name, kWrite.tool_args));
  EXPECT_EQ(full.size(), kKeptHookRuns);
}

}  // namespace
}  // namespace zembric::user
