// A chat keeps what it judged of its rules between its calls, yet each
// call is reached by the rules as they are then: a grant the person gave
// or took back since is seen at the next call, and so is a link the agent
// put on a grant's path since.

#include "agent_reach/reach_memory.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "reach_home.hpp"

namespace zembric::agent_reach {
namespace {

namespace fs = std::filesystem;

std::string allowlist_text(const fs::path& edit) {
  return "{\"read_paths\": [\"" + edit.string() + "\"], \"edit_paths\": [\"" + edit.string() +
         "\"]}";
}

std::vector<fs::path> edits_of(const AgentReach& reach) {
  return reach.edit_folders();
}

bool writable(const AgentReach& reach, const fs::path& folder) {
  const auto bounds = reach.kernel_grants({});
  return std::find(bounds.writable.begin(), bounds.writable.end(), folder) != bounds.writable.end();
}

struct Chat {
  test_grants::ReachHome tree;
  fs::path project = tree.home / "project";
  fs::path allowlist = tree.root / "allowlist.json";
  ReachMemory memory;

  std::shared_ptr<const AgentReach> call(std::vector<AllowlistRule> service = {}) {
    return memory.reach(std::move(service), project.string(), allowlist, tree.places());
  }
};

// The person's grants as the allowlist holds them at each call: one
// changed for another of the same length within the same second, one
// taken back, the file removed; and the service's rules changed.
TEST(ReachMemory, TheAllowlistAndTheServiceRulesAreThoseOfEachCall) {
  Chat chat;
  const auto g1 = chat.tree.root / "others" / "g1";
  const auto g2 = chat.tree.root / "others" / "g2";
  fs::create_directories(g1);
  fs::create_directories(g2);

  test::write_file(chat.allowlist, allowlist_text(g1));
  EXPECT_EQ(edits_of(*chat.call()), (std::vector<fs::path>{chat.project, g1}));
  EXPECT_EQ(edits_of(*chat.call()), (std::vector<fs::path>{chat.project, g1}));

  test::write_file(chat.allowlist, allowlist_text(g2));
  const auto changed = chat.call();
  EXPECT_EQ(edits_of(*changed), (std::vector<fs::path>{chat.project, g2}));
  EXPECT_TRUE(writable(*changed, g2));
  EXPECT_FALSE(writable(*changed, g1));

  test::write_file(chat.allowlist, "{}");
  EXPECT_EQ(edits_of(*chat.call()), (std::vector<fs::path>{chat.project}));
  test::write_file(chat.allowlist, allowlist_text(g1));
  EXPECT_EQ(edits_of(*chat.call()), (std::vector<fs::path>{chat.project, g1}));
  fs::remove(chat.allowlist);
  EXPECT_EQ(edits_of(*chat.call()), (std::vector<fs::path>{chat.project}));

  const std::vector<AllowlistRule> service{{kEditPathRule, g2.string()}};
  EXPECT_EQ(edits_of(*chat.call(service)), (std::vector<fs::path>{g2, chat.project}));
  EXPECT_EQ(edits_of(*chat.call()), (std::vector<fs::path>{chat.project}));
}

// With the allowlist as it was, what was judged of it is used again; where
// each grant's path leads is not. A link put on a grant's path (its last
// part, or a folder above it) after a call sets the grant aside at the
// next; once a real folder stands there again, it is granted again.
TEST(ReachMemory, ALinkPutOnAGrantsPathSinceTheLastCallSetsItAside) {
  struct Case {
    const char* name;
    const char* replaced;  // the part of "others/p/g" the agent puts a link in place of
  };
  for (const auto& c : {Case{"the last part", "others/p/g"}, Case{"a middle part", "others/p"}}) {
    SCOPED_TRACE(c.name);
    Chat chat;
    const auto grant = chat.tree.root / "others" / "p" / "g";
    fs::create_directories(grant);
    test::write_file(chat.allowlist, allowlist_text(grant));
    const auto before = chat.call();
    EXPECT_EQ(edits_of(*before), (std::vector<fs::path>{chat.project, grant}));
    EXPECT_TRUE(before->set_aside().empty());

    const auto replaced = chat.tree.root / c.replaced;
    const auto moved = replaced.string() + "-moved";
    fs::rename(replaced, moved);
    fs::create_directories(chat.tree.home / ".ssh" / "g");
    fs::create_symlink(chat.tree.home / ".ssh", replaced);
    const auto linked = chat.call();
    EXPECT_EQ(edits_of(*linked), (std::vector<fs::path>{chat.project}));
    EXPECT_EQ(linked->set_aside(), (std::vector<AllowlistRule>{{kReadPathRule, grant.string()},
                                                               {kEditPathRule, grant.string()}}));
    EXPECT_FALSE(writable(*linked, grant));
    EXPECT_FALSE(linked->judge_read((grant / "id_ed25519").string()).allowed());

    fs::remove(replaced);
    fs::rename(moved, replaced);
    const auto again = chat.call();
    EXPECT_EQ(edits_of(*again), (std::vector<fs::path>{chat.project, grant}));
    EXPECT_TRUE(again->set_aside().empty());
  }
}

}  // namespace
}  // namespace zembric::agent_reach
