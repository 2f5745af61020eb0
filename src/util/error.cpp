/*
 * Walks nested exceptions and turns them into text. Both error_chain overloads flatten an
 * exception and its causes into messages, outermost first, and the one-line text and the exit
 * report are built from that list. Causes are followed only through Error, so an exception of
 * another type ends the chain with its own message.
 */
#include "util/error.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

namespace zembric::util {

std::string os_error_message(int errnum) {
  char buffer[256];
  // GNU strerror_r may return a static string instead of filling the buffer.
  const char* text = strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, errnum);
}

void throw_os_error() {
  // errno is read here, before the message is built, because formatting may allocate and change
  // it.
  throw OsError(errno);
}

void rethrow_with_context(std::string context) {
  throw Error(std::move(context), std::current_exception());
}

std::vector<std::string> error_chain(const std::exception_ptr& error) {
  std::vector<std::string> chain;
  std::exception_ptr current = error;
  while (current) {
    try {
      std::rethrow_exception(current);
    } catch (const Error& e) {
      chain.emplace_back(e.what());
      // The handler keeps the exception alive until it ends, so `e` stays valid even if `current`
      // was its last other owner.
      current = e.cause();
    } catch (const std::exception& e) {
      chain.emplace_back(e.what());
      current = nullptr;
    } catch (...) {
      chain.emplace_back("unknown error");
      current = nullptr;
    }
  }
  return chain;
}

std::vector<std::string> error_chain(const std::exception& error) {
  std::vector<std::string> chain{error.what()};
  if (const auto* e = dynamic_cast<const Error*>(&error)) {
    // A null cause gives an empty list, so an Error without one yields just its own message.
    auto rest = error_chain(e->cause());
    chain.insert(chain.end(), rest.begin(), rest.end());
  }
  return chain;
}

std::string outermost_message(const std::exception_ptr& error) {
  if (!error) return "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

std::string error_chain_text(const std::exception_ptr& error) {
  std::string text;
  for (const auto& message : error_chain(error)) {
    if (!text.empty()) text += ": ";
    text += message;
  }
  return text;
}

namespace {

// Writes one cause; lines after the first are indented to line up under it.
void append_cause(std::string& out, std::string_view first_prefix, std::string_view indent,
                  std::string_view message) {
  out += first_prefix;
  std::size_t start = 0;
  while (true) {
    const auto end = message.find('\n', start);
    // substr takes a length, not an end position; npos passes through and means the rest of the
    // message.
    out += message.substr(start, end == std::string_view::npos ? end : end - start);
    out += '\n';
    if (end == std::string_view::npos) break;
    start = end + 1;
    out += indent;
  }
}

}  // namespace

std::string format_error_report(const std::exception_ptr& error) {
  const auto chain = error_chain(error);
  if (chain.empty()) return "Error: unknown error\n";
  std::string out = "Error: " + chain.front() + "\n";
  if (chain.size() == 1) return out;
  out += "\nCaused by:\n";
  if (chain.size() == 2) {
    append_cause(out, "    ", "    ", chain[1]);
    return out;
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    // The number is padded to five columns and ": " adds two, matching the seven blanks of the
    // indent. Numbering starts at 0 for chain[1], the first cause.
    append_cause(out, fmt::format("{:>5}: ", i - 1), "       ", chain[i]);
  }
  return out;
}

}  // namespace zembric::util
