#include "desktop/commands/wallet_commands.h"

#include "platform/http_client.h"
#include "platform/text.h"

namespace zv::desktop {

namespace {

constexpr std::chrono::seconds kTaskListTimeout{5};

struct KeyAndUrl {
  std::optional<std::string> api_key;
  std::string backend_url;
};

Awaitable<KeyAndUrl> read_key(AppState& state) {
  auto guard = co_await state.config_lock.lock();
  co_return KeyAndUrl{state.config.api_key, state.config.backend_url};
}

// The node's task list; the lock is never held across the request.
Awaitable<Result<HttpResponse>> fetch_tasks(Executor ex, const KeyAndUrl& key, int limit) {
  HttpClient::Options options;
  options.timeout = kTaskListTimeout;
  options.cross_origin_redirects = false;  // the backend's answers never send us elsewhere
  HttpClient http(ex, options);
  std::vector<HttpHeader> headers{HttpHeader{"x-api-key", *key.api_key}};
  std::string url = trim_trailing_slashes(key.backend_url) +
                    "/api/v1/nodes/me/tasks?limit=" + std::to_string(limit);
  co_return co_await http.get(std::move(url), std::move(headers));
}

json empty_tasks() { return json{{"tasks", json::array()}, {"stats", json::object()}}; }

}  // namespace

double total_reward_of(const json& body) {
  if (body.is_object() && body.contains("data") && body["data"].is_object() &&
      body["data"].contains("stats") && body["data"]["stats"].is_object()) {
    const json& stats = body["data"]["stats"];
    auto it = stats.find("totalReward");
    if (it != stats.end() && it->is_number()) return it->get<double>();
  }
  return 0;
}

json recent_tasks_of(json body) {
  if (body.is_object() && body.contains("data")) return std::move(body["data"]);
  return empty_tasks();
}

Awaitable<Result<json>> wallet_get_native_balance(AppContext&, json) {
  co_return json{{"ok", true}, {"data", {{"freeMode", true}, {"balance", "0"}}}};
}

Awaitable<Result<json>> wallet_request_faucet_gas(AppContext&, json) {
  co_return json{{"ok", true}, {"data", {{"amountEth", "0"}}}};
}

Awaitable<Result<json>> wallet_get_info(AppContext&, json) { co_return json{{"address", nullptr}}; }

Awaitable<Result<json>> wallet_get_stake_info(AppContext&, json) {
  co_return json{{"ok", true},
                 {"data",
                  {{"enabled", false},
                   {"freeMode", true},
                   {"amount", "0"},
                   {"unstakeAmount", "0"},
                   {"unstakeRequestTime", 0},
                   {"unstakeUnlockAt", 0},
                   {"isEligible", true},
                   {"minimumStake", "0"},
                   {"unstakeCooldownSeconds", 0},
                   {"tokenBalance", "0"},
                   {"allowance", "0"},
                   {"walletAddress", nullptr}}}};
}

Awaitable<Result<json>> wallet_get_reward_stats(AppContext& app, json) {
  const KeyAndUrl key = co_await read_key(app.state);
  auto answer = [](double total) { return json{{"ok", true}, {"data", {{"totalEarned", total}}}}; };
  // An empty key still counts as present: the backend decides what it is worth.
  if (!key.api_key) co_return answer(0);
  // A failed load says so: the page shows the reason rather than earnings of 0.
  auto response = co_await fetch_tasks(app.runtime.executor(), key, 100);
  if (!response) co_return json{{"ok", false}, {"error", response.error().top()}};
  if (!response->is_success()) {
    co_return json{{"ok", false}, {"error", "HTTP " + std::to_string(response->status)}};
  }
  auto parsed = parse_json(response->body);
  if (!parsed) co_return Error(parsed.error().top());
  co_return answer(total_reward_of(parsed->value));
}

Awaitable<Result<json>> dashboard_get_recent_tasks(AppContext& app, json) {
  const KeyAndUrl key = co_await read_key(app.state);
  if (!key.api_key || key.api_key->empty()) co_return empty_tasks();
  auto response = co_await fetch_tasks(app.runtime.executor(), key, 20);
  if (!response) {
    json out = empty_tasks();
    out["error"] = response.error().top();
    co_return out;
  }
  if (!response->is_success()) {
    json out = empty_tasks();
    out["error"] = "HTTP " + std::to_string(response->status);
    co_return out;
  }
  auto parsed = parse_json(response->body);
  if (!parsed) co_return Error(parsed.error().top());
  co_return recent_tasks_of(std::move(parsed->value));
}

}  // namespace zv::desktop
