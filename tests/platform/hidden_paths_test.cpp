/*
 * Checks how a folder is hidden from a child process while the rest stays readable. Landlock only
 * grants rights, so hiding means granting what lies beside the hidden path. The first test
 * compares the computed grants for a small tree, the second asks for a ruleset with no Landlock at
 * hand, and the last runs shell lines in confined children on the real kernel.
 */
#include "platform/hidden_paths.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/confinement.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::platform {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// A project the child must not read, with what lies around it:
//   root/proj/{code.py,run.sh,sub/deep.py}   root/notes.txt   root/tools/run.sh
//   root/link -> proj                 root/outer/{inner/deeper/x,other/y}
struct Layout {
  test::TempDir dir;
  // Grants are compared with this path by its text alone, so links in the temporary folder's own
  // path are resolved first.
  fs::path root = fs::canonical(dir.path());

  Layout() {
    test::write_file(root / "proj" / "code.py", "print('the agent wrote this')\n");
    test::write_file(root / "proj" / "sub" / "deep.py", "x\n");
    test::write_file(root / "proj" / "run.sh", "#!/bin/sh\necho ran\n");
    fs::permissions(root / "proj" / "run.sh", fs::perms::owner_all);
    test::write_file(root / "notes.txt", "mine\n");
    test::write_file(root / "tools" / "run.sh", "#!/bin/sh\necho ran\n");
    fs::permissions(root / "tools" / "run.sh", fs::perms::owner_all);
    fs::create_directory_symlink(root / "proj", root / "link");
    test::write_file(root / "outer" / "inner" / "deeper" / "x", "x\n");
    test::write_file(root / "outer" / "other" / "y", "y\n");
  }
};

// The grants inside `root` as "folder name/" or "file name", sorted.
std::vector<std::string> grants_within(const fs::path& root, const HiddenPaths& hidden) {
  std::vector<std::string> shown;
  for (const auto& grant : hiding_grants(hidden)) {
    const auto relative = grant.path.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") continue;
    shown.push_back(relative.string() + (grant.folder ? "/" : ""));
  }
  std::sort(shown.begin(), shown.end());
  return shown;
}

TEST(HiddenPaths, GrantsEveryEntryAlongTheWayButTheHiddenAndLinks) {
  const Layout layout;
  const auto& root = layout.root;
  struct Case {
    std::string name;
    std::vector<fs::path> hidden;
    std::vector<std::string> granted;
    std::vector<fs::path> shown = {};
  };
  // A folder on the way to a hidden path cannot be granted whole, as that would cover the hidden
  // part. With `outer/inner` hidden, `outer/` is missing from the list and its other entry
  // `outer/other/` stands in for it. In the shown case only `outer/inner` lies inside the hidden
  // folder, so `link` and `proj/sub` add nothing to the list.
  const std::vector<Case> cases = {
      {"a hidden folder: each entry beside it, whole; never the link that leads into it",
       {root / "proj"},
       {"notes.txt", "outer/", "tools/"}},
      {"a hidden folder named through a link is hidden where it leads",
       {root / "link"},
       {"notes.txt", "outer/", "tools/"}},
      {"a hidden file: the folders beside it", {root / "notes.txt"}, {"outer/", "proj/", "tools/"}},
      {"a hidden folder inside another is the outer one's",
       {root / "outer" / "inner" / "deeper", root / "outer" / "inner"},
       {"notes.txt", "outer/other/", "proj/", "tools/"}},
      {"two hidden folders under one parent",
       {root / "proj", root / "outer" / "other"},
       {"notes.txt", "outer/inner/", "tools/"}},
      {"a hidden path not there yet: everything that is",
       {root / "new" / "later"},
       {"notes.txt", "outer/", "proj/", "tools/"}},
      {"a folder shown inside a hidden one, alone of it",
       {root / "outer"},
       {"notes.txt", "outer/inner/", "proj/", "tools/"},
       {root / "outer" / "inner", root / "link", root / "proj" / "sub"}},
      {"nothing hidden: no grant at all", {}, {}},
      {"a relative path hides nothing", {"proj"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grants_within(root, HiddenPaths{c.hidden, c.shown}), c.granted);
  }
}

TEST(HiddenPaths, AKernelWithoutLandlockMakesNoRulesetAndSaysSo) {
  const Layout layout;
  try {
    // The 0 stands for the kernel's Landlock ABI, which lets the test run the same on kernels that
    // do have it.
    PreparedConfinement::prepare_hiding(HiddenPaths{{layout.root / "proj"}}, 0);
    FAIL() << "a ruleset was made without Landlock";
  } catch (const util::Error& error) {
    // The reason may sit in a nested error, so the whole chain is searched and not just the
    // outermost text.
    EXPECT_NE(util::error_chain_text(std::current_exception()).find("offers no Landlock"),
              std::string::npos);
  }
}

// What a child kept from `hidden` gets for a line of shell.
std::string run_hidden(const HiddenPaths& hidden, const std::string& line) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", line};
  spec.hidden = hidden;
  asio::io_context context;
  auto future = asio::co_spawn(
      context,
      [&]() -> asio::awaitable<ChildRun> {
        auto child = ChildProcess::spawn(context.get_executor(), spec);
        co_return co_await run_child(child, "", {}, {}, std::nullopt);
      },
      asio::use_future);
  // Runs until the coroutine is done, so the future is ready afterwards and the references the
  // coroutine holds stay valid throughout. An exception from the spawn or the run comes out of
  // get().
  context.run();
  return future.get().out.head;
}

