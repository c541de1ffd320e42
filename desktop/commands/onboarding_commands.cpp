#include "desktop/commands/onboarding_commands.h"

#include "desktop/commands/agent_start.h"
#include "platform/http_client.h"
#include "platform/task.h"
#include "platform/text.h"

namespace zv::desktop {

namespace {

constexpr std::chrono::seconds kAuthTimeout{15};

struct AuthKind {
  const char* path;
  const char* default_failure;
  bool with_role;
};

constexpr AuthKind kLogin{"/api/v1/auth/login", "Login failed", true};
constexpr AuthKind kRegister{"/api/v1/auth/register", "Registration failed", false};

const json* member(const json& object, const char* name) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

const std::string* text_at(const json& root, std::initializer_list<const char*> path) {
  const json* at = &root;
  for (const char* name : path) {
    at = member(*at, name);
    if (at == nullptr) return nullptr;
  }
  return at->is_string() ? at->get_ptr<const std::string*>() : nullptr;
}

// Sign-ins run one after the other (the app's auth lock), so that the later token is the one
// kept; the configuration lock is taken only to read the address and to keep the outcome.
Awaitable<Result<json>> authenticate(AppContext& app, AuthKind kind, json args) {
  AppState* state = &app.state;
  if (!args.is_object() || !args.contains("email") || !args["email"].is_string() ||
      !args.contains("password") || !args["password"].is_string()) {
    co_return Error("email and password are required");
  }
  const std::string email = args["email"].get<std::string>();
  const std::string password = args["password"].get<std::string>();
  auto signing_in = co_await app.auth_lock.lock();
  std::string url;
  {
    auto guard = co_await state->config_lock.lock();
    url = trim_trailing_slashes(state->config.backend_url) + kind.path;
  }
  HttpClient::Options options;
  options.timeout = kAuthTimeout;
  options.cross_origin_redirects = false;  // the backend's answers never send us elsewhere
  HttpClient http(app.runtime.executor(), options);
  const json body{{"email", email}, {"password", password}};
  auto response = co_await http.post(std::move(url), body.dump());
  if (!response) co_return Error(response.error().top());
  auto parsed = parse_json(response->body);
  if (!parsed) co_return Error(parsed.error().top());
  const json& answer = parsed->value;
  const json* success = member(answer, "success");
  if (success == nullptr || !success->is_boolean() || !success->get<bool>()) {
    const std::string* text = text_at(answer, {"error", "message"});
    if (text == nullptr) text = text_at(answer, {"message"});
    co_return json{{"success", false},
                   {"error", text != nullptr ? *text : std::string(kind.default_failure)}};
  }
  const std::string* token = text_at(answer, {"data", "token"});
  if (token == nullptr) co_return Error("No token in response");
  const std::string* role = text_at(answer, {"data", "user", "role"});
  auto guard = co_await state->config_lock.lock();
  state->config.operator_jwt = *token;
  state->config.login_email = email;
  state->config.login_password = password;
  auto saved = co_await app.save_config(state->config);
  if (!saved) co_return Error(saved.error().top());
  json out{{"success", true}, {"email", email}};
  if (kind.with_role) out["role"] = role != nullptr ? *role : std::string();
  co_return out;
}

}  // namespace

Awaitable<Result<json>> onboarding_get_state(AppContext& app, json) {
  auto guard = co_await app.state.config_lock.lock();
  co_return json{{"completed", app.state.config.onboarding_completed}};
}

Awaitable<Result<json>> onboarding_login(AppContext& app, json args) {
  return authenticate(app, kLogin, std::move(args));
}

Awaitable<Result<json>> onboarding_register_account(AppContext& app, json args) {
  return authenticate(app, kRegister, std::move(args));
}

Awaitable<Result<json>> onboarding_complete(AppContext& app, json) {
  AppState& state = app.state;
  {
    auto guard = co_await state.config_lock.lock();
    state.config.onboarding_completed = true;
    auto saved = co_await app.save_config(state.config);
    if (!saved) co_return Error(saved.error().top());
  }
  app.run_in_background(start_agent_in_background(app, "post-onboarding start"),
                        "post-onboarding-start");
  co_return json(nullptr);
}

}  // namespace zv::desktop
