#pragma once
// Table helpers for record tests: a case names the record type through a
// function that reads the input as that type and writes it again, or returns
// the reader's message when the read fails (without the position suffix).

#include <regex>
#include <string>
#include <string_view>

#include "json/io.hpp"

namespace zembric::protocol::test {

using Rewrite = std::string (*)(std::string_view);

template <class T>
std::string rewrite(std::string_view text) {
  try {
    return json::write_text(json::read_text<T>(text));
  } catch (const json::ReadError& e) {
    return std::regex_replace(e.what(), std::regex(" at line \\d+ column \\d+$"), "");
  }
}

struct RewriteCase {
  const char* name;
  Rewrite rewrite;
  std::string input;
  // The written record, or the reader's message.
  std::string expected;
};

}  // namespace zembric::protocol::test
