/*
 * Carries out one JSON POST for the providers, writes the request text and reads common member
 * shapes out of the answer. BodyWriter builds the body as a string while tracking the open
 * containers, and finish() hands it over or reports the first text that could not be written.
 * post_json then sends it and maps each failure to the message of the stage it happened in. The
 * readers after it work on an ObjectReader over the parsed answer and name the offending member in
 * their errors.
 */
#include "ai_engine/provider_http.h"

#include <cmath>
#include <limits>

namespace zv::ai_detail {

namespace {

constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();

std::string member(std::string_view key) { return "member `" + std::string(key) + "`"; }

}  // namespace

Awaitable<Result<ParsedJson>> post_json(HttpClient& http, std::string url, std::string body,
                                        std::vector<HttpHeader> headers, const StageMessages& stage,
                                        ReadMembers read) {
  HttpRequest request("POST", std::move(url));
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto opened = co_await http.open(std::move(request));
  if (!opened) co_return Error(std::string(stage.request_failed)).caused_by(opened.error());

  // An error status ends the exchange here: dropping the unread response closes its
  // connection, and the service's own error text is never passed on.
  const unsigned status = (*opened)->status();
  // Only 200 to 299 goes on to be parsed, so a redirect status that reaches this point, such as
  // 302, fails like a 500 does.
  if (status < 200 || status > 299) {
    // The status is kept twice: as text for people in the cause, and as a number with its own
    // error kind so that callers can tell it apart without parsing messages.
    co_return Error(std::string(stage.non_2xx), ErrorKind::kHttpStatus)
        .caused_by("HTTP status " + std::to_string(status))
        .with_http_status(status);
  }
  // From here on the service has accepted the request, so a body that breaks off is reported under
  // parse_failed and not under request_failed.
  auto text = co_await (*opened)->read_all();
  if (!text) co_return Error(std::string(stage.parse_failed)).caused_by(text.error());
  auto parsed = parse_json(*text, read);
  if (!parsed) co_return Error(std::string(stage.parse_failed)).caused_by(parsed.error());
  co_return std::move(*parsed);
}

// Must run before each value is appended, with at least one container open, because it looks at
// the innermost closer to decide between object and array. Calling uint("a", 1), open_object("b"),
// boolean("c", true) and finish() gives {"a":1,"b":{"c":true}}.
void BodyWriter::next(std::string_view key) {
  if (!first_) text_ += ',';
  first_ = false;
  if (closers_.back() == '}') {
    text_ += '"';
    text_ += key;
    text_ += "\":";
  }
}

BodyWriter& BodyWriter::string(std::string_view key, std::string_view value) {
  next(key);
  // Only the first failure is kept and writing carries on, so calls can be chained without checks.
  // The damaged text does not get out, since finish() tests failed_ first.
  if (auto written = append_string(text_, value); !written && !failed_) {
    failed_.emplace(std::move(written).error());
  }
  return *this;
}

BodyWriter& BodyWriter::boolean(std::string_view key, bool value) {
  next(key);
  text_ += value ? "true" : "false";
  return *this;
}

BodyWriter& BodyWriter::uint(std::string_view key, std::uint64_t value) {
  next(key);
  text_ += std::to_string(value);
  return *this;
}

BodyWriter& BodyWriter::f32(std::string_view key, float value) {
  const json number = json_f32(value);
  // Tested before next(), which would already have written a comma and a key with no value to
  // follow.
  if (number.is_null()) return *this;
  next(key);
  (void)append_compact(text_, number);  // a number always writes
  return *this;
}

BodyWriter& BodyWriter::open_object(std::string_view key) { return open(key, '{', '}'); }

BodyWriter& BodyWriter::open_array(std::string_view key) { return open(key, '[', ']'); }

BodyWriter& BodyWriter::open(std::string_view key, char opener, char closer) {
  next(key);
  text_ += opener;
  closers_ += closer;
  first_ = true;
  return *this;
}

// Needs an open container. The closed one counts as content of its parent, so first_ becomes false
// and the next member gets its comma; this is why a single flag is enough for any depth.
BodyWriter& BodyWriter::close() {
  text_ += closers_.back();
  closers_.pop_back();
  first_ = false;
  return *this;
}

// Closes whatever is still open, the root object included, so trailing close() calls may be left
// out. The text is moved out, which leaves the writer used up.
Result<std::string> BodyWriter::finish() && {
  // The serializer's own description, under this stage's name.
  if (failed_) return Error("writing the request body").caused_by(failed_->messages().back());
  while (!closers_.empty()) close();
  return std::move(text_);
}

// An absent member is a count of 0, but a null one is found by the reader and goes on to the error
// path.
Result<std::uint32_t> token_count(const ObjectReader& reader, std::string_view key) {
  const json* v = reader.find(key);
  if (v == nullptr) return std::uint32_t{0};
  if (auto n = json_as_uint(*v, kU32Max)) return static_cast<std::uint32_t>(*n);
  return json_to_uint(*v, kU32Max, member(key)).error();
}

// An empty array is accepted and gives an empty vector. Whole numbers are converted to double
// along with fractions.
Result<std::vector<double>> number_array(const ObjectReader& reader, std::string_view key) {
  const json* v = reader.find(key);
  if (v == nullptr) return Error("missing " + member(key));
  if (!v->is_array()) {
    return Error(member(key) + ": expected an array of numbers, found " + describe_json(*v));
  }
  std::vector<double> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    const json& item = (*v)[i];
    if (!item.is_number()) {
      return Error(member(key) + ": element " + std::to_string(i) + ": expected a number, found " +
                   describe_json(item));
    }
    out.push_back(item.get<double>());
  }
  return out;
}

// The reader tells three cases apart: an error for a wrong type, an empty optional for absence,
// and an object. Absence becomes an error here.
Result<ObjectReader> required_object(const ObjectReader& reader, std::string_view key) {
  auto r = reader.object_or_absent(key);
  if (!r) return std::move(r).error();
  if (!r->has_value()) return Error("missing " + member(key));
  return std::move(**r);
}

Result<std::vector<ObjectReader>> object_array(const ObjectReader& reader, std::string_view key) {
  const json* v = reader.find(key);
  if (v == nullptr) return Error("missing " + member(key));
  if (!v->is_array()) {
    return Error(member(key) + ": expected an array, found " + describe_json(*v));
  }
  const std::string path = reader.child_path(key);
  std::vector<ObjectReader> out;
  out.reserve(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) {
    // The element readers point into the parsed answer, which therefore has to stay alive while
    // they are in use.
    auto element = ObjectReader::open((*v)[i], reader.duplicates(),
                                      json_pointer_append(path, std::to_string(i)));
    if (!element) return element_error(key, i, element.error());
    out.push_back(std::move(*element));
  }
  return out;
}

Error element_error(std::string_view key, std::size_t index, const Error& inner) {
  return Error(member(key)).caused_by(Error("element " + std::to_string(index)).caused_by(inner));
}

}  // namespace zv::ai_detail
