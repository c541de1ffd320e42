#pragma once

// Strict JSON reading and the writers used across the agent. Every decoder of records that come
// from outside (the config file, response bodies, WebSocket messages) goes through ObjectReader,
// so the rules are the same everywhere: a member given twice is an error, integers are range
// checked, a fraction is not an integer, null only stands for an absent optional member, and
// unknown members are ignored. Error texts name the member and the problem.

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/result.h"

namespace zv {

using json = nlohmann::json;                  // objects keep members sorted by name
using ordered_json = nlohmann::ordered_json;  // objects keep members in insertion order

// Where a parsed document had a member given twice: for each object that has one, its JSON
// pointer and the first member name given twice. Usually empty; parsing does not fail on
// duplicates so that a reader of one record can refuse them while the rest of the document
// stays usable.
class DuplicateSet {
 public:
  // Notes the first duplicate of the object at `object_path`; later ones change nothing.
  void add(std::string object_path, std::string key) {
    bytes_ += object_path.size() + key.size();
    first_.try_emplace(std::move(object_path), std::move(key));
  }
  [[nodiscard]] bool empty() const { return first_.empty(); }
  // The first member given twice in the object at `object_path`, if any.
  [[nodiscard]] const std::string* find(std::string_view object_path) const;
  // The text held for the notes, which a parse keeps within a budget.
  [[nodiscard]] std::size_t bytes() const { return bytes_; }

 private:
  std::unordered_map<std::string, std::string> first_;
  std::size_t bytes_ = 0;
};

struct ParsedJson {
  json value;
  DuplicateSet duplicates;
};

// The deepest nesting of arrays and objects a document may have. Every message we read is far
// shallower; a deeper one (50,000 brackets fit in a few hundred KB) would overflow the stack of
// whatever recurses over it later, so it is refused while it is parsed.
inline constexpr std::size_t kMaxJsonDepth = 128;

// Parses one JSON document (UTF-8). The error's message is the parser's description, or
// "nested deeper than 128 levels".
Result<ParsedJson> parse_json(std::string_view text);
// The same, but when the document is an object only the members named in `kept` are built
// (and checked for duplicates): a reader that knows which members it reads does not pay for
// the others. The whole text is still parsed, so invalid JSON anywhere is an error.
Result<ParsedJson> parse_json(std::string_view text, std::span<const std::string_view> kept);

// Appends one reference token to a JSON pointer ("~" and "/" escaped).
std::string json_pointer_append(std::string_view pointer, std::string_view token);

// A strict reader of one JSON object that is (part of) a parsed document.
class ObjectReader {
 public:
  // Fails when `value` is not an object or has a member given twice. `duplicates` and `path`
  // locate the object in its document; without them duplicates cannot be seen.
  static Result<ObjectReader> open(const json& value, const DuplicateSet* duplicates = nullptr,
                                   std::string path = {});

  [[nodiscard]] bool has(std::string_view key) const;
  // The raw member, or nullptr when absent.
  [[nodiscard]] const json* find(std::string_view key) const;

  // Required members: absent or null is an error.
  Result<std::string> string(std::string_view key) const;
  Result<std::uint64_t> uint(std::string_view key,
                             std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
  Result<bool> boolean(std::string_view key) const;

  // Members with a default: absent takes the default, null is an error.
  Result<std::string> string_or(std::string_view key, std::string fallback) const;
  Result<std::uint64_t> uint_or(std::string_view key, std::uint64_t fallback,
                                std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
  Result<bool> boolean_or(std::string_view key, bool fallback) const;
  Result<std::vector<std::string>> string_list_or(std::string_view key,
                                                  std::vector<std::string> fallback) const;

  // Optional members: absent or null gives nullopt.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::optional<std::uint64_t>> optional_uint(
      std::string_view key, std::uint64_t max = std::numeric_limits<std::uint64_t>::max()) const;
  Result<std::optional<float>> optional_f32(std::string_view key) const;

  // A nested object member; absent gives nullopt, null is an error.
  Result<std::optional<ObjectReader>> object_or_absent(std::string_view key) const;

  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] const DuplicateSet* duplicates() const { return duplicates_; }
  [[nodiscard]] std::string child_path(std::string_view key) const {
    return json_pointer_append(path_, key);
  }

 private:
  ObjectReader(const json& value, const DuplicateSet* duplicates, std::string path)
      : value_(&value), duplicates_(duplicates), path_(std::move(path)) {}

  const json* value_;
  const DuplicateSet* duplicates_;
  std::string path_;
};

// Describes a JSON value's type for error texts: "null", "a boolean", "a string \"x\"", ...
std::string describe_json(const json& value);

// Value checks shared by the readers, usable on values that are not object members (array
// elements). `what` names the value in the error text.
Result<std::uint64_t> json_to_uint(const json& value, std::uint64_t max, std::string_view what);
// The same check without an error: the value when it is a whole number from 0 to `max`. A
// reader checks with it first and builds the name for the error text only when it fails.
std::optional<std::uint64_t> json_as_uint(const json& value, std::uint64_t max);
Result<std::string> json_to_string(const json& value, std::string_view what);
Result<float> json_to_f32(const json& value, std::string_view what);

// Compact text: no whitespace, members of every object in ascending name order (the sorted
// `json` type guarantees it). Fails only on text that is not valid UTF-8.
Result<std::string> dump_compact(const json& value);
// The same in the order the members were inserted.
Result<std::string> dump_compact(const ordered_json& value);
// Appends the compact text of `value` to `out`; on failure `out` may hold part of it.
Result<void> append_compact(std::string& out, const json& value);
// One string as a compact JSON string literal, quotes included; the same text as
// dump_compact(json(text)). Fails only on text that is not valid UTF-8.
Result<std::string> dump_string(std::string_view text);
// Appends the same literal to `out`; on failure `out` may hold part of it.
Result<void> append_string(std::string& out, std::string_view text);
// Two-space pretty text in the order the members were inserted, no trailing newline.
Result<std::string> dump_pretty(const ordered_json& value);

// A 32-bit float as a JSON number that writes in the float's shortest decimal form (0.7, never
// 0.699999988).
json json_f32(float value);
// The shortest decimal text that reads back as the same float.
std::string format_f32(float value);

}  // namespace zv
