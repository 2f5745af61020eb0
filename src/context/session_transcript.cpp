#include "context/session_transcript.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "context/bundle_files.hpp"
#include "json/io.hpp"
#include "log/log.hpp"
#include "util/error.hpp"
#include "util/owned_descriptor.hpp"
#include "util/utf8.hpp"

namespace zembric::context {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> content_text(const nlohmann::json& content) {
  if (content.is_string()) return content.get<std::string>();
  if (!content.is_array()) return std::nullopt;
  std::string joined;
  bool first = true;
  for (const auto& part : content) {
    if (!part.is_object()) continue;
    auto text = part.find("text");
    if (text == part.end() || !text->is_string()) continue;
    if (!first) joined += '\n';
    joined += text->get_ref<const std::string&>();
    first = false;
  }
  return joined;
}

// Hands out the lines of a file last first, reading fixed-size blocks
// backwards. A line longer than the cap is reported as such instead of held.
class ReverseLineReader {
 public:
  ReverseLineReader(int fd, off_t size) : fd_(fd), position_(size) {}

  enum class Outcome { line, too_long, end };

  // The next line towards the start of the file, without its "\n".
  Outcome next(std::string& line) {
    std::vector<std::string> parts;  // pieces of the line, last piece first
    std::size_t bytes = 0;
    bool too_long = false;
    while (true) {
      if (cursor_ == 0) {
        if (position_ == 0) {
          if (at_end_) return Outcome::end;
          at_end_ = true;  // the first line has no "\n" before it
          break;
        }
        fill();
      }
      const std::string_view held(block_.data(), cursor_);
      const std::size_t newline = held.rfind('\n');
      const std::size_t start = newline == std::string_view::npos ? 0 : newline + 1;
      const std::string_view piece = held.substr(start);
      bytes += piece.size();
      if (bytes > kMaxTranscriptLineBytes) {
        too_long = true;
        parts.clear();
      } else if (!too_long) {
        parts.emplace_back(piece);
      }
      cursor_ = start;
      if (newline != std::string_view::npos) {
        cursor_ = newline;  // the "\n" itself is dropped
        break;
      }
    }
    if (too_long) return Outcome::too_long;
    line.clear();
    line.reserve(bytes);
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) line += *it;
    return Outcome::line;
  }

 private:
  void fill() {
    const std::size_t want = static_cast<std::size_t>(std::min<off_t>(position_, kBlock));
    const off_t from = position_ - static_cast<off_t>(want);
    std::size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, block_.data() + got, want - got, from + got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) util::throw_os_error();
      if (n == 0) throw util::Error("transcript shrank while it was being read");
      got += static_cast<std::size_t>(n);
    }
    position_ = from;
    cursor_ = want;
  }

  static constexpr off_t kBlock = 64 * 1024;
  int fd_;
  off_t position_;
  std::array<char, kBlock> block_{};
  std::size_t cursor_ = 0;
  bool at_end_ = false;
};

}  // namespace

ClaudeCodeJsonl read_transcript_line(std::string_view line) {
  return json::read_text<ClaudeCodeJsonl>(line);
}

std::optional<protocol::HistoryMessage> history_message_from_line(ClaudeCodeJsonl line) {
  if (line.type != "user" && line.type != "assistant") return std::nullopt;
  if (!line.message || !line.message->is_object()) return std::nullopt;
  auto content = line.message->find("content");
  if (content == line.message->end()) return std::nullopt;
  std::optional<std::string> text = content_text(*content);
  if (!text || util::is_blank(*text)) return std::nullopt;
  return protocol::HistoryMessage{.role = std::move(line.type),
                                  .content = std::move(*text),
                                  .tool_calls = std::nullopt,
                                  .ts = line.timestamp};
}

std::string encode_project_dir_name(const fs::path& cwd) {
  std::string text = path_text(cwd);
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '/' || c == ':' || c == '\\'; }, '-');
  return text;
}

bool is_plain_session_id(std::string_view session_id) {
  return !session_id.empty() && session_id != "." &&
         session_id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos &&
         session_id.find("..") == std::string_view::npos;
}

fs::path transcript_path(const fs::path& home, const fs::path& cwd, std::string_view session_id) {
  return home / ".claude" / "projects" / encode_project_dir_name(cwd) /
         (std::string(session_id) + ".jsonl");
}

std::vector<protocol::HistoryMessage> read_transcript_tail(const fs::path& file,
                                                           std::uint64_t max_messages) {
  std::vector<protocol::HistoryMessage> newest_first;
  const util::OwnedDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) {
    ZLOG_WARN(kBundleLogTarget, "failed to open session JSONL", {"path", path_text(file)},
              {"error", util::os_error_message(errno)});
    return {};
  }
  ReverseLineReader reader(fd.get(), info.st_size);
  std::string line;
  // Lines are numbered from the end of the file: 0 is the last line.
  for (std::uint64_t line_no = 0; newest_first.size() < max_messages; ++line_no) {
    ReverseLineReader::Outcome outcome;
    try {
      outcome = reader.next(line);
    } catch (...) {
      // A failed read makes no progress: report it once and keep what was read.
      ZLOG_WARN(kBundleLogTarget, "I/O error reading session line", {"line_no", line_no},
                {"error", util::error_chain_text(std::current_exception())});
      break;
    }
    if (outcome == ReverseLineReader::Outcome::end) break;
    if (outcome == ReverseLineReader::Outcome::too_long) {
      ZLOG_WARN(
          kBundleLogTarget, "I/O error reading session line", {"line_no", line_no},
          {"error", "line longer than " + std::to_string(kMaxTranscriptLineBytes) + " bytes"});
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!util::is_valid_utf8(line)) {
      ZLOG_WARN(kBundleLogTarget, "I/O error reading session line", {"line_no", line_no},
                {"error", "stream did not contain valid UTF-8"});
      continue;
    }
    if (util::is_blank(line)) continue;
    ClaudeCodeJsonl parsed;
    try {
      parsed = read_transcript_line(line);
    } catch (...) {
      ZLOG_DEBUG(kBundleLogTarget, "skipping unparseable session line", {"line_no", line_no},
                 {"error", util::error_chain_text(std::current_exception())});
      continue;
    }
    if (auto message = history_message_from_line(std::move(parsed))) {
      newest_first.push_back(std::move(*message));
    }
  }
  std::reverse(newest_first.begin(), newest_first.end());
  return newest_first;
}

std::vector<protocol::HistoryMessage> read_session_history(const fs::path& home,
                                                           const fs::path& cwd,
                                                           std::string_view session_id,
                                                           std::uint64_t max_messages) {
  if (!is_plain_session_id(session_id)) {
    ZLOG_WARN(kBundleLogTarget, "session id is not a plain name — leaving history empty",
              {"session_id", util::decode_utf8_lossy(session_id)});
    return {};
  }
  const fs::path file = transcript_path(home, cwd, session_id);
  if (!is_regular_file_at(file)) {
    ZLOG_DEBUG(kBundleLogTarget, "Claude Code session JSONL not found — leaving history empty",
               {"path", path_text(file)});
    return {};
  }
  return read_transcript_tail(file, max_messages);
}

}  // namespace zembric::context
