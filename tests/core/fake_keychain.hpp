#pragma once
// An in-memory keychain whose entries and failures a test sets up, for the
// error paths that a real keychain will not produce on demand.

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/keychain.hpp"

namespace zembric::test {

class FakeKeychain final : public platform::Keychain {
 public:
  using Key = std::pair<std::string, std::string>;  // service, account

  // Stored secrets.
  std::map<Key, std::string> entries;
  // What probe() answers, and how often it was asked.
  bool usable = true;
  int probes = 0;
  // Accounts whose open, read, write or remove fails with the given text.
  std::map<std::string, std::string> open_failures;
  std::map<std::string, std::string> read_failures;
  std::map<std::string, std::string> write_failures;
  std::map<std::string, std::string> remove_failures;
  // Every successful write and remove, in order: "write <account>", "remove <account>".
  std::vector<std::string> log;

  std::unique_ptr<platform::KeychainEntry> open(std::string_view service,
                                                std::string_view account) override {
    const std::string name(account);
    if (auto failure = open_failures.find(name); failure != open_failures.end()) {
      throw platform::KeychainError(failure->second);
    }
    return std::make_unique<Entry>(*this, Key{std::string(service), name});
  }

  bool probe(std::string_view, std::string_view) override {
    ++probes;
    return usable;
  }

 private:
  class Entry final : public platform::KeychainEntry {
   public:
    Entry(FakeKeychain& owner, Key key) : owner_(owner), key_(std::move(key)) {}

    std::optional<std::string> read() override {
      fail_if_listed(owner_.read_failures);
      auto found = owner_.entries.find(key_);
      if (found == owner_.entries.end()) return std::nullopt;
      return found->second;
    }
    void write(std::string_view secret) override {
      fail_if_listed(owner_.write_failures);
      owner_.entries[key_] = std::string(secret);
      owner_.log.push_back("write " + key_.second);
    }
    void remove() override {
      fail_if_listed(owner_.remove_failures);
      owner_.entries.erase(key_);
      owner_.log.push_back("remove " + key_.second);
    }

   private:
    void fail_if_listed(const std::map<std::string, std::string>& failures) const {
      if (auto failure = failures.find(key_.second); failure != failures.end()) {
        throw platform::KeychainError(failure->second);
      }
    }

    FakeKeychain& owner_;
    Key key_;
  };
};

}  // namespace zembric::test
