// FakeEngine's life, its model list and the settings tests change while it runs, and what it
// recorded. The endpoints are in the files fake_engine_state.h names.

#include "devnet/src/fake_engine.h"

#include <algorithm>
#include <utility>

#include "devnet/src/fake_engine_internal.h"
#include "devnet/src/fake_engine_state.h"

namespace zv::devnet {

using engine_detail::complete_model;
using engine_detail::normalize_model_name;
using std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// State: the model list

FakeEngine::State::State(Options o) : options(std::move(o)) {
  api_key = options.api_key;
  answer_delay = options.answer_delay;
  for (auto& m : options.models) listed.push_back(Held{complete_model(std::move(m)), {}});
  options.models.clear();
}

void FakeEngine::State::put_model(EngineModel model, Clock::time_point from) {
  model = complete_model(std::move(model));
  std::lock_guard lock(mutex);
  std::erase_if(listed, [&](const Held& h) { return h.model.name == model.name; });
  listed.push_back(Held{std::move(model), from});
}

std::vector<EngineModel> FakeEngine::State::models_now() const {
  const auto now = Clock::now();
  std::vector<EngineModel> out;
  std::lock_guard lock(mutex);
  for (const auto& h : listed) {
    if (h.listed_from <= now) out.push_back(h.model);
  }
  return out;
}

bool FakeEngine::State::has_model(std::string_view name) const {
  const auto wanted = normalize_model_name(name);
  const auto now = Clock::now();
  std::lock_guard lock(mutex);
  return std::any_of(listed.begin(), listed.end(),
                     [&](const Held& h) { return h.model.name == wanted && h.listed_from <= now; });
}

bool FakeEngine::State::unpullable(std::string_view name) const {
  const auto wanted = normalize_model_name(name);
  return std::any_of(options.unpullable.begin(), options.unpullable.end(),
                     [&](const std::string& n) { return normalize_model_name(n) == wanted; });
}

milliseconds FakeEngine::State::inference_delay() const {
  std::lock_guard lock(mutex);
  return pacing(answer_delay);
}

namespace {

// A request's "keep_alive": seconds as a number, or a number with "s", "m" or "h"; nullopt when
// absent or unreadable.
std::optional<milliseconds> keep_alive_of(const json& request) {
  const auto it = request.find("keep_alive");
  if (it == request.end()) return std::nullopt;
  if (it->is_number()) return milliseconds(static_cast<std::int64_t>(it->get<double>() * 1000));
  if (!it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.empty()) return std::nullopt;
  const char unit = text.back();
  const std::int64_t scale = unit == 's'   ? 1000
                             : unit == 'm' ? 60'000
                             : unit == 'h' ? 3'600'000
                                           : 0;
  if (scale == 0) return std::nullopt;
  try {
    return milliseconds(static_cast<std::int64_t>(std::stod(text.substr(0, text.size() - 1)) *
                                                  static_cast<double>(scale)));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

milliseconds FakeEngine::State::load_delay(const std::string& model, const json& request) {
  const std::string name = normalize_model_name(model);
  const auto now = Clock::now();
  const milliseconds keep = keep_alive_of(request).value_or(options.keep_alive);
  std::lock_guard lock(mutex);
  const auto found = loaded_until.find(name);
  const bool in_memory = found != loaded_until.end() && found->second > now;
  const milliseconds wait = in_memory ? milliseconds(0) : pacing(options.load_time);
  loaded_until[name] = keep.count() < 0 ? Clock::time_point::max() : now + wait + keep;
  loaded.notify_all();
  return wait;
}

// ---------------------------------------------------------------------------------------------
// FakeEngine

FakeEngine::FakeEngine(Executor ex, Options options)
    : state_(std::make_shared<State>(std::move(options))) {
  TestServer::Options server_options;
  server_options.port = state_->options.port;
  server_options.bind_address = "127.0.0.1";
  server_ = std::make_unique<TestServer>(
      std::move(ex), [state = state_](const ServerRequest& req) { return state->handle(req); },
      WsHooks(), std::move(server_options));
}

FakeEngine::~FakeEngine() = default;

std::uint16_t FakeEngine::port() const { return server_->port(); }
std::string FakeEngine::base_url() const { return server_->base_url(); }
void FakeEngine::stop() { server_->stop(); }

std::vector<EngineModel> FakeEngine::models() const { return state_->models_now(); }

void FakeEngine::set_models(std::vector<EngineModel> models) {
  std::vector<State::Held> held;
  held.reserve(models.size());
  for (auto& m : models) held.push_back(State::Held{complete_model(std::move(m)), {}});
  std::lock_guard lock(state_->mutex);
  state_->listed = std::move(held);
}

void FakeEngine::add_model(EngineModel model) {
  state_->put_model(std::move(model), Clock::time_point());
}

void FakeEngine::remove_model(std::string_view name) {
  const auto wanted = normalize_model_name(name);
  std::lock_guard lock(state_->mutex);
  std::erase_if(state_->listed, [&](const State::Held& h) { return h.model.name == wanted; });
}

void FakeEngine::set_api_key(std::optional<std::string> key) {
  std::lock_guard lock(state_->mutex);
  state_->api_key = std::move(key);
}

bool FakeEngine::wait_until_loaded(std::string_view model, milliseconds limit) const {
  const std::string name = normalize_model_name(model);
  std::unique_lock lock(state_->mutex);
  return state_->loaded.wait_for(
      lock, limit, [&] { return state_->loaded_until.find(name) != state_->loaded_until.end(); });
}

void FakeEngine::set_answer_delay(milliseconds delay) {
  std::lock_guard lock(state_->mutex);
  state_->answer_delay = delay;
}

void FakeEngine::script(std::string path, Scripted script, std::size_t times) {
  if (times == 0) return;
  std::lock_guard lock(state_->mutex);
  state_->scripts.push_back(State::Pending{std::move(path), std::move(script), times});
}

void FakeEngine::clear_scripts() {
  std::lock_guard lock(state_->mutex);
  state_->scripts.clear();
}

std::size_t FakeEngine::scripts_left(std::string_view path) const {
  std::lock_guard lock(state_->mutex);
  std::size_t n = 0;
  for (const auto& p : state_->scripts) {
    if (p.path != path) continue;
    if (p.left == kEveryRequest) return kEveryRequest;
    n += p.left;
  }
  return n;
}

std::vector<ServerRequest> FakeEngine::requests() const { return server_->requests(); }

std::vector<ServerRequest> FakeEngine::requests_to(std::string_view path) const {
  auto all = server_->requests();
  std::erase_if(all, [&](const ServerRequest& r) { return r.path != path; });
  return all;
}

std::size_t FakeEngine::connections_accepted() const { return server_->connections_accepted(); }
std::size_t FakeEngine::connections_closed() const { return server_->connections_closed(); }

bool FakeEngine::wait_until(const std::function<bool()>& done, milliseconds limit) const {
  return server_->wait_until(done, limit);
}

}  // namespace zv::devnet
