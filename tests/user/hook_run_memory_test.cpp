// The hook runs a donor asked for, kept for the call each is about: the call
// takes the latest run's outcome, a request sent again gets its answer
// without a run, a new request about the call runs again, and requests whose
// call never comes are pushed out.

#include "user/hook_run_memory.hpp"

#include <gtest/gtest.h>

#include <map>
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
  int request = 0;                            // requests: which of the donor's (its call id)
  HookRunStart::Kind start = HookRunStart::Kind::run;  // requests: how it is answered
};

struct MemoryCase {
  std::string name;
  std::vector<Step> steps;
};

Step request(int number, HookRunKey about, HookResultEnvelope outcome,
             HookRunStart::Kind start = HookRunStart::Kind::run) {
  return {Step::Kind::settled_request, std::move(about), std::move(outcome), number, start};
}
Step running(int number, HookRunKey about, HookRunStart::Kind start = HookRunStart::Kind::run) {
  return {Step::Kind::request, std::move(about), {}, number, start};
}
Step call(HookRunKey about, std::optional<HookResultEnvelope> expected) {
  return {Step::Kind::call, std::move(about), std::move(expected)};
}
HookRunKey with_args(Json args) {
  return {kWrite.hook_id, kWrite.tool_name, std::move(args)};
}

TEST(HookRunMemory, EachCallGetsItsLatestRequestsOutcome) {
  using enum HookRunStart::Kind;
  const std::vector<MemoryCase> cases = {
      {"the call after its request takes the outcome, once",
       {request(1, kWrite, kAllow), call(kWrite, kAllow), call(kWrite, std::nullopt)}},
      {"a request sent again is answered as before, without a run",
       {request(1, kWrite, kAllow), request(1, kWrite, kBlock, repeat_settled),
        call(kWrite, kAllow)}},
      {"a request sent again while it runs waits for that run",
       {running(1, kWrite), running(1, kWrite, repeat_running), call(kWrite, std::nullopt)}},
      {"a new request after a block runs again and decides",
       {request(1, kWrite, kBlock), request(2, kWrite, kAllow), call(kWrite, kAllow),
        call(kWrite, std::nullopt)}},
      {"a new request after an allow whose call never came runs again",
       {request(1, kWrite, kAllow), request(2, kWrite, kBlock), call(kWrite, kBlock)}},
      {"the same call made again may be asked about again",
       {request(1, kWrite, kAllow), call(kWrite, kAllow), request(2, kWrite, kBlock),
        call(kWrite, kBlock)}},
      {"a blocked call sent anyway stays blocked",
       {request(1, kWrite, kBlock), call(kWrite, kBlock)}},
      // The run judged the call before its change: the changed call is
      // judged afresh, by a request about it or by a run of its own.
      {"a modified call arrives with the new arguments",
       {request(1, kWrite, kModify), call(with_args({{"path", "safe.txt"}}), std::nullopt),
        call(kWrite, kModify)}},
      {"the changed call asked about again takes that run's outcome",
       {request(1, kWrite, kModify), request(2, with_args({{"path", "safe.txt"}}), kAllow),
        call(with_args({{"path", "safe.txt"}}), kAllow), call(kWrite, kModify)}},
      {"a modified call sent with the old arguments gets the modify",
       {request(1, kWrite, kModify), call(kWrite, kModify)}},
      {"other arguments than the hook saw find nothing",
       {request(1, kWrite, kAllow), call(with_args({{"path", "../.bashrc"}}), std::nullopt),
        call(kWrite, kAllow)}},
      {"another tool or hook finds nothing",
       {request(1, kWrite, kAllow), call({"hook-a", "Bash", kWrite.tool_args}, std::nullopt),
        call({"hook-b", "Write", kWrite.tool_args}, std::nullopt), call(kWrite, kAllow)}},
      {"a request still running gives its call nothing",
       {running(1, kWrite), call(kWrite, std::nullopt)}},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.name);
    HookRunMemory memory;
    std::map<int, util::Uuid> ids;
    for (const auto& step : test_case.steps) {
      const auto id = ids.try_emplace(step.request, util::Uuid::v4()).first->second;
      switch (step.kind) {
        case Step::Kind::request:
          EXPECT_EQ(memory.begin(id, step.about).kind, step.start);
          break;
        case Step::Kind::settled_request: {
          const auto start = memory.begin(id, step.about);
          ASSERT_EQ(start.kind, step.start);
          if (start.kind == HookRunStart::Kind::run) memory.settle(id, *step.outcome);
          break;
        }
        case Step::Kind::call:
          EXPECT_EQ(memory.take(step.about.hook_id, step.about.tool_name, step.about.tool_args),
                    step.outcome);
          break;
      }
    }
  }
}

