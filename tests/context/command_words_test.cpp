// Which words of a command name files. A program's bare name is looked up on
// PATH, wherever it stands in a command line, so a file of that name in the
// folder is not what runs; every other word may name a file, taken in the
// folder or in home as it is spelled.

#include "context/command_words.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/line_files.hpp"

namespace zembric::context {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> paths_of(const std::vector<FileWord>& words) {
  std::vector<fs::path> paths;
  for (const auto& word : words) paths.push_back(word.path);
  return paths;
}

TEST(CommandWords, AProgramsBareNameNamesNoFileAndOtherWordsNameFilesAsSpelled) {
  const fs::path folder = "/p";
  const fs::path home = "/h";
  const std::vector<test::LineFiles> hooks{
      {"make -s guard", {"/p/guard"}},
      {"./make -s guard; make/../make", {"/p/make", "/p/guard"}},
      {"LANG=C make guard", {"/p/guard"}},
      {"cd sub && make || echo failed", {"/p/sub", "/p/failed"}},
      {"env -i PATH=/bin make -f build.mk", {"/p/build.mk"}},
      {"exec nohup python3 tools/x.py", {"/p/tools/x.py"}},
      // What an output redirection names is written, not run or loaded; what
      // an input one names is read.
      {">log.txt make | tee out.txt", {"/p/out.txt"}},
      {"make >>err.log <in.txt", {"/p/in.txt"}},
      {"if make; then ./after.sh; fi", {"/p/after.sh"}},
      {"sh -c 'run.sh --fast'", {}},
      {"bash -lc \"exec python3 tools/x.py\"", {"/p/tools/x.py"}},
      {"python3 \"$CLAUDE_PROJECT_DIR\"/hooks/check.py", {"/p/hooks/check.py"}},
      {"cat ~//.ssh/../.ssh//x $HOME/a ${HOME}/b $OTHER/c //etc//hosts",
       {"/h/.ssh/x", "/h/a", "/h/b", "/etc/hosts"}},
  };
  test::expect_files_of_lines(hooks, [&](const std::string& line) {
    return paths_of(hook_file_words(line, folder, home));
  });
  struct ServerCase {
    std::vector<std::string> argv;
    std::vector<fs::path> files;
  };
  const std::vector<ServerCase> servers{
      {{"python3", "tools/srv.py", "--port=1"}, {"/p/tools/srv.py"}},
      {{"./python3", "srv.py"}, {"/p/python3", "/p/srv.py"}},
      {{"env", "A=1", "node", "x.js"}, {"/p/x.js"}},
      {{"sh", "-c", "make guard"}, {"/p/guard"}},
  };
  for (const auto& c : servers) {
    EXPECT_EQ(paths_of(server_file_words(c.argv, folder, home)), c.files) << c.argv.front();
  }
}

}  // namespace
}  // namespace zembric::context
