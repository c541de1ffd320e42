/*
 * Serves the setup wizard: signing in or registering, preparing the local engine and its model,
 * and marking the setup as completed. Login and registration share one coroutine, steered by a
 * small table entry that names the backend call and the differences in the answer. Account data
 * and the completed flag are written to the configuration under its lock and saved before success
 * is reported. Completing the wizard then launches the agent in the background. Hardware and
 * engine start are passed on to the Dashboard's commands.
 */
#include "desktop/commands/onboarding_commands.h"

#include "desktop/commands/agent_start.h"
#include "desktop/commands/answers.h"
#include "desktop/commands/dashboard_commands.h"
#include "machine/system_info.h"
#include "node/backend_client.h"
#include "platform/task.h"

namespace zv::desktop {

namespace {

constexpr std::chrono::seconds kAuthTimeout{15};

// What differs between login and registration; the rest of the flow is common to both.
struct AuthKind {
  // POST /api/v1/auth/login or /api/v1/auth/register, with {email, password}.
  Awaitable<Result<AccountReply>> (BackendClient::*call)(std::string, std::string);
  // Shown when the backend refuses without a message: such a registration answers {success: false,
  // error: "Registration failed"}.
  const char* default_failure;
  bool with_role;
};

constexpr AuthKind kLogin{&BackendClient::login, "Login failed", true};
constexpr AuthKind kRegister{&BackendClient::register_account, "Registration failed", false};

// Sign-ins run one after the other (the sign-in save lock), so that the later token is the one
// kept; the configuration lock is taken only to read the address and to keep the outcome.
Awaitable<Result<json>> authenticate(AppContext& app, AuthKind kind, json args) {
  AppState* state = &app.state;
  if (!args.is_object() || !args.contains("email") || !args["email"].is_string() ||
      !args.contains("password") || !args["password"].is_string()) {
    co_return Error("email and password are required");
  }
  const std::string email = args["email"].get<std::string>();
  const std::string password = args["password"].get<std::string>();
  // Held until the coroutine ends, so a second sign-in does not contact the backend before the
  // first has stored its outcome.
  auto signing_in = co_await app.saves.sign_in.lock();
  std::string base;
  {
    // The scope releases the lock before the request, which may take up to the 15 s timeout;
    // otherwise other commands that need the configuration would wait that long.
    auto guard = co_await state->config_lock.lock();
    base = state->config.backend_url;
  }
  HttpClient::Options options;
  options.timeout = kAuthTimeout;
  BackendClient backend(app.runtime.executor(), base, options);
  // Calls whichever member function the kind names; login and registration take the same arguments
  // and give the same reply type.
  auto answer = co_await (backend.*kind.call)(email, password);
  // No reply, or one that could not be read, rejects the command. A refusal by the backend is a
  // normal answer with success false, so the page can show its message.
  if (!answer) co_return whole_for_page(answer.error());
  if (answer->unreadable) co_return Error(answer->unreadable->top());
  if (!answer->success) {
    co_return json{{"success", false},
                   {"error", answer->message.value_or(std::string(kind.default_failure))}};
  }
  // Checked before the configuration is touched, so a reply without a token leaves the earlier
  // sign-in in place.
  if (!answer->token) co_return Error("No token in response");
  // Taken afresh after the request and held through the save, so the token, email and password
  // change together for others who take this lock.
  auto guard = co_await state->config_lock.lock();
  state->config.operator_jwt = *answer->token;
  state->config.login_email = email;
  state->config.login_password = password;
  auto saved = co_await app.saves.save(state->config);
  if (!saved) co_return Error(saved.error().top());
  json out{{"success", true}, {"email", email}};
  // Login answers carry a role in every case, an empty string when the backend names none;
  // registration answers have no such field.
  if (kind.with_role) out["role"] = answer->role.value_or(std::string());
  co_return out;
}

// Progress goes straight to the page under the event name the setup chose.
class PageProgress final : public ProgressSink {
 public:
  explicit PageProgress(std::shared_ptr<EventSink> events) : events_(std::move(events)) {}
  void emit(std::string_view event, const json& payload) override { events_->emit(event, payload); }

 private:
  std::shared_ptr<EventSink> events_;
};

}  // namespace

Awaitable<Result<json>> onboarding_get_state(AppContext& app, json) {
  auto guard = co_await app.state.config_lock.lock();
  co_return json{{"completed", app.state.config.onboarding_completed}};
}

Awaitable<Result<json>> onboarding_login(AppContext& app, json args) {
  // Returns the shared coroutine directly. That works because the kind and the arguments are
  // passed by value and live in its frame.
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
    auto saved = co_await app.saves.save(state.config);
    // Leaves before the agent is launched, so a completion that could not be saved starts nothing.
    if (!saved) co_return Error(saved.error().top());
  }
  // Runs after the scope above has released the configuration lock. The command does not wait for
  // the start, so its answer says nothing about whether the agent came up.
  app.background.run(start_agent_in_background(app, "post-onboarding start"),
                     "post-onboarding-start");
  co_return json(nullptr);
}

// The wizard asks the same of this machine and its engine as the Dashboard does.
Awaitable<Result<json>> onboarding_get_hardware(AppContext& app, json args) {
  co_return co_await dashboard_get_hardware_specs(app, std::move(args));
}

// The recommendation waits for helper programs, so it runs where blocking is allowed.

Awaitable<Result<json>> onboarding_recommend_models(AppContext& app, json) {
  // The job copies the shared pointer to the probe and so does not depend on the context while it
  // runs on the pool.
  auto job = [probe = app.probe] { return recommend_answer(recommend_model(*probe)); };
  co_return co_await run_blocking(app.runtime.blocking_pool(), job);
}

Awaitable<Result<json>> onboarding_check_ollama(AppContext& app, json) {
  OllamaSetup setup = app.engine.client();
  const OllamaState state = co_await setup.status();
  co_return check_ollama_answer(state);
}

Awaitable<Result<json>> onboarding_pull_model(AppContext& app, json args) {
  if (!args.is_object() || !args.contains("model") || !args["model"].is_string()) {
    co_return Error("model is required");
  }
  OllamaSetup setup = app.engine.client();
  // Must outlive the pull, which reports through it; the coroutine's frame keeps it until the
  // await is over.
  PageProgress progress(app.events);
  auto outcome = co_await setup.pull(args["model"].get<std::string>(), progress);
  co_return outcome_answer(outcome);
}

Awaitable<Result<json>> onboarding_install_engine(AppContext& app, json) {
  PageProgress progress(app.events);
  // Goes through the shared engine object rather than a client of its own, so simultaneous
  // requests lead to one download. A request that only waited sends no progress through its own
  // sink and just receives the outcome.
  co_return co_await app.engine.install(progress);
}

Awaitable<Result<json>> onboarding_start_engine(AppContext& app, json args) {
  co_return co_await dashboard_start_engine(app, std::move(args));
}

}  // namespace zv::desktop
