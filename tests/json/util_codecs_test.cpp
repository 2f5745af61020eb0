/*
 * Checks how UUIDs and timestamps travel through the JSON reader and writer as members of a
 * record. Several accepted spellings are read and must come out in one canonical form, and refused
 * texts must give an exact message with its position.
 */
#include "json/util_codecs.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "json/io.hpp"

namespace zembric::json {
namespace {

struct Stamp {
  util::Uuid id;
  util::Timestamp at;
  std::optional<util::Uuid> other;

  friend bool operator==(const Stamp&, const Stamp&) = default;
};

constexpr auto describe_record(std::type_identity<Stamp>) {
  return record<Stamp>("Stamp", field("id", &Stamp::id), field("at", &Stamp::at),
                       field("other", &Stamp::other).skip_if_none());
}

// Returns the message of a failed read. A read that succeeds gives a text that matches no expected
// message, so the comparison in the caller fails and shows what happened.
std::string failure(const std::string& text) {
  try {
    read_text<Stamp>(text);
  } catch (const ReadError& e) {
    return e.what();
  }
  return "read succeeded";
}

TEST(UtilCodecsTest, StandardFormsReadAndCanonicalFormsAreWritten) {
  // The inputs are a braced upper-case UUID and one with an upper-case URN prefix. The offset
  // -01:30 means local time is behind UTC, so 03:04:05.25 becomes 04:34:05.250Z, with the fraction
  // padded to three digits.
  const auto stamp = read_text<Stamp>(
      R"({"id":"{6F1C2B9E-3D4A-4E8F-9A0B-1C2D3E4F5A6B}","at":"2025-01-02T03:04:05.25-01:30",)"
      R"("other":"URN:UUID:0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})");
  EXPECT_EQ(write_text(stamp),
            R"({"id":"6f1c2b9e-3d4a-4e8f-9a0b-1c2d3e4f5a6b","at":"2025-01-02T04:34:05.250Z",)"
            R"("other":"0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d"})");
  EXPECT_EQ(read_value<Stamp>(write_value(stamp)), stamp);
}

TEST(UtilCodecsTest, RefusalsCarryTheirPosition) {
  // This UUID is one digit short, and column 39 is its closing quote. The later cases use all 32
  // digits without hyphens, which is accepted, so their errors come from the timestamp.
  EXPECT_EQ(failure(R"({"id":"6f1c2b9e3d4a4e8f9a0b1c2d3e4f5a6","at":"2025-01-02T03:04:05Z"})"),
            "UUID parsing failed: invalid UUID text `6f1c2b9e3d4a4e8f9a0b1c2d3e4f5a6`: invalid "
            "length 31, expected 32 or 36 characters at line 1 column 39");
  EXPECT_EQ(failure(R"({"id":null,"at":"2025-01-02T03:04:05Z"})"),
            "invalid type: null, expected a formatted UUID string at line 1 column 10");
  EXPECT_EQ(failure(R"({"id":"6f1c2b9e3d4a4e8f9a0b1c2d3e4f5a6b","at":"2025-01-02 03:04:05"})"),
            "invalid RFC 3339 timestamp `2025-01-02 03:04:05`: missing UTC offset at line 1 "
            "column 67");
  EXPECT_EQ(failure(R"({"id":"6f1c2b9e3d4a4e8f9a0b1c2d3e4f5a6b","at":1700000000})"),
            "invalid type: integer `1700000000`, expected an RFC 3339 formatted date and time "
            "string at line 1 column 56");
}

}  // namespace
}  // namespace zembric::json
