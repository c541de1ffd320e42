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
  if (status < 200 || status > 299) {
    co_return Error(std::string(stage.non_2xx), ErrorKind::kHttpStatus)
        .caused_by("HTTP status " + std::to_string(status))
        .with_http_status(status);
  }
  auto text = co_await (*opened)->read_all();
  if (!text) co_return Error(std::string(stage.parse_failed)).caused_by(text.error());
  auto parsed = parse_json(*text, read);
  if (!parsed) co_return Error(std::string(stage.parse_failed)).caused_by(parsed.error());
  co_return std::move(*parsed);
}

Result<std::string> dump_ordered(const ordered_json& value) {
  auto text = dump_compact(value);
  // The serializer's own description, under this stage's name.
  if (!text) return Error("writing the request body").caused_by(text.error().messages().back());
  return text;
}

std::optional<ordered_json> temperature_json(float value) {
  if (!std::isfinite(value)) return std::nullopt;
  return ordered_json(json_f32(value).get<double>());
}

Result<std::uint32_t> token_count(const ObjectReader& reader, std::string_view key) {
  const json* v = reader.find(key);
  if (v == nullptr) return std::uint32_t{0};
  auto n = json_to_uint(*v, kU32Max, member(key));
  if (!n) return std::move(n).error();
  return static_cast<std::uint32_t>(*n);
}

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
