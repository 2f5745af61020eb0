/*
 * Tests how access and refresh tokens are kept: which backend is opened, and how the keychain and
 * encrypted-file backends save, load and clear. Backend choice is observed through a fake
 * keychain's probe count and through captured log events. The keychain tests inject failures by
 * entry name and look at the order of operations, while the file tests write to a temporary home
 * folder and damage, replace or block the file there. The last tests cover saves from several
 * processes and the lock file.
 */
#include "core/token_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/fake_keychain.hpp"
#include "log/logging.hpp"
#include "support/error_chain.hpp"
#include "support/temp_home.hpp"
#include "util/error.hpp"

namespace zembric::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Returns the outermost message, or an empty string if the call did not throw. A missing failure
// then shows up as a failed comparison and never as front() on an empty vector.
std::string first_error(const std::function<void()>& call) {
  const auto chain = test::failure_chain(call);
  return chain.empty() ? std::string() : chain.front();
}

// 2025-06-01 12:00:00.5 UTC.
const util::Timestamp kExpiry = util::parse_rfc3339("2025-06-01T12:00:00.5Z");

TokenSet sample_tokens() {
  return TokenSet("access-token-value", "refresh-token-value", kExpiry);
}

// Shared by store() and write_sealed(), so files made by either can be opened by the other.
const util::Bytes kSeed(32, 0x5e);

// ---- the choice of backend ----

class CaptureSink final : public log::LineSink {
 public:
  // Copies the text, so the view need not outlive the call.
  void write_line(std::string_view line) override {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
  }
  // Parses while holding the lock. A line that is not JSON throws here and fails the test that
  // asked.
  std::vector<nlohmann::json> events() const {
    std::lock_guard lock(mutex_);
    std::vector<nlohmann::json> out;
    for (const auto& line : lines_) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  // Mutable so that the const events() can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class OpenTokenStoreTest : public test::TempHomeTest {
 protected:
  // Resets first, so a logger left installed by an earlier test cannot receive these events.
  void SetUp() override {
    log::reset_logging_for_tests();
    log::LoggingOptions options;
    // The event for choosing the keychain is logged at debug level and would be lost under a
    // higher threshold.
    options.log = "debug";
    options.filter_variable = std::nullopt;
    options.console_sink = sink_;
    log::install_logging(options);
  }
  void TearDown() override { log::reset_logging_for_tests(); }

  // (level, message, backend) of each event logged so far.
  std::vector<std::vector<std::string>> events() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& event : sink_->events()) {
      const auto& fields = event.at("fields");
      // A missing level or message throws, while a missing backend is read as an empty string.
      out.push_back({event.at("level").get<std::string>(), fields.at("message").get<std::string>(),
                     fields.value("backend", "")});
    }
    return out;
  }

  // Shared with the logging options, so the test reads the same object that the logger writes to.
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<test::FakeKeychain> keychain_ = std::make_shared<test::FakeKeychain>();
};

TEST_F(OpenTokenStoreTest, EmptyKeyMaterialFailsBeforeTheKeychainIsAsked) {
  EXPECT_EQ(
      test::failure_chain([&] { open_token_store({}, keychain_); }),
      std::vector<std::string>{"device key seed is empty — cannot derive an encrypted-file key"});
  // No probe and no event: the seed is checked before a backend is considered.
  EXPECT_EQ(keychain_->probes, 0);
  EXPECT_TRUE(events().empty());
}

TEST_F(OpenTokenStoreTest, AUsableKeychainIsChosenAndTheProbeWritesNothing) {
  const auto store = open_token_store(kSeed, keychain_);
  EXPECT_EQ(store->backend_name(), "keyring");
  EXPECT_EQ(keychain_->probes, 1);
  // The probe must not leave a test entry in the user's keychain, and choosing the keychain must
  // not create the file either.
  EXPECT_TRUE(keychain_->entries.empty());
  EXPECT_FALSE(fs::exists(product_dir() / "tokens.enc"));
  EXPECT_EQ(events(), (std::vector<std::vector<std::string>>{
                          {"DEBUG", "Using OS keychain for token storage", "keyring"}}));
}

