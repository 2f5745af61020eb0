#include "util/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace zembric::util {
namespace {

std::exception_ptr chain_of(const std::vector<std::string>& messages) {
  std::exception_ptr error;
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    error = std::make_exception_ptr(Error(*it, error));
  }
  return error;
}

struct ReportCase {
  std::vector<std::string> chain;
  std::string report;
};

class ErrorReportTest : public ::testing::TestWithParam<ReportCase> {};

TEST_P(ErrorReportTest, FormatsLikeTheExitPath) {
  EXPECT_EQ(format_error_report(chain_of(GetParam().chain)), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, ErrorReportTest,
    ::testing::Values(
        ReportCase{{"boom"}, "Error: boom\n"},
        ReportCase{
            {"loading daemon config", "TOML parse error\nat line 1"},
            "Error: loading daemon config\n\nCaused by:\n    TOML parse error\n    at line 1\n"},
        ReportCase{{"outer", "middle", "inner\nsecond line"},
                   "Error: outer\n\nCaused by:\n    0: middle\n    1: inner\n       second line\n"},
        ReportCase{{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"},
                   "Error: a\n\nCaused by:\n    0: b\n    1: c\n    2: d\n    3: e\n    4: f\n"
                   "    5: g\n    6: h\n    7: i\n    8: j\n    9: k\n   10: l\n   11: m\n"}));

TEST(ErrorChainTest, WithContextWrapsAnyException) {
  std::exception_ptr caught;
  try {
    with_context("loading daemon config", [] { throw std::runtime_error("bad toml"); });
  } catch (...) {
    caught = std::current_exception();
  }
  EXPECT_EQ(error_chain(caught), (std::vector<std::string>{"loading daemon config", "bad toml"}));
  EXPECT_EQ(error_chain_text(caught), "loading daemon config: bad toml");
}

TEST(ErrorChainTest, FindsTypedCauseDeepInTheChain) {
  const auto error = std::make_exception_ptr(Error(
      "outer", std::make_exception_ptr(Error("middle", std::make_exception_ptr(OsError(ENOENT))))));
  const auto* os = find_in_chain<OsError>(error);
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->errnum(), ENOENT);
  EXPECT_STREQ(os->what(), "No such file or directory (os error 2)");
  EXPECT_EQ(find_in_chain<std::logic_error>(error), nullptr);
}

}  // namespace
}  // namespace zembric::util
