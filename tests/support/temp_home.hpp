#pragma once
// Tests never touch the real profile folder: this fixture points HOME (and the
// runtime folder) at a fresh temporary folder for the life of a test.

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

namespace zembric::test {

// Sets an environment variable for a scope and restores the old value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A fresh folder removed with its content at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class TempHomeTest : public ::testing::Test {
 protected:
  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path product_dir() const { return home_.path() / ".zembric"; }

 private:
  TempDir home_;
  ScopedEnv home_env_{"HOME", home_.path().string()};
  ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", std::nullopt};
  ScopedEnv socket_env_{"ZEMBRIC_TEST_IPC_SOCKET", std::nullopt};
};

// The whole content of a file.
std::string read_file(const std::filesystem::path& path);
// Writes a file whole, making the folders it goes in first.
void write_file(const std::filesystem::path& path, std::string_view content);

}  // namespace zembric::test
