#pragma once
// Fixture files under tests/protocol/data. Golden files are rewritten from the
// code's output when ZEMBRIC_UPDATE_GOLDEN is set (review the diff, then
// commit); otherwise they are only read.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace zembric::protocol::test {

inline std::filesystem::path data_path(const std::string& name) {
  return std::filesystem::path(ZEMBRIC_TEST_DATA_DIR) / name;
}

inline std::string read_data(const std::string& name) {
  std::ifstream in(data_path(name), std::ios::binary);
  if (!in) throw std::runtime_error("missing test data file " + name);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline bool updating_golden() {
  return std::getenv("ZEMBRIC_UPDATE_GOLDEN") != nullptr;
}

// The golden file's text, after rewriting it with `actual` in update mode.
inline std::string golden(const std::string& name, const std::string& actual) {
  if (updating_golden()) {
    std::ofstream(data_path(name), std::ios::binary | std::ios::trunc) << actual;
  }
  return read_data(name);
}

}  // namespace zembric::protocol::test
