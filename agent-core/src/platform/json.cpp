#include "platform/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

namespace zv {

const std::string* DuplicateSet::find(std::string_view object_path) const {
  for (const auto& [path, key] : entries_) {
    if (path == object_path) return &key;
  }
  return nullptr;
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

// Tracks the containers being parsed so that a member given twice can be reported with the
// pointer of the object that holds it. Paths are only built when a duplicate shows up.
class DuplicateTracker {
 public:
  explicit DuplicateTracker(DuplicateSet& out) : out_(out) {}

  bool operator()(int /*depth*/, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
        enter_child();
        frames_.push_back(Frame{true, {}, {}, 0});
        break;
      case json::parse_event_t::array_start:
        enter_child();
        frames_.push_back(Frame{false, {}, {}, 0});
        break;
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!frames_.empty()) frames_.pop_back();
        break;
      case json::parse_event_t::key: {
        Frame& f = frames_.back();
        const auto& key = parsed.get_ref<const std::string&>();
        for (const auto& seen : f.keys) {
          if (seen == key) {
            out_.add(path_of_top(), key);
            break;
          }
        }
        f.keys.push_back(key);
        f.last_key = key;
        break;
      }
      case json::parse_event_t::value:
        enter_child();
        break;
    }
    return true;
  }

 private:
  struct Frame {
    bool is_object;
    std::vector<std::string> keys;
    std::string last_key;
    std::size_t next_index;
  };

  // A value starts inside the current container: arrays count their elements so that the
  // pointer of a nested object can be rebuilt.
  void enter_child() {
    if (!frames_.empty() && !frames_.back().is_object) ++frames_.back().next_index;
  }

  std::string path_of_top() const {
    std::string path;
    // Every frame but the last contributes the token under which its child was reached.
    for (std::size_t i = 0; i + 1 < frames_.size(); ++i) {
      const Frame& f = frames_[i];
      if (f.is_object) {
        path = json_pointer_append(path, f.last_key);
      } else {
        path = json_pointer_append(path, std::to_string(f.next_index - 1));
      }
    }
    return path;
  }

  DuplicateSet& out_;
  std::vector<Frame> frames_;
};

std::string quote_key(std::string_view key) { return "`" + std::string(key) + "`"; }

Error member_error(std::string_view key, const std::string& problem) {
  return Error("member " + quote_key(key) + ": " + problem);
}

}  // namespace

Result<ParsedJson> parse_json(std::string_view text) {
  ParsedJson out;
  try {
    DuplicateTracker tracker(out.duplicates);
    out.value = json::parse(text.begin(), text.end(), std::ref(tracker));
  } catch (const json::exception& e) {
    // nlohmann's texts start with "[json.exception.parse_error.101] "; keep the readable rest.
    std::string what = e.what();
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

Result<std::uint64_t> json_to_uint(const json& value, std::uint64_t max, std::string_view what) {
  std::optional<std::uint64_t> v;
  if (value.is_number_unsigned()) {
    v = value.get<std::uint64_t>();
  } else if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    // Documents built in code hold small positive numbers as signed integers.
    v = static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  if (!v || *v > max) {
    return Error(std::string(what) + ": expected an integer from 0 to " + std::to_string(max) +
                 ", found " + describe_json(value));
  }
  return *v;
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
  return static_cast<float>(value.get<double>());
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
  return json_to_string(*v, "member " + quote_key(key));
}

Result<std::uint64_t> ObjectReader::uint(std::string_view key, std::uint64_t max) const {
  const json* v = find(key);
  if (v == nullptr) return Error("missing member " + quote_key(key));
  return json_to_uint(*v, max, "member " + quote_key(key));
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
  auto s = json_to_string(*v, "member " + quote_key(key));
  if (!s) return std::move(s).error();
  return std::optional<std::string>(std::move(*s));
}

Result<std::optional<std::uint64_t>> ObjectReader::optional_uint(std::string_view key,
                                                                 std::uint64_t max) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<std::uint64_t>();
  auto n = json_to_uint(*v, max, "member " + quote_key(key));
  if (!n) return std::move(n).error();
  return std::optional<std::uint64_t>(*n);
}

Result<std::optional<float>> ObjectReader::optional_f32(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr || v->is_null()) return std::optional<float>();
  auto f = json_to_f32(*v, "member " + quote_key(key));
  if (!f) return std::move(f).error();
  return std::optional<float>(*f);
}

Result<std::optional<ObjectReader>> ObjectReader::object_or_absent(std::string_view key) const {
  const json* v = find(key);
  if (v == nullptr) return std::optional<ObjectReader>();
  auto r = open(*v, duplicates_, child_path(key));
  if (!r) return Error("member " + quote_key(key)).caused_by(r.error());
  return std::optional<ObjectReader>(std::move(*r));
}

Result<std::string> dump_compact(const json& value) {
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception& e) {
    return Error("writing JSON").caused_by(e.what());
  }
}

Result<std::string> dump_pretty(const ordered_json& value) {
  try {
    return value.dump(2, ' ', false, ordered_json::error_handler_t::strict);
  } catch (const ordered_json::exception& e) {
    return Error("writing JSON").caused_by(e.what());
  }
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