// A form a hook's kept run made is that hook's own: the call that goes
// ahead in that form does not ask it again. Only a change it made of a call
// of that tool counts, while it is kept; each hook is named once, with what
// its latest such run was shown.
TEST(HookRunMemory, KnowsWhichHooksMadeAForm) {
  HookRunMemory memory;
  const auto settle = [&](HookRunKey about, HookResultEnvelope outcome) {
    const auto id = util::Uuid::v4();
    memory.begin(id, std::move(about));
    memory.settle(id, std::move(outcome));
  };
  const Json safe{{"path", "safe.txt"}};
  const Json other{{"path", "other.txt"}};
  const Json third{{"path", "third.txt"}};
  settle(kWrite, kModify);
  settle({"hook-b", "Write", other}, kModify);
  settle({"hook-c", "Write", safe}, kAllow);
  settle({"hook-d", "Read", {{"path", "notes.txt"}}}, kModify);
  settle({"hook-b", "Write", third}, kModify);
  using Made = std::vector<mcp::HookChange>;
  EXPECT_EQ(memory.makers("Write", safe), (Made{{"hook-a", kWrite.tool_args}, {"hook-b", third}}));
  EXPECT_TRUE(memory.makers("Write", kWrite.tool_args).empty());
  EXPECT_EQ(memory.makers("Read", safe), (Made{{"hook-d", {{"path", "notes.txt"}}}}));
  ASSERT_EQ(memory.take(kWrite.hook_id, kWrite.tool_name, kWrite.tool_args), kModify);
  ASSERT_EQ(memory.take("hook-b", "Write", third), kModify);
  EXPECT_EQ(memory.makers("Write", safe), (Made{{"hook-b", other}}));
}

// Requests whose call never comes (the hook blocked it, the user refused the
// server) do not pile up: the oldest go.
TEST(HookRunMemory, RequestsWhoseCallNeverComesArePushedOut) {
  HookRunMemory memory;
  for (std::size_t i = 0; i < 10 * kKeptHookRuns; ++i) {
    const auto about = with_args({{"path", "file-" + std::to_string(i)}});
    const auto id = util::Uuid::v4();
    ASSERT_EQ(memory.begin(id, about).kind, HookRunStart::Kind::run);
    memory.settle(id, kBlock);
    EXPECT_LE(memory.size(), kKeptHookRuns);
  }
  EXPECT_FALSE(memory.take(kWrite.hook_id, kWrite.tool_name, {{"path", "file-0"}}));
  const auto newest = Json{{"path", "file-" + std::to_string(10 * kKeptHookRuns - 1)}};
  EXPECT_EQ(memory.take(kWrite.hook_id, kWrite.tool_name, newest), kBlock);
  // An outcome for a run pushed out while it ran is dropped.
  HookRunMemory full;
  const auto first = util::Uuid::v4();
  ASSERT_EQ(full.begin(first, kWrite).kind, HookRunStart::Kind::run);
  for (std::size_t i = 0; i < kKeptHookRuns; ++i) {
    ASSERT_EQ(
        full.begin(util::Uuid::v4(), with_args({{"path", "other-" + std::to_string(i)}})).kind,
        HookRunStart::Kind::run);
  }
  full.settle(first, kAllow);
  EXPECT_FALSE(full.take(kWrite.hook_id, kWrite.tool_name, kWrite.tool_args));
  EXPECT_EQ(full.size(), kKeptHookRuns);
}

}  // namespace
}  // namespace zembric::user
