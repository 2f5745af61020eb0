/*
 * Checks how load_or_create_device_key creates, stores and reloads the device key pair in a
 * temporary home. The first call writes a 96-byte file and later calls have to return the same
 * pair from it. A file that is present but has the wrong size or cannot be read is an error and
 * never a reason to make a new key. The last test starts several processes at once to show that
 * they settle on a single key.
 */
#include "core/device_key.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "support/error_chain.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"
#include "util/hex.hpp"

namespace zembric::core {
namespace {

namespace fs = std::filesystem;

class DeviceKeyTest : public test::TempHomeTest {
 protected:
  fs::path key_path() const { return product_dir() / "device.key"; }
};

TEST_F(DeviceKeyTest, CreatesAPrivate96ByteFileOnceAndReloadsItByteForByte) {
  const DeviceKeyPair first = load_or_create_device_key();
  struct stat info {};
  ASSERT_EQ(::stat(key_path().c_str(), &info), 0);
  // The mask covers the setuid, setgid and sticky bits as well, so exactly owner read and write
  // may be set.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(info.st_size, 96);

  // Public key, then seed and public key again.
  const std::string content = test::read_file(key_path());
  EXPECT_EQ(content.substr(0, 32), util::bytes_to_string(first.public_key));
  EXPECT_EQ(content.substr(32, 64), util::bytes_to_string(first.secret_key.span()));
  EXPECT_EQ(content.substr(64, 32), content.substr(0, 32));

  const DeviceKeyPair second = load_or_create_device_key();
  EXPECT_EQ(second.public_key, first.public_key);
  EXPECT_EQ(second.secret_key, first.secret_key);
  // Nothing but the key file was left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(product_dir()), fs::directory_iterator()), 1);

  const std::string message = "enrolment proof";
  // Equal bytes show only that the pair is stored consistently; a signature that verifies shows
  // that the two keys belong together.
  EXPECT_TRUE(
      verify_device_signature(first.public_key, util::bytes_of(message),
                              sign_with_device_key(first.secret_key, util::bytes_of(message))));
}

TEST_F(DeviceKeyTest, AFileWhosePublicKeyCopiesDifferLoadsWithTheFirstCopy) {
  load_or_create_device_key();
  std::string content = test::read_file(key_path());
  // Byte 95 is the last byte of the second public key copy, which fills bytes 64 to 95. Bytes 0 to
  // 31 stay intact, and they are what the load has to return.
  content[95] ^= 0x01;
  test::write_file(key_path(), content);
  const DeviceKeyPair pair = load_or_create_device_key();
  EXPECT_EQ(util::bytes_to_string(pair.public_key), content.substr(0, 32));
}

struct CorruptCase {
  std::string name;
  std::size_t size;
};

class DeviceKeyCorruptTest : public DeviceKeyTest,
                             public ::testing::WithParamInterface<CorruptCase> {};

// A wrong-sized file is never replaced: the identity stays until someone
// removes the file.
TEST_P(DeviceKeyCorruptTest, IsAnErrorAndTheFileIsLeftAsItIs) {
  fs::create_directories(product_dir());
  const std::string content(GetParam().size, '\x5a');
  test::write_file(key_path(), content);
  // The second attempt would succeed if the first one had replaced the file with a new key.
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(test::failure_chain([] { load_or_create_device_key(); }),
              std::vector<std::string>{"device key file corrupt (expected 96 bytes, got " +
                                       std::to_string(GetParam().size) + ")"});
  }
  EXPECT_EQ(test::read_file(key_path()), content);
}

// One byte below and one above the valid 96, and an empty file, which is not treated as a missing
// one.
INSTANTIATE_TEST_SUITE_P(Sizes, DeviceKeyCorruptTest,
                         ::testing::Values(CorruptCase{"Empty", 0}, CorruptCase{"Short", 95},
                                           CorruptCase{"Long", 97}),
                         [](const auto& info) { return info.param.name; });

TEST_F(DeviceKeyTest, APathThatCannotBeReadIsAnErrorNotANewIdentity) {
  fs::create_directories(product_dir());
  // A folder in the file's place: examining it works, reading fails.
  fs::create_directory(key_path());
  EXPECT_EQ(test::failure_chain([] { load_or_create_device_key(); }),
            (std::vector<std::string>{"reading device key file", "Is a directory (os error 21)"}));
  fs::remove(key_path());

  // A link that loops: even examining fails. Only a missing file is created.
  fs::create_symlink("device.key", key_path());
  // The link target is relative to the link's own folder, so it names itself. The chain lists the
  // added context first and the system error after it.
  EXPECT_EQ(test::failure_chain([] { load_or_create_device_key(); }),
            (std::vector<std::string>{"reading device key file",
                                      "Too many levels of symbolic links (os error 40)"}));
  EXPECT_TRUE(fs::is_symlink(key_path()));
}

TEST_F(DeviceKeyTest, AFailedWriteIsReportedAndLeavesNoFile) {
  fs::create_directories(product_dir());
  ::chmod(product_dir().c_str(), 0500);
  // Write access despite mode 0500 means the user bypasses permissions, as root does, and the
  // failure can't be provoked. The mode is restored before the skip so that the folder can be
  // cleaned up.
  if (::access(product_dir().c_str(), W_OK) == 0) {
    ::chmod(product_dir().c_str(), 0700);
    GTEST_SKIP() << "running with privileges that ignore folder permissions";
  }
  const auto chain = test::failure_chain([] { load_or_create_device_key(); });
  ::chmod(product_dir().c_str(), 0700);
  EXPECT_EQ(chain, (std::vector<std::string>{"writing device key file",
                                             "Permission denied (os error 13)"}));
  EXPECT_FALSE(fs::exists(key_path()));
}

// Every process that finds the key missing at the same moment ends up with
// the same identity, and one file holds it.
TEST_F(DeviceKeyTest, ConcurrentFirstUseFromEightProcessesKeepsOneKey) {
  constexpr int kProcesses = 8;
  // The first pipe holds the children back until all are forked; the second carries each child's
  // public key to the parent.
  int start[2];
  int results[2];
  ASSERT_EQ(::pipe(start), 0);
  ASSERT_EQ(::pipe(results), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // A child closes the pipe ends it does not use. If it kept its copy of start[1], its read on
    // start[0] would never see the end of the pipe and it would wait forever.
    if (pid == 0) {
      ::close(start[1]);
      ::close(results[0]);
      char byte;
      // Every child is released at once when the parent closes the pipe.
      (void)::read(start[0], &byte, 1);
      // Stays 1 if the load throws or the write falls short. Leaving through _exit skips
      // destructors and exit handlers, so a child does not clean up the temporary home that the
      // others still use.
      int status = 1;
      try {
        const DeviceKeyPair pair = load_or_create_device_key();
        const std::string line = util::encode_hex(pair.public_key) + "\n";
        // A line is 64 hex digits and a newline, 65 bytes. Pipe writes this small are atomic, so
        // lines from different children can't mix.
        if (::write(results[1], line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
          status = 0;
        }
      } catch (...) {
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(results[1]);
  ::close(start[1]);

  // Reading ends once no process holds results[1] open, which is why the parent closes its own
  // copy first. Eight lines make 520 bytes, more than one buffer, so the pieces are appended.
  std::string output;
  char buffer[512];
  ssize_t n;
  while ((n = ::read(results[0], buffer, sizeof buffer)) > 0) output.append(buffer, n);
  ::close(results[0]);
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::set<std::string> keys;
  std::size_t lines = 0;
  // Each round takes one line: with a newline at 64 the first key is characters 0 to 63 and the
  // next starts at 65.
  for (std::size_t pos = 0; pos < output.size(); ++lines) {
    const std::size_t end = output.find('\n', pos);
    keys.insert(output.substr(pos, end - pos));
    pos = end + 1;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kProcesses));
  // Fatal on failure, because the next check dereferences keys.begin().
  ASSERT_EQ(keys.size(), 1u);
  // The parent loads after all children have ended, so this ties the key they agreed on to the one
  // in the file.
  EXPECT_EQ(util::encode_hex(load_or_create_device_key().public_key), *keys.begin());
  EXPECT_EQ(std::distance(fs::directory_iterator(product_dir()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace zembric::core
