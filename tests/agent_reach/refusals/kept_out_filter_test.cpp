// Which modules Python says it could not find, in the forms a filter's
// failure reaches git's output: the module a filter's `-m` names, or one it
// imports.

#include "agent_reach/refusals/kept_out_filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zembric::agent_reach {
namespace {

TEST(KeptOutFilter, PythonsMissingModulesAreReadByTheirTopName) {
  struct Case {
    std::string name;
    std::string output;
    std::vector<std::string> modules;
  };
  const std::vector<Case> cases = {
      {"a filter's -m",
       "/usr/bin/python3: No module named nbstrip12\n"
       "error: external filter 'python3 -m nbstrip12' failed 1\n"
       "fatal: analysis.ipynb: clean filter 'nbstrip12' failed\n",
       {"nbstrip12"}},
      {"a submodule's -m, the missing package named in brackets after the lookup's words",
       "/usr/bin/python3: Error while finding the module 'nbstrip12.textconv' "
       "(ModuleNotFoundError: No module named 'nbstrip12')\n",
       {"nbstrip12"}},
      {"an import of the filter's, and each name once",
       "ModuleNotFoundError: No module named 'nbformat.v4'\nNo module named nbformat\n",
       {"nbformat"}},
      {"no name a module may have", "No module named '../x'\n", {}},
      {"nothing missing", "fatal: unable to read files to diff\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(missing_python_modules(c.output), c.modules);
  }
}

}  // namespace
}  // namespace zembric::agent_reach
