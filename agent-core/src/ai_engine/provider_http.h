#pragma once

#include <type_traits>

// What both providers share: one POST exchange with its three failure stages, and the strict
// reading of the members their answers have in common. Internal to the providers.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/result.h"

namespace zv::ai_detail {

// The outermost messages of one operation's failures, by stage.
struct StageMessages {
  std::string_view request_failed;  // nothing came back: transport error or time limit
  std::string_view non_2xx;         // a status outside 200..299; the body is never read
  std::string_view parse_failed;    // the body broke off, is not JSON or does not fit
};

// The members of an answer's root object that its decoder reads; the others are parsed
// through and dropped. Members that are not read are ignored, so neither their values nor a
// repetition of them can make an answer fail.
using ReadMembers = std::span<const std::string_view>;

// POSTs `body` (JSON) to `url` and returns the parsed body of a 2xx answer, built with the
// `read` members of its root object only. Every error's outermost message is one of `stage`'s,
// with the client's or the parser's description as the cause. `stage` and `read` must outlive
// the call (the providers pass constants).
Awaitable<Result<ParsedJson>> post_json(HttpClient& http, std::string url, std::string body,
                                        std::vector<HttpHeader> headers, const StageMessages& stage,
                                        ReadMembers read);

// A request body: compact JSON text written member by member, in the order written, without a
// document in between. Keys are the providers' own names and are written as they are; a
// string value that is not UTF-8 fails the whole body.
class BodyWriter {
 public:
  BodyWriter() {
    text_.reserve(256);
    text_ += '{';
  }

  BodyWriter& string(std::string_view key, std::string_view value);
  BodyWriter& boolean(std::string_view key, bool value);
  BodyWriter& uint(std::string_view key, std::uint64_t value);
  // The shortest decimal text of the 32-bit value; a value that JSON cannot carry leaves the
  // member out rather than writing null.
  BodyWriter& f32(std::string_view key, float value);
  // Nested containers: a member of an object, or (with an empty key) an element of an array.
  BodyWriter& open_object(std::string_view key = {});
  BodyWriter& open_array(std::string_view key);
  BodyWriter& close();

  // The text, or the description of the first value that could not be written.
  Result<std::string> finish() &&;

 private:
  // The separator and, inside an object, the quoted key and its colon.
  void next(std::string_view key);
  BodyWriter& open(std::string_view key, char opener, char closer);

  std::string text_;
  std::string closers_ = "}";  // the closing bracket of every open container, innermost last
  bool first_ = true;          // nothing written yet in the innermost container
  std::optional<Error> failed_;
};

// One whole operation: `body` (the text of a BodyWriter) posted to `url`, and a 2xx answer
// read by `decode` (a `Result<T>(const ParsedJson&)` function that reads the root members
// `read`). Every failure carries one of `stage`'s messages with its cause; a body that could
// not be written never leaves. `http`, `stage` and `read` must outlive the call.
template <class Decode>
Awaitable<std::invoke_result_t<Decode, const ParsedJson&>> exchange(
    HttpClient& http, std::string url, Result<std::string> body, std::vector<HttpHeader> headers,
    const StageMessages& stage, ReadMembers read, Decode decode) {
  if (!body) co_return Error(std::string(stage.request_failed)).caused_by(body.error());
  auto doc =
      co_await post_json(http, std::move(url), std::move(*body), std::move(headers), stage, read);
  if (!doc) co_return std::move(doc).error();
  auto result = decode(*doc);
  if (!result) co_return Error(std::string(stage.parse_failed)).caused_by(result.error());
  co_return std::move(*result);
}

// A 2xx body read as `exchange` reads it, without the exchange.
template <class Decode>
std::invoke_result_t<Decode, const ParsedJson&> decode_body(std::string_view body, ReadMembers read,
                                                            Decode decode) {
  auto doc = parse_json(body, read);
  if (!doc) return std::move(doc).error();
  return decode(*doc);
}

// A token count: 0 when the member is absent, else a whole number from 0 to 2^32-1. Null, a
// fraction or a negative number is an error.
Result<std::uint32_t> token_count(const ObjectReader& reader, std::string_view key);

// A required member that is an array of numbers, read as doubles.
Result<std::vector<double>> number_array(const ObjectReader& reader, std::string_view key);

// A required member that is an object.
Result<ObjectReader> required_object(const ObjectReader& reader, std::string_view key);

// A required member that is an array of objects; each element is opened with its own pointer
// so that duplicates inside it are seen.
Result<std::vector<ObjectReader>> object_array(const ObjectReader& reader, std::string_view key);

// `inner` wrapped as the problem of element `index` of member `key`.
Error element_error(std::string_view key, std::size_t index, const Error& inner);

}  // namespace zv::ai_detail