TEST_F(OpenTokenStoreTest, AnUnusableKeychainFallsBackToTheFileInTheProductFolder) {
  keychain_->usable = false;
  const auto store = open_token_store(kSeed, keychain_);
  EXPECT_EQ(store->backend_name(), "encrypted-file");
  // Saving through the returned store shows where the fallback really writes, beyond the name it
  // reports.
  store->save(sample_tokens());
  EXPECT_TRUE(fs::exists(product_dir() / "tokens.enc"));
  EXPECT_TRUE(keychain_->entries.empty());
  EXPECT_EQ(events(),
            (std::vector<std::vector<std::string>>{
                {"WARN",
                 "OS keychain unavailable — falling back to encrypted file (~/.zembric/tokens.enc)",
                 "encrypted-file"}}));
}

TEST_F(OpenTokenStoreTest, NoSessionBusMeansTheFileBackend) {
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  // No keychain is passed here, so the default one is used. With the session bus variable unset it
  // counts as unusable.
  EXPECT_EQ(open_token_store(kSeed)->backend_name(), "encrypted-file");
}

// ---- the keychain backend ----

class KeyringTokenStoreTest : public ::testing::Test {
 protected:
  // operator[] creates an empty entry when there is none. That makes this usable for seeding, but
  // a check through it cannot tell a missing entry from an empty one.
  std::string& entry(std::string_view account) {
    return keychain_->entries[{"zembric.example", std::string(account)}];
  }

  std::shared_ptr<test::FakeKeychain> keychain_ = std::make_shared<test::FakeKeychain>();
  // Built from keychain_, so it has to stay declared after it.
  KeyringTokenStore store_{keychain_};
};

TEST_F(KeyringTokenStoreTest, SavesThreeEntriesInOrderAndLoadsThemBack) {
  // Without an access token entry the result is "nothing stored", not an error.
  EXPECT_EQ(store_.load(), std::nullopt);
  store_.save(sample_tokens());
  // The expiry is written last. Load needs all three entries, so the order decides what an
  // interrupted save leaves behind.
  EXPECT_EQ(keychain_->log, (std::vector<std::string>{"write access_token", "write refresh_token",
                                                      "write access_expires_at"}));
  EXPECT_EQ(entry("access_token"), "access-token-value");
  EXPECT_EQ(entry("refresh_token"), "refresh-token-value");
  // The half second is written with three digits and the offset as +00:00.
  EXPECT_EQ(entry("access_expires_at"), "2025-06-01T12:00:00.500+00:00");
  EXPECT_EQ(store_.load(), sample_tokens());

  store_.clear();
  EXPECT_TRUE(keychain_->entries.empty());
  EXPECT_EQ(store_.load(), std::nullopt);
  store_.clear();  // nothing left to delete is no error
}

TEST_F(KeyringTokenStoreTest, ExpiriesAreReadInAnyOffsetAndToTheNanosecond) {
  entry("access_token") = "a";
  entry("refresh_token") = "r";
  // 14:00 at +02:00 is 12:00 UTC, and all nine fraction digits must survive.
  entry("access_expires_at") = "2025-06-01T14:00:00.123456789+02:00";
  EXPECT_EQ(store_.load()->access_expires_at,
            util::parse_rfc3339("2025-06-01T12:00:00.123456789Z"));
}

struct KeyringLoadCase {
  std::string name;
  // Breaks one thing in an otherwise complete set of entries.
  std::function<void(test::FakeKeychain&)> arrange;
  std::vector<std::string> chain;
};

class KeyringLoadFailures : public KeyringTokenStoreTest,
                            public ::testing::WithParamInterface<KeyringLoadCase> {
 protected:
  // The complete set has to be written before arrange runs, or an entry that a case erases would
  // be put back.
  void SetUp() override {
    entry("access_token") = "a";
    entry("refresh_token") = "r";
    entry("access_expires_at") = "2025-06-01T12:00:00+00:00";
    GetParam().arrange(*keychain_);
  }
};

TEST_P(KeyringLoadFailures, NameTheEntryAndTheStoresError) {
  EXPECT_EQ(test::failure_chain([&] { store_.load(); }), GetParam().chain);
}

using Keys = test::FakeKeychain::Key;

