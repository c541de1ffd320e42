#pragma once

// The window shell's bridge and rules, without the window: what a call from the page looks
// like, how it is answered from the command table, the replies and events sent back (JSON
// text only), which addresses the view may load, and which links go to the system's handler.
// Kept apart from GTK so they are tested directly.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "desktop/commands/command_table.h"
#include "desktop/shell/assets.h"
#include "platform/json.h"
#include "platform/result.h"

namespace zv::shell {

// The origin the UI is served from; the only one allowed to call native commands.
inline constexpr std::string_view kAppOrigin = "app://localhost";
inline constexpr std::string_view kAppScheme = "app";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kStartPage = "app://localhost/index.html";

// The policy sent with every asset. The page's only outside request is the local engine probe.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self' app:; script-src app:; style-src app:; font-src app: data:; "
    "img-src app: data:; connect-src http://127.0.0.1:11434; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// One call from the page: {"id": <number>, "command": <text>, "args": <object, optional>}.
struct Call {
  json id;  // echoed in the reply; null when the call could not be read
  std::string command;
  json args;
};

// Reads a call. On failure the error's message is the text for the rejecting reply, and `id`
// (when it could be read) is still set so the page can match the reply.
struct ParsedCall {  // NOLINT(bugprone-exception-escape): json members, moved only
  std::optional<Call> call;
  json id;
  std::string error;
};
ParsedCall parse_call(std::string_view text);

// The reply text for one call's text, as the page reads it: the command's answer, or a
// rejection with the error's outermost message ("invalid call", "unknown command: NAME",
// "internal error" for an exception, which is written to standard error). Runs the command on
// the calling task. A stop of that task ends it with operation_aborted (thrown): the window
// is going and nobody waits for the reply.
Awaitable<std::string> answer_call(const desktop::CommandTable& table, std::string text);

// Reply texts. Texts that are not valid UTF-8 are repaired, never allowed to abort the reply.
std::string reply_ok(const json& id, const json& result);
std::string reply_error(const json& id, std::string_view message);
// {"name": ..., "payload": ...}
std::string event_text(std::string_view name, const json& payload);

// True for addresses on the app's own origin ("app://localhost/...").
bool is_app_uri(std::string_view uri);
// Whether the view may load `uri` in a frame: the app's origin and the empty documents only.
bool navigation_allowed(std::string_view uri);
// Whether a `_blank` link to `uri` is handed to the system's default handler.
bool opens_externally(std::string_view uri);

// The asset served for a URL path ("/" is the start page); nullptr when there is none.
const Asset* find_asset(std::span<const Asset> table, std::string_view path);

}  // namespace zv::shell
