/*
 * Checks the text protocol between the desktop page and the app: parsing a call, building reply
 * and event text, running a command from a table, sorting URIs and finding an asset by path. All
 * of it works on strings and tables without a window. Only answer_call needs a runtime, which
 * drives the command's coroutine to its end and gives back the reply text.
 */
#include "desktop/shell/bridge_protocol.h"

#include <gtest/gtest.h>

#include <array>
#include <stdexcept>
#include <string>

#include "platform/runtime.h"

namespace zv::shell {
namespace {

TEST(ParseCall, ReadsCallsAndRejectsMalformedOnes) {
  struct Case {
    std::string text;
    bool ok;
    json id;  // expected id (also on errors, when readable)
    std::string error;
  };
  // The id survives a wrong `args` or `command`, so the page can match the refusal to its call
  // (rows 4 and 5). A missing id, a string id or text that does not parse as a whole leaves it
  // null, even where an id can be seen in the text.
  const Case cases[] = {
      {R"({"id":1,"command":"agent_ping","args":{}})", true, 1, ""},
      {R"({"id":2,"command":"agent_ping"})", true, 2, ""},
      {R"({"id":3,"command":"agent_ping","args":null})", true, 3, ""},
      {R"({"id":4,"command":"agent_ping","args":"x"})", false, 4, "invalid arguments"},
      {R"({"id":5,"command":7})", false, 5, "invalid call"},
      {R"({"command":"agent_ping"})", false, nullptr, "invalid call"},
      {R"({"id":"6","command":"agent_ping"})", false, nullptr, "invalid call"},
      {R"([1,2])", false, nullptr, "invalid call"},
      {R"({"id":1,"command":"agent_ping")", false, nullptr, "invalid call"},
      {"", false, nullptr, "invalid call"},
      {R"({"id":7,"command":"agent_ping","args":{"a":)" + std::string(50'000, '[') +
           std::string(50'000, ']') + "}}",
       false, nullptr, "invalid call"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ParsedCall parsed = parse_call(c.text);
    EXPECT_EQ(parsed.call.has_value(), c.ok);
    EXPECT_EQ(parsed.id, c.id);
    EXPECT_EQ(parsed.error, c.error);
    if (parsed.call) {
      EXPECT_EQ(parsed.call->command, "agent_ping");
      // Missing and null `args` both arrive as an object, so a command can look up members without
      // testing the type first.
      EXPECT_TRUE(parsed.call->args.is_object());
    }
  }
}

TEST(Replies, AreJsonTextEvenForInvalidUtf8) {
  // Both sides are parsed before comparing, so member order and spacing in the text do not matter.
  EXPECT_EQ(json::parse(reply_ok(3, "pong")), json::parse(R"({"id":3,"ok":true,"result":"pong"})"));
  EXPECT_EQ(json::parse(reply_error(4, "unknown command: x")),
            json::parse(R"({"id":4,"ok":false,"error":"unknown command: x"})"));
  // A host name or a model name with broken UTF-8 must not abort the reply.
  std::string broken = "node-\xff\xfe";
  // The JSON library's dump throws on invalid UTF-8 by default, so the reply builders need a
  // lenient mode. Only the five characters before the bad bytes are compared; what replaces those
  // bytes is left open.
  json parsed = json::parse(reply_ok(5, json{{"nodeName", broken}}));
  EXPECT_EQ(parsed["result"]["nodeName"].get<std::string>().substr(0, 5), "node-");
  parsed = json::parse(event_text("agent:event", json{{"event", broken}}));
  EXPECT_EQ(parsed["name"], "agent:event");
}

TEST(Urls, OnlyTheAppOriginLoadsAndOnlyWebMailPhoneOpenOutside) {
  struct Case {
    const char* uri;
    bool app;
    bool navigate;
    bool external;
  };
  const Case cases[] = {
      {"app://localhost/index.html", true, true, false},
      {"app://localhost/index.html#/wallet", true, true, false},
      {"app://localhost", true, true, false},
      {"app://localhost.evil.example/index.html", false, false, false},
      {"app://localhost:8080/index.html", false, false, false},
      {"app://other/index.html", false, false, false},
      {"about:blank", false, true, false},
      {"about:srcdoc", false, true, false},
      {"data:text/html,<p>x</p>", false, false, false},
      {"file:///etc/passwd", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"http://127.0.0.1:6001/", false, false, true},
      {"https://example.com/docs", false, false, true},
      {"HTTPS://example.com/", false, false, true},
      {"mailto:ops@example.com", false, false, true},
      {"tel:+15550100", false, false, true},
      {"https://", false, false, false},
      {"ftp://example.com/", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(is_app_uri(c.uri), c.app);
    EXPECT_EQ(navigation_allowed(c.uri), c.navigate);
    EXPECT_EQ(opens_externally(c.uri), c.external);
  }
}

// A coroutine keeps a reference parameter as a reference, so the caller must keep `args` alive
// until the coroutine has ended.
Awaitable<Result<json>> echo(const json& args) { co_return json{{"echo", args}}; }
Awaitable<Result<json>> refuse(const json&) { co_return Error("no such node").caused_by("cause"); }
Awaitable<Result<json>> broken(const json&) {
  throw std::runtime_error("bug");
  // Not reached, but it makes this function a coroutine. Without it the exception would leave at
  // the call itself instead of at the co_await.
  co_return json();
}

// A call travels from its text to its reply text without a window: found in the table, run,
// and answered, whatever the command does.
TEST(AnswerCall, EveryCallGetsItsReplyText) {
  Runtime rt;
  // One command for each way a run can end: a result, an error and an exception.
  desktop::CommandTable table({{"echo", echo}, {"refuse", refuse}, {"broken", broken}});
  // The exception's own text, "bug", is not passed on; row 4 expects a fixed message. Text that is
  // not JSON is answered as well, with a null id.
  const struct {
    std::string call;
    json reply;
  } cases[] = {
      {R"({"id":1,"command":"echo","args":{"a":1}})",
       json{{"id", 1}, {"ok", true}, {"result", {{"echo", {{"a", 1}}}}}}},
      {R"({"id":2,"command":"echo"})",
       json{{"id", 2}, {"ok", true}, {"result", {{"echo", json::object()}}}}},
      // The page sees a rejection's outermost message only.
      {R"({"id":3,"command":"refuse"})",
       json{{"id", 3}, {"ok", false}, {"error", "no such node"}}},
      {R"({"id":4,"command":"broken"})",
       json{{"id", 4}, {"ok", false}, {"error", "internal error"}}},
      {R"({"id":5,"command":"missing"})",
       json{{"id", 5}, {"ok", false}, {"error", "unknown command: missing"}}},
      {R"({"id":6,"command":"echo","args":[1]})",
       json{{"id", 6}, {"ok", false}, {"error", "invalid arguments"}}},
      {"not json", json{{"id", nullptr}, {"ok", false}, {"error", "invalid call"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    const std::string text = rt.block_on(answer_call(table, c.call));
    EXPECT_EQ(json::parse(text), c.reply);
  }
}

TEST(Assets, RootIsTheStartPageAndUnknownPathsAreMissing) {
  static const unsigned char kHtml[] = {'<', 'p', '>'};
  static const unsigned char kJs[] = {'1'};
  const std::array<Asset, 2> table{Asset{"/index.html", "text/html", kHtml},
                                   Asset{"/app.js", "text/javascript", kJs}};
  // Pointers are compared, so the result must be the entry in the caller's table and not a copy.
  EXPECT_EQ(find_asset(table, "/"), &table[0]);
  EXPECT_EQ(find_asset(table, ""), &table[0]);
  EXPECT_EQ(find_asset(table, "/app.js"), &table[1]);
  // Paths are matched as they stand. Nothing resolves `..`, so this does not lead to /index.html.
  EXPECT_EQ(find_asset(table, "/../index.html"), nullptr);
  EXPECT_EQ(find_asset(table, "/app.css"), nullptr);
}

}  // namespace
}  // namespace zv::shell
