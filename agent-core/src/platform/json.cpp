#include "platform/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <system_error>

namespace zv {

const std::string* DuplicateSet::find(std::string_view object_path) const {
  if (first_.empty()) return nullptr;
  auto it = first_.find(std::string(object_path));
  return it == first_.end() ? nullptr : &it->second;
}

std::string json_pointer_append(std::string_view pointer, std::string_view token) {
  std::string out(pointer);
  out.reserve(out.size() + token.size() + 1);
  out += '/';
  for (char c : token) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

namespace {

// Builds the document straight from the parser's events (no per-event callback, no discarded
// values) and notes every member given twice with the pointer of the object that holds it. Of a
// repeated member the last value is kept. Pointers are only built when a duplicate shows up.
class DocumentBuilder {
 public:
  // `kept` (when not empty) names the members of a root object that are built; the values of
  // the others are read through (the text must still be valid) and dropped.
  // The notes of duplicates may hold as much text as the document, or 1 MiB when that is more:
  // each note repeats its object's pointer, so a document made of objects with a repeated
  // member under long keys could otherwise make them far larger than itself.
  DocumentBuilder(json& root, DuplicateSet& duplicates, std::span<const std::string_view> kept,
                  std::size_t text_size)
      : root_(root),
        duplicates_(duplicates),
        kept_(kept),
        duplicate_budget_(std::max<std::size_t>(text_size, 1u << 20)) {}

  bool null() { return skipped_scalar() || value(json(nullptr)); }
  bool boolean(bool v) { return skipped_scalar() || value(json(v)); }
  bool number_integer(json::number_integer_t v) { return skipped_scalar() || value(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return skipped_scalar() || value(json(v)); }
  bool number_float(json::number_float_t v, const std::string& /*text*/) {
    return skipped_scalar() || value(json(v));
  }
  bool string(std::string& v) { return skipped_scalar() || value(json(v)); }
  bool binary(json::binary_t& v) { return skipped_scalar() || value(json::binary(std::move(v))); }

  bool start_object(std::size_t /*elements*/) {
    return deeper() && (skipped_open() || open(json::value_t::object));
  }
  bool start_array(std::size_t /*elements*/) {
    return deeper() && (skipped_open() || open(json::value_t::array));
  }
  bool end_object() { return skipped_close() || close(); }
  bool end_array() { return skipped_close() || close(); }

  bool key(std::string& k) {
    if (skip_depth_ > 0) return true;
    if (!kept_.empty() && frames_.size() == 1 &&
        std::find(kept_.begin(), kept_.end(), k) == kept_.end()) {
      skip_next_ = true;
      return true;
    }
    Frame& top = frames_.back();
    auto& members = top.value->get_ref<json::object_t&>();
    // Copied, not moved: the lexer keeps reusing its buffer for the strings that follow.
    auto [it, inserted] = members.try_emplace(k);
    top.member = &*it;
    if (!inserted && !top.duplicate_noted) {
      top.duplicate_noted = true;
      duplicates_.add(pointer_of_top(), k);
      if (duplicates_.bytes() > duplicate_budget_) {
        error_ = "too many members given twice";
        return false;
      }
    }
    return true;
  }

  bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  [[nodiscard]] const std::string& error() const { return error_; }

 private:
  // One more container may open: the parser itself keeps no stack, but copying, writing and
  // comparing a document recurse, so a deeper one is refused before it exists.
  bool deeper() {
    if (frames_.size() + skip_depth_ < kMaxJsonDepth) return true;
    error_ = "nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
    return false;
  }

  // A dropped member's value: a scalar, or the events from its opening to its closing bracket.
  bool skipped_scalar() {
    if (skip_depth_ > 0) return true;
    return std::exchange(skip_next_, false);
  }
  bool skipped_open() {
    if (skip_depth_ > 0 || std::exchange(skip_next_, false)) {
      ++skip_depth_;
      return true;
    }
    return false;
  }
  bool skipped_close() {
    if (skip_depth_ == 0) return false;
    --skip_depth_;
    return true;
  }

  struct Frame {
    json* value = nullptr;
    // Objects: the member whose value comes next. Arrays: unused.
    json::object_t::value_type* member = nullptr;
    bool duplicate_noted = false;        // objects: a duplicate of this object is noted
    std::optional<std::string> pointer;  // built when first needed
  };

  // Places a value where the parser is: the root, the next array element or the value of the
  // member just named.
  json* put(json&& v) {
    if (frames_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& top = frames_.back();
    if (top.value->is_array()) {
      auto& elements = top.value->get_ref<json::array_t&>();
      elements.push_back(std::move(v));
      return &elements.back();
    }
    top.member->second = std::move(v);
    return &top.member->second;
  }

  bool value(json&& v) {
    put(std::move(v));
    return true;
  }

  bool open(json::value_t kind) {
    json* container = put(json(kind));
    frames_.emplace_back().value = container;
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // The pointer of the innermost open container: every frame below it contributes the token
  // under which its child was reached (the member being parsed, or the last array element).
  // Each frame's pointer is built once, from its parent's.
  const std::string& pointer_of_top() { return pointer_of(frames_.size() - 1); }
  const std::string& pointer_of(std::size_t i) {
    Frame& f = frames_[i];
    if (!f.pointer) {
      if (i == 0) {
        f.pointer.emplace();
      } else {
        const Frame& parent = frames_[i - 1];
        const std::string& above = pointer_of(i - 1);
        f.pointer = parent.value->is_object()
                        ? json_pointer_append(above, parent.member->first)
                        : json_pointer_append(above, std::to_string(parent.value->size() - 1));
      }
    }
    return *f.pointer;
  }

  json& root_;
  DuplicateSet& duplicates_;
  std::span<const std::string_view> kept_;
  bool skip_next_ = false;      // the next value belongs to a dropped member
  std::size_t skip_depth_ = 0;  // brackets open inside a dropped member's value
  std::size_t duplicate_budget_;
  std::vector<Frame> frames_;
  std::string error_;
};

std::string quote_key(std::string_view key) { return "`" + std::string(key) + "`"; }

Error member_error(std::string_view key, const std::string& problem) {
  return Error("member " + quote_key(key) + ": " + problem);
}

}  // namespace

Result<ParsedJson> parse_json(std::string_view text) { return parse_json(text, {}); }

Result<ParsedJson> parse_json(std::string_view text, std::span<const std::string_view> kept) {
  ParsedJson out;
  DocumentBuilder builder(out.value, out.duplicates, kept, text.size());
  std::string what;
  try {
    if (!json::sax_parse(text.begin(), text.end(), &builder)) what = builder.error();
    // What was built before a refusal goes with `out`; it is at most the allowed depth.
  } catch (const json::exception& e) {
    what = e.what();
  }
  if (!what.empty()) {
    // nlohmann's texts start with "[json.exception.parse_error.101] "; keep the readable rest.
    if (auto pos = what.find("] "); pos != std::string::npos) what.erase(0, pos + 2);
    // The parser quotes the text it last read; that may be part of a secret (a key in a
    // config file cut short), so the quote is left out of error texts.
    if (auto pos = what.find("; last read:"); pos != std::string::npos) what.erase(pos);
    return Error(std::move(what));
  }
  return out;
}

std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "the boolean true" : "the boolean false";
    case json::value_t::string: {
      std::string s = value.get_ref<const std::string&>();
      if (s.size() > 40) s = s.substr(0, 40) + "...";
      return "a string " + json(s).dump(-1, ' ', false, json::error_handler_t::replace);
    }
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "the integer " + value.dump();
    case json::value_t::number_float:
      return "the number " + value.dump();
    case json::value_t::object:
      return "an object";
    case json::value_t::array:
      return "an array";
    case json::value_t::binary:
    case json::value_t::discarded:
      break;
  }
  return "an unsupported value";
}

std::optional<std::uint64_t> json_as_uint(const json& value, std::uint64_t max) {
  std::optional<std::uint64_t> v;
  if (value.is_number_unsigned()) {
    v = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    // Documents built in code hold small positive numbers as signed integers.
    v = static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (v && *v > max) v.reset();
  return v;
}

namespace {

// The readers below check a member first and name it only in an error: most members are
// fine, and the name costs an allocation.
std::string member_name(std::string_view key) { return "member " + quote_key(key); }

}  // namespace

Result<std::uint64_t> json_to_uint(const json& value, std::uint64_t max, std::string_view what) {
  if (auto v = json_as_uint(value, max)) return *v;
  return Error(std::string(what) + ": expected an integer from 0 to " + std::to_string(max) +
               ", found " + describe_json(value));
}

Result<std::string> json_to_string(const json& value, std::string_view what) {
  if (!value.is_string()) {
    return Error(std::string(what) + ": expected a string, found " + describe_json(value));
  }
  return value.get<std::string>();
}

Result<float> json_to_f32(const json& value, std::string_view what) {
  if (!value.is_number()) {
    return Error(std::string(what) + ": expected a number, found " + describe_json(value));
  }
  // Outside the float's range the conversion is undefined (and would be infinity at best).
  const double d = value.get<double>();
  if (!(std::fabs(d) <= static_cast<double>(std::numeric_limits<float>::max()))) {
    return Error(std::string(what) + ": expected a number within the range of a 32-bit float, " +
                 "found " + describe_json(value));
  }
  return static_cast<float>(d);
}

Result<ObjectReader> ObjectReader::open(const json& value, const DuplicateSet* duplicates,
                                        std::string path) {
  if (!value.is_object()) return Error("expected an object, found " + describe_json(value));
  if (duplicates != nullptr) {
    if (const std::string* key = duplicates->find(path)) {
      return Error("member " + quote_key(*key) + " is given more than once");
    }
  }
  return ObjectReader(value, duplicates, std::move(path));
}

bool ObjectReader::has(std::string_view key) const { return find(key) != nullptr; }

const json* ObjectReader::find(std::string_view key) const {
  auto it = value_->find(key);
  return it == value_->end() ? nullptr : &*it;
}

Result<std::string> ObjectReader::string(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return Error("missing member " + quote_key(key));
  if (v->is_string()) return v->get<std::string>();
  return json_to_string(*v, member_name(key));
}

Result<std::uint64_t> ObjectReader::uint(std::string_view key, std::uint64_t max) const {
  const json* v = find(key);
  if (v == nullptr) return Error("missing member " + quote_key(key));
  if (auto n = json_as_uint(*v, max)) return *n;
  return json_to_uint(*v, max, member_name(key));
}

Result<bool> ObjectReader::boolean(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return Error("missing member " + quote_key(key));
  if (!v->is_boolean()) return member_error(key, "expected a boolean, found " + describe_json(*v));
  return v->get<bool>();
}

Result<std::string> ObjectReader::string_or(std::string_view key, std::string fallback) const {
  if (!has(key)) return fallback;
  return string(key);
}

Result<std::uint64_t> ObjectReader::uint_or(std::string_view key, std::uint64_t fallback,
                                            std::uint64_t max) const {
  if (!has(key)) return fallback;
  return uint(key, max);
}

Result<bool> ObjectReader::boolean_or(std::string_view key, bool fallback) const {
  if (!has(key)) return fallback;
  return boolean(key);
}

Result<std::vector<std::string>> ObjectReader::string_list_or(
    std::string_view key, std::vector<std::string> fallback) const {
  const json* v = find(key);
  if (v == nullptr) return fallback;
  if (!v->is_array()) return member_error(key, "expected an array of strings, found " + describe_json(*v));
  std::vector<std::string> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const json& item = (*v)[i];
    if (!item.is_string()) {
      return member_error(key, "element " + std::to_string(i) + ": expected a string, found " +
                                   describe_json(item));
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Result<std::optional<std::string>> ObjectReader::optional_string(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::string>();
  if (v->is_string()) return std::optional<std::string>(v->get<std::string>());
  return json_to_string(*v, member_name(key)).error();
}

Result<std::optional<std::uint64_t>> ObjectReader::optional_uint(std::string_view key,
                                                                 std::uint64_t max) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  if (auto n = json_as_uint(*v, max)) return std::optional<std::uint64_t>(*n);
  return json_to_uint(*v, max, member_name(key)).error();
}

Result<std::optional<float>> ObjectReader::optional_f32(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<float>();
  auto f = json_to_f32(*v, member_name(key));
  if (!f) return std::move(f).error();
  return std::optional<float>(*f);
}

Result<std::optional<ObjectReader>> ObjectReader::object_or_absent(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return std::optional<ObjectReader>();
  auto r = open(*v, duplicates_, child_path(key));
  if (!r) return Error(member_name(key)).caused_by(r.error());
  return std::optional<ObjectReader>(std::move(*r));
}

namespace {

// Text is appended a few characters at a time; starting from a string with room for a usual
// message spares the reallocations of growing one from nothing.
constexpr std::size_t kUsualTextSize = 256;

// The serializer's output, appending to a caller's string. It lives on the caller's stack and
// reaches the serializer through a shared pointer that owns nothing: the library's own adapter
// is allocated, with its reference count, for every text written.
class AppendTo final : public nlohmann::detail::output_adapter_protocol<char> {
 public:
  explicit AppendTo(std::string& out) : out_(out) {}
  void write_character(char c) override { out_.push_back(c); }
  void write_characters(const char* s, std::size_t length) override { out_.append(s, length); }

 private:
  std::string& out_;
};

// Text that stands in JSON as it is, between quotes: printable ASCII but the quote and the
// backslash.
bool plain_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
}

// Writes compact JSON exactly as the library's serializer does, but containers, plain strings
// and integers directly into the string: the serializer goes through a virtual call for every
// few characters and checks every string byte by byte as UTF-8. What needs that care (strings
// to escape or check, floating-point numbers, binary values) still goes through the serializer,
// so its escapes, its shortest round-trip numbers and its refusal of text that is not UTF-8
// hold unchanged. Throws the serializer's exceptions.
template <class Json>
class CompactWriter {
 public:
  explicit CompactWriter(std::string& out) : out_(out), sink_(out) {}

  void write(const Json& v) {
    switch (v.type()) {
      case nlohmann::detail::value_t::null:
        out_ += "null";
        return;
      case nlohmann::detail::value_t::boolean:
        out_ += v.template get<bool>() ? "true" : "false";
        return;
      case nlohmann::detail::value_t::number_integer:
        integer(v.template get<typename Json::number_integer_t>());
        return;
      case nlohmann::detail::value_t::number_unsigned:
        integer(v.template get<typename Json::number_unsigned_t>());
        return;
      case nlohmann::detail::value_t::string:
        string(v.template get_ref<const typename Json::string_t&>(), &v);
        return;
      case nlohmann::detail::value_t::object: {
        out_ += '{';
        bool first = true;
        for (const auto& [key, member] : v.template get_ref<const typename Json::object_t&>()) {
          if (!first) out_ += ',';
          first = false;
          string(key);
          out_ += ':';
          write(member);
        }
        out_ += '}';
        return;
      }
      case nlohmann::detail::value_t::array: {
        out_ += '[';
        bool first = true;
        for (const auto& element : v) {
          if (!first) out_ += ',';
          first = false;
          write(element);
        }
        out_ += ']';
        return;
      }
      default:  // floating-point numbers, binary values, discarded
        library().dump(v, false, false, 0);
        return;
    }
  }

  // One string literal. `holder` is the string's own value when it is one, spared a copy for
  // the serializer.
  void string(std::string_view text, const Json* holder = nullptr) {
    if (plain_text(text)) {
      out_ += '"';
      out_ += text;
      out_ += '"';
    } else if (holder != nullptr) {
      library().dump(*holder, false, false, 0);
    } else {
      library().dump(Json(std::string(text)), false, false, 0);
    }
  }

 private:
  template <class N>
  void integer(N n) {
    char buf[24];
    const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
    out_.append(buf, end);
  }

  nlohmann::detail::serializer<Json>& library() {
    if (!library_) {
      library_.emplace(nlohmann::detail::output_adapter_t<char>(std::shared_ptr<void>(), &sink_),
                       ' ', Json::error_handler_t::strict);
    }
    return *library_;
  }

  std::string& out_;
  AppendTo sink_;
  std::optional<nlohmann::detail::serializer<Json>> library_;
};

// Runs `write` with the serializer's exceptions (text that is not UTF-8) turned into errors.
template <class Write>
Result<void> writing_json(Write write) {
  try {
    write();
  } catch (const json::exception& e) {
    return Error("writing JSON").caused_by(e.what());
  }
  return Result<void>();
}

template <class Json>
Result<void> append_compact(std::string& out, const Json& value) {
  return writing_json([&] { CompactWriter<Json>(out).write(value); });
}

template <class Json>
Result<std::string> dump_compact_text(const Json& value) {
  std::string out;
  out.reserve(kUsualTextSize);
  auto written = append_compact(out, value);
  if (!written) return std::move(written).error();
  return out;
}

}  // namespace

Result<std::string> dump_compact(const json& value) { return dump_compact_text(value); }

Result<std::string> dump_compact(const ordered_json& value) { return dump_compact_text(value); }

Result<void> append_compact(std::string& out, const json& value) {
  return append_compact<json>(out, value);
}

Result<std::string> dump_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  auto written = append_string(out, text);
  if (!written) return std::move(written).error();
  return out;
}

Result<void> append_string(std::string& out, std::string_view text) {
  return writing_json([&] { CompactWriter<json>(out).string(text); });
}

Result<std::string> dump_pretty(const ordered_json& value) {
  std::string out;
  auto written =
      writing_json([&] { out = value.dump(2, ' ', false, ordered_json::error_handler_t::strict); });
  if (!written) return std::move(written).error();
  return out;
}

std::string format_f32(float value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "0";
  return std::string(buf, end);
}

json json_f32(float value) {
  if (!std::isfinite(value)) return json(nullptr);  // JSON has no NaN or infinity
  // The float's shortest decimal text, read as a double, is the double whose shortest text is
  // the same digits; the JSON writer then prints exactly those digits.
  std::string text = format_f32(value);
  return json(std::strtod(text.c_str(), nullptr));
}

}  // namespace zv
