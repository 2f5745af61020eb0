#pragma once
// The parsed form every record is read from. JSON text is parsed into a Node
// tree that keeps object members in document order, repeated keys included,
// and the byte offset where each value ends, so record reading can refuse
// repeated members and report positions. A free nlohmann::json value converts
// into the same tree (sorted keys, no positions), so one reader serves both.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zembric::json {

// Arrays and objects may nest this deep; opening one more level fails.
inline constexpr std::size_t kMaxTextDepth = 127;

inline constexpr std::size_t kNoOffset = static_cast<std::size_t>(-1);

struct Node {
  enum class Kind : std::uint8_t {
    null,
    boolean,
    integer,
    unsigned_integer,
    floating,
    string,
    array,
    object
  };

  struct Member;

  Kind kind = Kind::null;
  bool boolean = false;
  std::int64_t integer = 0;  // kind integer: always negative (non-negative integers are unsigned)
  std::uint64_t unsigned_integer = 0;
  double floating = 0;
  std::string string;
  std::vector<Node> elements;   // kind array
  std::vector<Member> members;  // kind object, in document order
  // Offset just past the value in the source text, kNoOffset for a value.
  std::size_t end = kNoOffset;

  bool is_null() const { return kind == Kind::null; }
};

struct Node::Member {
  std::string key;
  std::size_t key_end = kNoOffset;
  Node value;
};

// Parses one JSON document: a single value, optionally surrounded by white
// space. Throws ReadError with the position on malformed text, nesting deeper
// than kMaxTextDepth, or trailing characters.
Node parse_text(std::string_view text);

Node node_from_value(const nlohmann::json& value);

// The free value of a node; a repeated key keeps its last value.
nlohmann::json node_to_value(const Node& node);

// How a value is named in "invalid type" messages: string "x", integer `5`,
// floating point `1.5`, boolean `true`, null, map, sequence.
std::string describe_found(const Node& node);

}  // namespace zembric::json
