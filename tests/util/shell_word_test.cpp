#include "util/shell_word.hpp"

#include <gtest/gtest.h>

#include <string>

#include "util/case_name.hpp"

namespace zembric::util {
namespace {

struct ShellWordCase {
  std::string text;
  std::string word;
  friend void PrintTo(const ShellWordCase& c, std::ostream* os) {
    test::print_case_name(c.text, os);
  }
};

class ShellWordTest : public ::testing::TestWithParam<ShellWordCase> {};

TEST_P(ShellWordTest, ShowsOneWordThatMeansTheSameWhenPasted) {
  EXPECT_EQ(shell_word(GetParam().text), GetParam().word);
}

// What a terminal acts on or draws as nothing never reaches the screen raw,
// and the $'…' form gives back the same bytes when pasted: a C1 control, a
// zero-width mark or a bidirectional control as \uNNNN, a byte that is not
// UTF-8 as \xNN.
INSTANTIATE_TEST_SUITE_P(
    Words, ShellWordTest,
    ::testing::Values(ShellWordCase{"plain/path-1.2_x@y%z+=:,", "plain/path-1.2_x@y%z+=:,"},
                      ShellWordCase{"", "''"}, ShellWordCase{"a b", "'a b'"},
                      ShellWordCase{"it's", "'it'\\''s'"}, ShellWordCase{"$HOME;x", "'$HOME;x'"},
                      ShellWordCase{"caf\xC3\xA9", "'caf\xC3\xA9'"},
                      ShellWordCase{"a\x1b[2Jb\\c", "$'a\\x1b[2Jb\\\\c'"},
                      ShellWordCase{"it's\n", "$'it\\'s\\x0a'"},
                      ShellWordCase{"a\x7f", "$'a\\x7f'"},
                      ShellWordCase{"a\xC2\x9B"
                                    "31m",
                                    "$'a\\u009b31m'"},
                      ShellWordCase{"rm\xE2\x80\xAE"
                                    "fdp.exe",
                                    "$'rm\\u202efdp.exe'"},
                      ShellWordCase{"from\xD8\x9C"
                                    " the right",
                                    "$'from\\u061c the right'"},
                      ShellWordCase{"a\xE2\x80\x8B"
                                    "b\xE2\x81\xA6\xEF\xBB\xBF",
                                    "$'a\\u200bb\\u2066\\ufeff'"},
                      ShellWordCase{"a\xFF"
                                    "b\xC3",
                                    "$'a\\xffb\\xc3'"},
                      ShellWordCase{"\xEF\xBF\xBD", "'\xEF\xBF\xBD'"}));

}  // namespace
}  // namespace zembric::util
