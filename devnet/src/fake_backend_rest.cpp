// The development backend's REST entry: the route table, scripted answers and the health
// endpoint. The handlers of each endpoint group live in files of their own.

#include <string>

#include "devnet/src/fake_backend_core.h"

namespace zv::devnet {

namespace backend_detail {

// A body that cannot be serialised is sent as an empty object under the same status.
Reply json_reply(unsigned status, const json& body) {
  auto text = dump_compact(body);
  return Reply::json(status, text ? *text : std::string("{}"));
}

Reply failure(unsigned status, const std::string& message) {
  return json_reply(status, json{{"success", false}, {"error", {{"message", message}}}});
}

Reply success(unsigned status, json data) {
  return json_reply(status, json{{"success", true}, {"data", std::move(data)}});
}

}  // namespace backend_detail

using backend_detail::failure;
using backend_detail::kServiceName;
using backend_detail::success;

// emit runs once route has released its locks. It runs for failures too, so each request counts as
// a change for the waiters.
Reply FakeBackend::Core::on_http(const ServerRequest& req) {
  Logs logs;
  Reply reply = route(req, logs);
  emit(logs);
  return reply;
}

// Scripted replies come first, ahead of the method checks and of options.task_api. The lock covers
// only that part: handlers such as my_tasks lock the same non-recursive mutex themselves and would
// deadlock if it were still held.
Reply FakeBackend::Core::route(const ServerRequest& req, Logs& logs) {
  {
    std::lock_guard lock(mutex);
    if (auto it = http_scripts.find(req.path); it != http_scripts.end()) {
      // Copied because the next line may erase the entry that holds it. An entry with left at 1
      // answers this request and is gone.
      Reply r = it->second.reply;
      if (it->second.left != kForever && --it->second.left == 0) http_scripts.erase(it);
      if (req.path == "/api/v1/nodes/register") {
        // The scripted reply bypasses register_node, so the attempt is recorded here, with the
        // scripted status. A body that is not JSON leaves reg.body at its default.
        Registration reg;
        auto parsed = parse_json(req.body);
        if (parsed) reg.body = parsed->value;
        reg.bearer = backend_detail::bearer_of(req);
        reg.bearer_valid = reg.bearer && accounts.tokens.count(*reg.bearer) > 0;
        reg.status = r.status;
        registrations.push_back(std::move(reg));
      }
      logs.add(req.method + " " + req.path + " answered " + std::to_string(r.status) +
               " (scripted)");
      return r;
    }
  }
  auto method_is = [&](const char* m) { return req.method == m; };
  if (req.path == "/api/v1/health") {
    if (!method_is("GET")) return failure(405, "Method not allowed");
    return success(200, json{{"status", "ok"}, {"service", kServiceName}});
  }
  if (req.path == "/api/v1/auth/login" || req.path == "/api/v1/auth/register") {
    if (!method_is("POST")) return failure(405, "Method not allowed");
    // Both paths share one handler; the flag is true only for the register path.
    return account(req, req.path == "/api/v1/auth/register", logs);
  }
  if (req.path == "/api/v1/nodes/register") {
    if (!method_is("POST")) return failure(405, "Method not allowed");
    return register_node(req, logs);
  }
  if (req.path == "/api/v1/nodes/me/tasks") {
    if (!method_is("GET")) return failure(405, "Method not allowed");
    return my_tasks(req);
  }
  // Another method falls through to the 404 at the end, as do both devnet paths when task_api is
  // off.
  if (options.task_api && req.path == "/devnet/stats" && method_is("GET")) return task_stats();
  if (options.task_api && req.path == "/devnet/tasks") {
    if (method_is("GET")) return list_tasks();
    if (method_is("POST")) return post_task(req);
    return failure(405, "Method not allowed");
  }
  return failure(404, "Not found");
}

}  // namespace zv::devnet