// Once the access token is there, a missing refresh token or expiry is an error and not "nothing
// stored". Read failures are joined into one message, whereas an entry that cannot be opened, or
// an expiry that cannot be parsed, keeps its cause as a second layer.
INSTANTIATE_TEST_SUITE_P(
    Table, KeyringLoadFailures,
    ::testing::Values(
        KeyringLoadCase{"AccessUnreadable",
                        [](auto& k) { k.read_failures["access_token"] = "locked"; },
                        {"Keyring access read: locked"}},
        KeyringLoadCase{"RefreshMissing",
                        [](auto& k) {
                          k.entries.erase(Keys{"zembric.example", "refresh_token"});
                        },
                        {"Keyring refresh read: No matching entry found in secure storage"}},
        KeyringLoadCase{"RefreshUnreadable",
                        [](auto& k) { k.read_failures["refresh_token"] = "timed out"; },
                        {"Keyring refresh read: timed out"}},
        KeyringLoadCase{"ExpiryMissing",
                        [](auto& k) {
                          k.entries.erase(Keys{"zembric.example", "access_expires_at"});
                        },
                        {"Keyring expiry read: No matching entry found in secure storage"}},
        KeyringLoadCase{
            "ExpiryWithoutOffset",
            [](auto& k) {
              k.entries[Keys{"zembric.example", "access_expires_at"}] = "2025-06-01T12:00:00";
            },
            {"Stored expiry is not a valid RFC 3339 timestamp",
             "invalid RFC 3339 timestamp `2025-06-01T12:00:00`: missing UTC offset"}},
        KeyringLoadCase{"EntryCannotBeOpened",
                        [](auto& k) { k.open_failures["refresh_token"] = "bad name"; },
                        {"Failed to open keyring entry", "bad name"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(KeyringTokenStoreTest, AFailedWriteStopsTheSaveAndKeepsEarlierEntries) {
  keychain_->write_failures["refresh_token"] = "too long";
  EXPECT_EQ(test::failure_chain([&] { store_.save(sample_tokens()); }),
            std::vector<std::string>{"Keyring refresh write: too long"});
  // The first write succeeded and is not undone, and the expiry was never tried.
  EXPECT_EQ(keychain_->log, std::vector<std::string>{"write access_token"});

  // Assigning a new map also removes the earlier refresh failure, so the save gets as far as the
  // expiry.
  keychain_->write_failures = {{"access_expires_at", "refused"}};
  EXPECT_EQ(first_error([&] { store_.save(sample_tokens()); }), "Keyring expiry write: refused");
  keychain_->write_failures = {{"access_token", "refused"}};
  EXPECT_EQ(first_error([&] { store_.save(sample_tokens()); }), "Keyring access write: refused");
}

TEST_F(KeyringTokenStoreTest, AFailedDeleteStopsTheClearAndLeavesTheRest) {
  store_.save(sample_tokens());
  // Forgets the three writes, leaving just the operations of the clear in the log.
  keychain_->log.clear();
  keychain_->remove_failures["refresh_token"] = "denied";
  EXPECT_EQ(test::failure_chain([&] { store_.clear(); }),
            std::vector<std::string>{"Keyring delete refresh_token: denied"});
  EXPECT_EQ(keychain_->log, std::vector<std::string>{"remove access_token"});
  // Deletion goes access, refresh, expiry. It stopped at the second, so the third is untouched.
  EXPECT_EQ(entry("access_expires_at"), "2025-06-01T12:00:00.500+00:00");
}

// ---- the file backend ----

class TokenFileTest : public test::TempHomeTest {
 protected:
  // The folder must exist beforehand because several tests write the file directly, without a
  // store.
  void SetUp() override { fs::create_directories(product_dir()); }
  fs::path path() const { return product_dir() / "tokens.enc"; }
  // Each call makes a new store on the same path, so a load after a save has to come from the file
  // and not from memory.
  EncryptedFileTokenStore store(const util::Bytes& seed = kSeed) const {
    return EncryptedFileTokenStore(path(), seed);
  }
  // Writes a file as a save would, around any plaintext.
  void write_sealed(std::string_view plaintext) const {
    // Path, seed and label match those of store(), so the file authenticates and load goes on to
    // judge the plaintext.
    SealedFile(path(), kSeed, kTokenFileInfoLabel, {"r", "t", "d", "w", "m", "x"})
        .save(util::bytes_of(plaintext));
  }
};

TEST_F(TokenFileTest, SaveAndLoadRoundTripThroughAPrivateFile) {
  auto tokens = store();
  EXPECT_EQ(tokens.load(), std::nullopt);
  tokens.clear();  // no file is no error

  const TokenSet saved("a", "r", util::parse_rfc3339("2030-01-02T03:04:05.123456789Z"));
  tokens.save(saved);
  EXPECT_EQ(tokens.load(), saved);
  struct stat info {};
  ASSERT_EQ(::stat(path().c_str(), &info), 0);
  // The mask takes in the setuid, setgid and sticky bits, so the mode must be exactly 0600.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The JSON text plus nonce and tag; no temporary file left behind.
  const std::string json =
      R"({"access_token":"a","refresh_token":"r","access_expires_at":"2030-01-02T03:04:05.123456789Z"})";
  // 93 bytes of JSON plus 28 give a file of 121 bytes.
  EXPECT_EQ(static_cast<std::size_t>(info.st_size), json.size() + 28);
  // The one entry is the token file itself, so a direct save adds no lock file to the folder
  // either.
  EXPECT_EQ(std::distance(fs::directory_iterator(product_dir()), fs::directory_iterator()), 1);

  tokens.clear();
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_EQ(tokens.load(), std::nullopt);
}

TEST_F(TokenFileTest, TheFileIsBoundToTheKeyMaterialAndToEveryByte) {
  store().save(sample_tokens());
  const std::string decrypt_failed =
      "Token store decrypt failed — corrupt file or wrong device key";
  // A seed that differs by one bit in each byte must not open the file.
  EXPECT_EQ(test::failure_chain([&] { store(util::Bytes(32, 0x5f)).load(); }),
            std::vector<std::string>{decrypt_failed});

  const std::string content = test::read_file(path());
  for (std::size_t i = 0; i < content.size(); ++i) {
    // Starts again from the intact content, so each round tests exactly one changed byte. The loop
    // begins at byte 0, so the nonce is covered too.
    std::string changed = content;
    changed[i] ^= 0x01;
    test::write_file(path(), changed);
    EXPECT_EQ(first_error([&] { store().load(); }), decrypt_failed) << i;
  }
  // A file that does not open is left in place for a later save or clear.
  EXPECT_TRUE(fs::exists(path()));
}

TEST_F(TokenFileTest, ShortFilesAreTruncatedOrFailAuthentication) {
  // 28 bytes is the smallest possible file. One byte less is reported as truncated, while 28
  // arbitrary bytes pass the length check and fail authentication.
  test::write_file(path(), std::string(27, 'x'));
  EXPECT_EQ(test::failure_chain([&] { store().load(); }),
            std::vector<std::string>{"Token store file truncated"});
  test::write_file(path(), std::string(28, 'x'));
  EXPECT_EQ(first_error([&] { store().load(); }),
            "Token store decrypt failed — corrupt file or wrong device key");
  // A genuine encryption of nothing authenticates and then is not JSON.
  write_sealed("");
  EXPECT_EQ(first_error([&] { store().load(); }), "Token store plaintext is not valid JSON");
}

struct PlaintextCase {
  std::string name;
  std::string plaintext;
  std::vector<std::string> chain;  // empty: loads as the sample set
};

class TokenFilePlaintext : public TokenFileTest,
                           public ::testing::WithParamInterface<PlaintextCase> {};

// Valid encryption around varying plaintext, so any failure comes from reading the record.
TEST_P(TokenFilePlaintext, IsReadByTheRecordRules) {
  write_sealed(GetParam().plaintext);
  if (GetParam().chain.empty()) {
    EXPECT_EQ(store().load(), sample_tokens());
  } else {
    EXPECT_EQ(test::failure_chain([&] { store().load(); }), GetParam().chain);
  }
}

// An array is accepted in the order access, refresh, expiry, and unknown keys are ignored. Column
// 63 is the closing brace, where the missing field is noticed; column 34 is the closing quote of
// the repeated key, so a duplicate is refused at once and the last value does not win.
INSTANTIATE_TEST_SUITE_P(
    Table, TokenFilePlaintext,
    ::testing::Values(
        PlaintextCase{
            "Positional",
            R"(["access-token-value","refresh-token-value","2025-06-01T14:00:00.5+02:00"])",
            {}},
        PlaintextCase{"ExtraKeys",
                      R"({"x":1,"access_token":"access-token-value","refresh_token":)"
                      R"("refresh-token-value","access_expires_at":"2025-06-01T12:00:00.500Z"})",
                      {}},
        PlaintextCase{"MissingRefresh",
                      R"({"access_token":"a","access_expires_at":"2025-06-01T12:00:00Z"})",
                      {"Token store plaintext is not valid JSON",
                       "missing field `refresh_token` at line 1 column 63"}},
        PlaintextCase{"Duplicate",
                      R"({"access_token":"a","access_token":"b"})",
                      {"Token store plaintext is not valid JSON",
                       "duplicate field `access_token` at line 1 column 34"}},
        PlaintextCase{
            "ExpiryWithoutOffset",
            R"({"access_token":"a","refresh_token":"r","access_expires_at":"2025-06-01T12:00:00"})",
            {"Token store plaintext is not valid JSON",
             "invalid RFC 3339 timestamp `2025-06-01T12:00:00`: missing UTC offset"}}),
    [](const auto& info) { return info.param.name; });

TEST_F(TokenFileTest, FailuresOfTheFileItselfNameTheStepAndLeaveNoTemporaryFile) {
  // Renaming a file over a folder fails with error 21, after the temporary file has been written.
  // The same obstacle then makes load and clear fail at their own steps.
  fs::create_directory(path());  // a folder in the way of the rename
  EXPECT_EQ(test::failure_chain([&] { store().save(TokenSet("b", "c", kExpiry)); }),
            (std::vector<std::string>{"Renaming token store into place",
                                      "Is a directory (os error 21)"}));
  EXPECT_EQ(test::failure_chain([&] { store().load(); }),
            (std::vector<std::string>{"Reading token store file", "Is a directory (os error 21)"}));
  EXPECT_EQ(
      test::failure_chain([&] { store().clear(); }),
      (std::vector<std::string>{"Removing token store file", "Is a directory (os error 21)"}));
  // The one entry is the blocking folder; the temporary file of the failed save is gone.
  EXPECT_EQ(std::distance(fs::directory_iterator(product_dir()), fs::directory_iterator()), 1);
}

// Twenty processes saving at once: every save is whole, and the file that
// remains is one of them.
TEST_F(TokenFileTest, ConcurrentSavesFromTwentyProcessesLeaveAReadableFile) {
  constexpr int kProcesses = 20;
  // A starting gate: nothing is ever written to it. Children block in read until every write end
  // is closed, and the parent closes its own after the last fork. Each child must close its copy
  // first, or the gate would never open.
  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      char byte;
      (void)::read(start[0], &byte, 1);
      // The child reports through its exit status and leaves by _exit, so it does not run the test
      // runner's cleanup or remove the temporary home that the others are using.
      int status = 0;
      // An exception must not leave this block, or the child would carry on as a second copy of
      // the test runner.
      try {
        for (int round = 0; round < 5; ++round) {
          store().save(
              TokenSet("access-" + std::to_string(i), "refresh-" + std::to_string(i), kExpiry));
        }
      } catch (...) {
        status = 1;
      }
      ::_exit(status);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);
  for (const pid_t pid : children) {
    int status = 0;
    // Waits for each child, so no save is still running when the file is read below.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto loaded = store().load();
  ASSERT_TRUE(loaded);
  // "access-" has seven characters, so "access-13" gives "13". The refresh token must carry the
  // same number, which a mixture of two saves would not.
  const std::string id = loaded->access_token.substr(7);
  EXPECT_EQ(loaded->refresh_token, "refresh-" + id);
  EXPECT_EQ(std::distance(fs::directory_iterator(product_dir()), fs::directory_iterator()), 1);
}

TEST_F(TokenFileTest, TheLockIsAnExclusiveLockOnAPrivateLockFile) {
  // Held in an optional so that the lock can be released in the middle of the test.
  std::optional<FileLock> held(lock_token_store());
  const fs::path lock_path = product_dir() / "tokens.lock";
  struct stat info {};
  ASSERT_EQ(::stat(lock_path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Another open file description, as another process would have.
  const int other = ::open(lock_path.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(other, 0);
  // flock locks belong to the open file description, so a second open conflicts even within one
  // process. LOCK_NB makes it fail with EWOULDBLOCK; without it the test would wait for itself
  // forever.
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  // Destroying the FileLock releases the lock, so the same request now succeeds.
  held.reset();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

}  // namespace
}  // namespace zembric::core
