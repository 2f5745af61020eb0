#include "fuzz_support.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

namespace zembric::fuzz {
namespace {

std::string& private_home() {
  static std::string home;
  return home;
}

void remove_private_home() {
  std::error_code ignored;
  std::filesystem::remove_all(private_home(), ignored);
}

}  // namespace

std::string use_private_home() {
  std::string home = (std::filesystem::temp_directory_path() / "zembric-fuzz-XXXXXX").string();
  require(::mkdtemp(home.data()) != nullptr, "making a private home folder");
  require(::setenv("HOME", home.c_str(), 1) == 0, "setting HOME");
  private_home() = home;
  std::atexit(remove_private_home);
  const std::string product = home + "/.zembric";
  require(::mkdir(product.c_str(), 0700) == 0, "making the product folder");
  return product;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  require(in.good(), "opening a file to read");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  require(fd >= 0, "opening a file to write");
  std::size_t written = 0;
  while (written < content.size()) {
    const auto count = ::write(fd, content.data() + written, content.size() - written);
    require(count > 0, "writing a file");
    written += static_cast<std::size_t>(count);
  }
  ::close(fd);
}

}  // namespace zembric::fuzz
