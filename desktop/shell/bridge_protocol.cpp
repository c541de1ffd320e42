/*
 * Turns a call's JSON text into a command run and its outcome back into JSON text, and decides
 * which addresses count as the app's own, may be loaded or go outside. A call passes through
 * parse_call, the table lookup and the command, and ends in reply_ok or reply_error. The functions
 * keep no state between calls.
 */
#include "desktop/shell/bridge_protocol.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include <boost/system/system_error.hpp>

#include "platform/text.h"

namespace zv::shell {
namespace {

// By default the JSON library throws on invalid UTF-8; with replace it writes U+FFFD in its place.
std::string dump(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool starts_with_ci(std::string_view text, std::string_view prefix) {
  // std::equal reads as many characters of text as prefix has, so a shorter text must stop here.
  if (text.size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) ==
           std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

ParsedCall parse_call(std::string_view text) {
  ParsedCall out;
  auto parsed = parse_json(text);  // bounded in depth, like everything read from outside
  json msg = parsed ? std::move(parsed->value) : json();
  if (!msg.is_object()) {
    out.error = "invalid call";
    return out;
  }
  auto id = msg.find("id");
  // Set before the command is checked, so a later rejection can carry it: {"id": 7} is refused
  // with id 7, {"id": "7"} with a null id.
  if (id != msg.end() && id->is_number()) out.id = *id;
  auto command = msg.find("command");
  if (out.id.is_null() || command == msg.end() || !command->is_string()) {
    out.error = "invalid call";
    return out;
  }
  json args = json::object();
  // Missing and null args both become {}, while a list such as [1] is rejected.
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_object()) {
      out.error = "invalid arguments";
      return out;
    }
    args = *a;
  }
  out.call = Call{out.id, command->get<std::string>(), std::move(args)};
  return out;
}

Awaitable<std::string> answer_call(const desktop::CommandTable& table, std::string text) {
  ParsedCall parsed = parse_call(text);
  if (!parsed.call) co_return reply_error(parsed.id, parsed.error);
  Call& call = *parsed.call;
  const desktop::CommandFn* fn = table.find(call.command);
  if (fn == nullptr) co_return reply_error(call.id, "unknown command: " + call.command);
  // system_error is a std::exception too, so its handler comes first; otherwise a stop would be
  // answered as "internal error".
  try {
    Result<json> result = co_await (*fn)(call.args);
    co_return result.ok() ? reply_ok(call.id, result.value())
                          : reply_error(call.id, result.error().top());
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // shutting down: nobody waits
    std::fprintf(stderr, "[shell] command failed: %s\n", printable(e.what()).c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[shell] command failed: %s\n", printable(e.what()).c_str());
  }
  co_return reply_error(call.id, "internal error");
}

std::string reply_ok(const json& id, const json& result) {
  return dump(json{{"id", id}, {"ok", true}, {"result", result}});
}

std::string reply_error(const json& id, std::string_view message) {
  return dump(json{{"id", id}, {"ok", false}, {"error", std::string(message)}});
}

std::string event_text(std::string_view name, const json& payload) {
  return dump(json{{"name", std::string(name)}, {"payload", payload}});
}

bool is_app_uri(std::string_view uri) {
  // The origin must end right there: "app://localhost.evil/" and "app://localhost:1/" are other
  // origins.
  if (!uri.starts_with(kAppOrigin)) return false;
  auto rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest.front() == '/';
}

// The two empty documents must match exactly, so "about:blank#x" is refused.
bool navigation_allowed(std::string_view uri) {
  return is_app_uri(uri) || uri == "about:blank" || uri == "about:srcdoc";
}

bool opens_externally(std::string_view uri) {
  for (std::string_view prefix : {"http://", "https://", "mailto:", "tel:"}) {
    if (starts_with_ci(uri, prefix)) return uri.size() > prefix.size();
  }
  return false;
}

// Paths match exactly, including case. The result points into the table's own storage and is valid
// only as long as that is.
const Asset* find_asset(std::span<const Asset> table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const Asset& a : table) {
    if (a.path == path) return &a;
  }
  return nullptr;
}

}  // namespace zv::shell
