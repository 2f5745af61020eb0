#include "json/node.hpp"

#include <fmt/format.h>

#include <iterator>
#include <nlohmann/json.hpp>

#include "json/read_error.hpp"
#include "json/writer.hpp"
#include "util/debug_quote.hpp"

namespace zembric::json {
namespace {

// A character iterator that publishes how far the JSON lexer has read, so the
// builder knows where each value ends.
class TrackingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  TrackingIterator(const char* at, const char** consumed) : at_(at), consumed_(consumed) {}
  reference operator*() const { return *at_; }
  TrackingIterator& operator++() {
    *consumed_ = ++at_;
    return *this;
  }
  TrackingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const TrackingIterator& other) const { return at_ == other.at_; }

 private:
  const char* at_;
  const char** consumed_;
};

bool is_number_char(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

class TreeBuilder {
 public:
  using Json = nlohmann::json;

  explicit TreeBuilder(std::string_view text) : text_(text), consumed_(text.data()) {}

  const char** consumed() { return &consumed_; }
  Node& root() { return root_; }
  std::size_t error_offset() const { return error_offset_; }
  const std::string& error() const { return error_; }

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node node;
    node.kind = Node::Kind::boolean;
    node.boolean = value;
    return add(std::move(node));
  }
  bool number_integer(Json::number_integer_t value) {
    if (value >= 0) return number_unsigned(static_cast<std::uint64_t>(value));
    Node node;
    node.kind = Node::Kind::integer;
    node.integer = value;
    return add(std::move(node), number_end());
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    Node node;
    node.kind = Node::Kind::unsigned_integer;
    node.unsigned_integer = value;
    return add(std::move(node), number_end());
  }
  bool number_float(Json::number_float_t value, const std::string&) {
    Node node;
    node.kind = Node::Kind::floating;
    node.floating = value;
    return add(std::move(node), number_end());
  }
  bool string(std::string& value) {
    Node node;
    node.kind = Node::Kind::string;
    node.string = std::move(value);
    return add(std::move(node));
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    auto& members = open_.back()->members;
    members.push_back(Node::Member{std::move(name), offset(), Node{}});
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) {
    // Keep the lexer's description, drop its own prefix and position.
    std::string_view what = e.what();
    if (const auto at = what.find(": "); at != std::string_view::npos) what.remove_prefix(at + 2);
    error_ = std::string(what);
    error_offset_ = position;
    return false;
  }

 private:
  std::size_t offset() const { return static_cast<std::size_t>(consumed_ - text_.data()); }

  // The lexer reads one character past a number before it knows the number
  // has ended; that character is not part of the value.
  std::size_t number_end() const {
    const auto end = offset();
    if (end > 0 && !is_number_char(text_[end - 1])) return end - 1;
    return end;
  }

  Node* place(Node&& node) {
    if (open_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node& parent = *open_.back();
    if (parent.kind == Node::Kind::array) {
      parent.elements.push_back(std::move(node));
      return &parent.elements.back();
    }
    parent.members.back().value = std::move(node);
    return &parent.members.back().value;
  }

  bool add(Node&& node, std::size_t end = kNoOffset) {
    node.end = end == kNoOffset ? offset() : end;
    place(std::move(node));
    return true;
  }

  bool open(Node::Kind kind) {
    if (open_.size() >= kMaxTextDepth) {
      error_ = "recursion limit exceeded";
      error_offset_ = offset();
      return false;
    }
    Node node;
    node.kind = kind;
    // A parent's element list only grows after this child closes, so the
    // pointer stays valid while the child is open.
    open_.push_back(place(std::move(node)));
    return true;
  }

  bool close() {
    open_.back()->end = offset();
    open_.pop_back();
    return true;
  }

  std::string_view text_;
  const char* consumed_;
  Node root_;
  std::vector<Node*> open_;
  std::string error_;
  std::size_t error_offset_ = 0;
};

bool is_json_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

}  // namespace

Node parse_text(std::string_view text) {
  TreeBuilder builder(text);
  const TrackingIterator first(text.data(), builder.consumed());
  const TrackingIterator last(text.data() + text.size(), builder.consumed());
  const ReadContext context{text, true};
  if (!nlohmann::json::sax_parse(first, last, &builder, nlohmann::json::input_format_t::json,
                                 /*strict=*/false)) {
    context.fail(builder.error(), builder.error_offset());
  }
  auto end = builder.root().end;
  while (end < text.size() && is_json_space(text[end])) ++end;
  if (end < text.size()) context.fail("trailing characters", end + 1);
  return std::move(builder.root());
}

Node node_from_value(const nlohmann::json& value) {
  using Type = nlohmann::json::value_t;
  Node node;
  switch (value.type()) {
    case Type::null:
    case Type::discarded:
    case Type::binary:
      break;
    case Type::boolean:
      node.kind = Node::Kind::boolean;
      node.boolean = value.get<bool>();
      break;
    case Type::number_integer: {
      const auto v = value.get<std::int64_t>();
      if (v < 0) {
        node.kind = Node::Kind::integer;
        node.integer = v;
      } else {
        node.kind = Node::Kind::unsigned_integer;
        node.unsigned_integer = static_cast<std::uint64_t>(v);
      }
      break;
    }
    case Type::number_unsigned:
      node.kind = Node::Kind::unsigned_integer;
      node.unsigned_integer = value.get<std::uint64_t>();
      break;
    case Type::number_float:
      node.kind = Node::Kind::floating;
      node.floating = value.get<double>();
      break;
    case Type::string:
      node.kind = Node::Kind::string;
      node.string = value.get<std::string>();
      break;
    case Type::array:
      node.kind = Node::Kind::array;
      node.elements.reserve(value.size());
      for (const auto& element : value) node.elements.push_back(node_from_value(element));
      break;
    case Type::object:
      node.kind = Node::Kind::object;
      node.members.reserve(value.size());
      for (const auto& [key, member] : value.items()) {
        node.members.push_back(Node::Member{key, kNoOffset, node_from_value(member)});
      }
      break;
  }
  return node;
}

nlohmann::json node_to_value(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return nullptr;
    case Node::Kind::boolean:
      return node.boolean;
    case Node::Kind::integer:
      return node.integer;
    case Node::Kind::unsigned_integer:
      return node.unsigned_integer;
    case Node::Kind::floating:
      return node.floating;
    case Node::Kind::string:
      return node.string;
    case Node::Kind::array: {
      auto array = nlohmann::json::array();
      for (const auto& element : node.elements) array.push_back(node_to_value(element));
      return array;
    }
    case Node::Kind::object: {
      auto object = nlohmann::json::object();
      for (const auto& member : node.members) object[member.key] = node_to_value(member.value);
      return object;
    }
  }
  return nullptr;
}

std::string describe_found(const Node& node) {
  switch (node.kind) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::integer:
      return fmt::format("integer `{}`", node.integer);
    case Node::Kind::unsigned_integer:
      return fmt::format("integer `{}`", node.unsigned_integer);
    case Node::Kind::floating: {
      std::string text = "floating point `";
      append_double(text, node.floating);
      return text + "`";
    }
    case Node::Kind::string: {
      std::string text = "string ";
      util::append_debug_quoted(text, node.string);
      return text;
    }
    case Node::Kind::array:
      return "sequence";
    case Node::Kind::object:
      return "map";
  }
  return "value";
}

}  // namespace zembric::json