// Through the real kernel: reading and running the hidden folder fail,
// however it is named; writing, listing and everything beside it stay.
TEST(HiddenPaths, AChildReadsAndRunsNothingHiddenAndAllElse) {
  if (kernel_landlock_abi() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  const Layout layout;
  const auto& root = layout.root;
  const auto at = [&](const fs::path& relative) { return (root / relative).string(); };
  struct Case {
    std::string name;
    std::string line;
    std::string out;
  };
  // `|| echo refused` turns a failed command into output that can be compared. Listing and writing
  // are expected to work even inside the hidden folder, as only reading files and running them is
  // withheld.
  const std::vector<Case> cases = {
      {"read a file of the hidden folder", "cat " + at("proj/code.py") + " || echo refused",
       "refused\n"},
      {"read it deeper down", "cat " + at("proj/sub/deep.py") + " || echo refused", "refused\n"},
      {"read it through a link", "cat " + at("link/code.py") + " || echo refused", "refused\n"},
      {"run a program of it", at("proj/run.sh") + " || echo refused", "refused\n"},
      {"have a shell read a script of it", "/bin/sh " + at("proj/run.sh") + " || echo refused",
       "refused\n"},
      {"list it", "ls " + at("proj/sub"), "deep.py\n"},
      {"write in it", "echo new > " + at("proj/made.txt") + " && echo written", "written\n"},
      {"read a file beside it", "cat " + at("notes.txt"), "mine\n"},
      {"run a program beside it", at("tools/run.sh"), "ran\n"},
      {"read the system's files", "head -c 4 /etc/passwd", "root"},
  };
  // The ruleset handles only the first ABI's rights: every ABI hides alike.
  for (const auto* abi : {"1", "2", ""}) {
    SCOPED_TRACE(std::string("Landlock ABI ") + (*abi ? abi : "of this kernel"));
    // An empty `abi` unsets the variable, leaving the kernel's own ABI in force. The setting lasts
    // for one round of the loop, over all its cases.
    const test::ScopedEnv older(kOlderLandlockAbiVariable,
                                *abi ? std::optional<std::string>(abi) : std::nullopt);
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      EXPECT_EQ(run_hidden(HiddenPaths{{root / "proj"}}, c.line + " 2>/dev/null"), c.out);
    }
  }
}

}  // namespace
}  // namespace zembric::platform
