#include "daemon/doctor.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include "agent/agent.h"
#include "ai_engine/engine.h"
#include "machine/ollama_setup.h"
#include "node/backend_client.h"
#include "node/handshake.h"
#include "node/node_session.h"
#include "platform/channel.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/proxy.h"
#include "platform/text.h"
#include "platform/timeout.h"
#include "platform/url.h"

namespace zv::daemon {

namespace {

namespace fs = std::filesystem;

// Outside text in a line of the report: escaped, and never longer than a screen's worth.
constexpr std::size_t kMaxDetail = 400;

// The detail is kept as it came; shown_check() hides and cuts it once the report is whole.
CheckResult result(std::string name, CheckState state, std::string detail,
                   std::string advice = {}) {
  return CheckResult{std::move(name), state, std::move(detail), std::move(advice)};
}
CheckResult ok(std::string name, std::string detail) {
  return result(std::move(name), CheckState::kOk, std::move(detail));
}
CheckResult skipped(std::string name, std::string why) {
  return result(std::move(name), CheckState::kSkipped, std::move(why));
}

std::string mode_text(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// The file itself, before anything of it is read: a plain file only its owner can read, since
// it holds the node's key.
std::optional<CheckResult> check_config_file(const fs::path& path) {
  const std::string name = "config file";
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return result(name, CheckState::kFail, "no file at " + path.string(),
                  "start the node once to write one, or pass --config PATH");
  }
  if (!S_ISREG(st.st_mode)) {
    return result(name, CheckState::kFail, path.string() + " is not a plain file",
                  "point --config at the configuration file itself");
  }
  if ((st.st_mode & 077) != 0) {
    return result(name, CheckState::kFail,
                  path.string() + " can be read by others (mode " + mode_text(st.st_mode) +
                      "); it holds the node's key",
                  "chmod 600 " + path.string());
  }
  return std::nullopt;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// Runs a blocking job with a time limit that holds even when the job never returns (a wedged
// credential store): the job hands its result over a channel, and the wait ends at the limit.
template <class F, class R = std::invoke_result_t<F>>
Awaitable<std::optional<R>> blocking_within(Runtime& runtime, F job,
                                            std::chrono::milliseconds limit) {
  auto [tx, rx] = Channel<R>::create(runtime.executor());
  asio::post(runtime.blocking_pool(),
             [job = std::move(job), tx = std::move(tx)]() mutable { tx.push(job()); });
  auto waited = co_await with_timeout(rx.recv(), limit);
  if (!waited || !*waited) co_return std::nullopt;
  co_return std::move(**waited);
}

}  // namespace

CheckResult shown_check(CheckResult check, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto* text : {&check.detail, &check.advice}) {
      for (auto at = text->find(secret); at != std::string::npos; at = text->find(secret, at)) {
        text->replace(at, secret.size(), "***");
      }
    }
  }
  check.detail = printable(check.detail, kMaxDetail);
  return check;
}

namespace {

class Doctor {
 public:
  Doctor(Runtime& runtime, DoctorOptions options)
      : runtime_(runtime), options_(std::move(options)) {}

  Awaitable<DoctorReport> run() {
    const bool loaded = co_await check_config();
    check_service_secrets();
    if (loaded) {
      co_await check_backend();
      co_await check_key();
      co_await check_engine();
      co_await check_tasks();
    }
    co_await check_gpu();
    co_await check_credentials();
    co_return hide_secrets(std::move(report_));
  }

 private:
  void add(CheckResult r) { report_.checks.push_back(std::move(r)); }

  HttpClient::Options http_options() const {
    HttpClient::Options o;
    o.timeout = options_.timeout;
    o.extra_ca_file = options_.extra_ca_file;
    return o;
  }

  Awaitable<bool> check_config() {
    if (auto bad = check_config_file(options_.config_path)) {
      add(std::move(*bad));
      co_return false;
    }
    auto loaded = AgentConfig::load(options_.config_path, options_.env);
    if (!loaded) {
      add(result("config file", CheckState::kFail, loaded.error().chain(),
                 "mend the file (it is JSON), or move it aside so that the node writes a new "
                 "one"));
      co_return false;
    }
    config_ = std::move(*loaded);
    add(ok("config file", options_.config_path.string() + " (mode 0600)"));
    co_return true;
  }

  // A key or a proxy's password given to the service where every user can read it.
  void check_service_secrets() {
    const auto exposed = exposed_service_secrets(options_.service_files);
    const std::string name = "service secrets";
    if (exposed.empty()) {
      add(ok(name, "none in a unit, drop-in or environment file that every user can read"));
      return;
    }
    std::string detail;
    for (const auto& e : exposed) {
      if (!detail.empty()) detail += "; ";
      detail += join(e.names, ", ") + " in " + e.file.string();
    }
    detail += ": every user can read ";
    detail += exposed.size() == 1 ? "it" : "them";
    add(result(name, CheckState::kWarn, detail,
               "move these settings to " + std::string(kSystemEnvironmentFile) +
                   " (sudo install -m 0600 /dev/null to create it), or for the user service "
                   "to ~/.config/zorventis-agent/environment (chmod 600), and delete them where "
                   "they are; a drop-in's Environment= is also shown by `systemctl show`"));
  }

  // One request to the backend's health address tells the address, TLS and the API apart by
  // where it failed.
  Awaitable<void> check_backend() {
    const std::string url = config_.backend_url;
    auto target = parse_net_target(url, kHttpSchemes);
    if (!target) {
      add(result("backend address", CheckState::kFail, target.error().chain(),
                 "set backendUrl (or BACKEND_URL) to the backend's https address"));
      add(skipped("backend TLS", "no address"));
      add(skipped("backend API", "no address"));
      co_return;
    }
    auto o = http_options();
    o.cross_origin_redirects = false;
    BackendClient client(runtime_.executor(), url, o);
    auto answer = co_await client.health();
    const std::string chain = answer ? std::string() : answer.error().chain();
    const bool unresolved = chain.find("resolving ") != std::string::npos;
    const bool tls_failed = chain.find("TLS handshake") != std::string::npos;
    if (unresolved) {
      add(result("backend address", CheckState::kFail, chain,
                 "check backendUrl (or BACKEND_URL) and this machine's name service"));
      add(skipped("backend TLS", "the address did not resolve"));
      add(skipped("backend API", "the address did not resolve"));
      co_return;
    }
    // Behind a proxy the proxy resolves the name, as it does for the node.
    std::string reached_how;
    if (const auto via =
            process_proxy_settings().for_destination(target->tls, target->host, target->port)) {
      if (!*via) {
        add(result("backend address", CheckState::kFail, via->error().chain(),
                   "mend or unset the proxy variable (https_proxy, http_proxy)"));
        add(skipped("backend TLS", "no usable proxy"));
        add(skipped("backend API", "no usable proxy"));
        co_return;
      }
      reached_how = ", through the proxy " + (*via)->display();
    }
    add(ok("backend address", target->host + " port " + target->port + reached_how));
    if (!target->tls) {
      if (is_loopback_host(target->host)) {
        add(skipped("backend TLS", "plain http on this machine"));
      } else {
        add(result("backend TLS", CheckState::kWarn,
                   "plain http: the node's key crosses the network unencrypted",
                   "use the backend's https address"));
      }
    } else if (tls_failed) {
      add(result("backend TLS", CheckState::kFail, chain,
                 "the backend's certificate is not trusted here: check the address, the "
                 "system's certificate authorities (ca-certificates) and the clock"));
      add(skipped("backend API", "no TLS connection"));
      co_return;
    } else if (answer) {
      add(ok("backend TLS", "certificate verified for " + target->host));
    } else {
      add(skipped("backend TLS", "no connection"));
    }
    if (!answer) {
      add(result("backend API", CheckState::kFail, chain,
                 "check that the backend runs and that this machine may reach it"));
      co_return;
    }
    if (answer->status >= 500) {
      add(result("backend API", CheckState::kFail,
                 "/api/v1/health answered " + std::to_string(answer->status),
                 "the backend has a problem of its own: try again later"));
      co_return;
    }
    backend_up_ = true;
    add(ok("backend API", "/api/v1/health answered " + std::to_string(answer->status)));
  }

  // Opens the node's connection with its key and waits for the backend's word, then closes it
  // at once: the check takes no task.
  Awaitable<void> check_key() {
    const std::string name = "node key";
    if (!config_.api_key || config_.api_key->empty()) {
      add(result(name, CheckState::kWarn, "no key yet",
                 "start the node: it registers with the backend and keeps its key"));
      co_return;
    }
    if (!backend_up_) {
      add(skipped(name, "the backend was not reached"));
      co_return;
    }
    auto [tx, rx] = Channel<AgentEvent>::create(runtime_.executor());
    NodeSession::Options so;
    so.ws.handshake_timeout = options_.timeout;
    so.ws.extra_ca_file = options_.extra_ca_file;
    ReconnectConfig no_retries;
    no_retries.max_retries = 0;
    auto session =
        NodeSession::create(runtime_.executor(), config_.ws_url, no_retries, std::move(tx), so);
    auto connected = co_await session->connect(config_.api_key);
    if (!connected) {
      co_await session->close();
      add(result(name, CheckState::kFail, connected.error().chain(),
                 "check wsUrl (or WS_URL) and that the backend accepts WebSocket connections"));
      co_return;
    }
    const HandshakeOutcome outcome = co_await wait_for_handshake(rx, options_.timeout);
    co_await session->close();
    if (std::holds_alternative<HandshakeAccepted>(outcome)) {
      add(ok(name, "accepted by the backend"));
    } else if (const auto* refused = std::get_if<HandshakeAuthRejected>(&outcome)) {
      add(result(name, CheckState::kFail,
                 "refused by the backend (close code " + std::to_string(refused->code) + ")",
                 "the key was revoked or belongs to another backend: remove apiKey from the "
                 "configuration (or unset API_KEY) so that the node registers again"));
    } else {
      add(result(name, CheckState::kFail, std::get<HandshakeFailed>(outcome).message,
                 "check wsUrl (or WS_URL) and the backend"));
    }
  }

  Awaitable<void> check_engine() {
    const auto& engine = config_.ai_engine;
    HttpClient http(runtime_.executor(), http_options());
    if (engine.provider == "openai") {
      const std::string base = trim_trailing_slashes(
          engine.openai_base_url.value_or(AiEngineSettings().openai_default_base_url));
      HttpRequest request("GET", base + "/v1/models");
      request.headers.push_back(
          {"Authorization",
           "Bearer " + engine.openai_api_key.value_or(AiEngineSettings().openai_placeholder_key)});
      auto answer = co_await http.send(std::move(request));
      if (!answer) {
        add(result("engine", CheckState::kFail, answer.error().chain(),
                   "check aiEngine.openaiBaseUrl and this machine's access to it"));
      } else if (answer->status == 401 || answer->status == 403) {
        add(result("engine", CheckState::kFail,
                   base + " refused the key (" + std::to_string(answer->status) + ")",
                   "set aiEngine.openaiApiKey (or OPENAI_API_KEY) to a valid key"));
      } else if (!answer->is_success()) {
        add(result("engine", CheckState::kFail,
                   base + "/v1/models answered " + std::to_string(answer->status),
                   "check aiEngine.openaiBaseUrl"));
      } else {
        engine_up_ = true;
        add(ok("engine", "OpenAI-compatible service at " + base));
      }
      add(skipped("models", "the service chooses its own models"));
      co_return;
    }

    const std::string base = trim_trailing_slashes(engine.ollama_url);
    auto answer = co_await http.get(base + "/api/version");
    if (!answer || !answer->is_success()) {
      add(result("engine", CheckState::kFail,
                 answer ? "/api/version answered " + std::to_string(answer->status)
                        : answer.error().chain(),
                 "start the engine (ollama serve), or check aiEngine.ollamaUrl (or OLLAMA_URL)"));
      add(skipped("models", "the engine was not reached"));
      co_return;
    }
    engine_up_ = true;
    std::string version = "unknown";
    if (auto body = parse_json(answer->body); body && body->value.is_object()) {
      const auto it = body->value.find("version");
      if (it != body->value.end() && it->is_string()) version = it->get<std::string>();
    }
    add(ok("engine", "Ollama " + version + " at " + base));

    OllamaSetup::Options so;
    so.status_timeout = options_.timeout;
    OllamaSetup setup(runtime_.executor(), runtime_.blocking_pool(), base, so);
    auto models = co_await setup.list_models();
    if (!models) {
      add(result("models", CheckState::kFail, models.error().chain(), "restart the engine"));
      co_return;
    }
    std::vector<std::string> installed;
    for (const auto& m : *models) installed.push_back(m.name);
    const auto is_installed = [&installed](const std::string& wanted) {
      return std::any_of(installed.begin(), installed.end(), [&](const std::string& name) {
        return name == wanted || name == wanted + ":latest";
      });
    };
    if (installed.empty()) {
      add(result("models", CheckState::kFail, "no model is installed",
                 "download one: ollama pull qwen2.5:0.5b (or use the desktop program's wizard)"));
      co_return;
    }
    if (config_.chosen_models) {
      std::vector<std::string> missing;
      for (const auto& m : *config_.chosen_models) {
        if (!is_installed(m)) missing.push_back(m);
      }
      if (!missing.empty()) {
        add(result(
            "models", CheckState::kFail, "chosen but not installed: " + join(missing, ", "),
            "ollama pull " + missing.front() + ", or change chosenModels in the configuration"));
        co_return;
      }
      task_model_ =
          config_.chosen_models->empty() ? installed.front() : config_.chosen_models->front();
      add(ok("models", join(*config_.chosen_models, ", ") + " (chosen, installed)"));
      co_return;
    }
    task_model_ = installed.front();
    add(ok("models", join(installed, ", ") + " (all installed are offered)"));
  }

  // One tiny request of each type. A type the node offers must work; the others only warn.
  Awaitable<void> check_tasks() {
    static constexpr const char* kTypes[] = {"chat", "completion", "embedding"};
    if (!options_.deep) {
      for (const char* type : kTypes) add(skipped(std::string(type) + " task", "ask with --deep"));
      co_return;
    }
    if (!engine_up_) {
      for (const char* type : kTypes) {
        add(skipped(std::string(type) + " task", "the engine was not reached"));
      }
      co_return;
    }
    AiEngineSettings settings = engine_settings_for(config_.ai_engine);
    settings.ollama_http.timeout = std::max(settings.ollama_http.timeout, options_.timeout);
    auto engine = AiEngine::create(runtime_.executor(), settings);
    if (!engine) {
      add(result("chat task", CheckState::kFail, engine.error().chain()));
      co_return;
    }
    const std::string model =
        task_model_.empty() ? (config_.supported_models.empty() ? std::string("default")
                                                                : config_.supported_models.front())
                            : task_model_;
    for (const char* type : kTypes) {
      const auto started = Clock::now();
      Result<void> outcome;
      if (std::string_view(type) == "chat") {
        std::vector<ChatMessage> messages{ChatMessage{"user", "Say OK."}};
        auto r = co_await (*engine)->chat(model, std::move(messages), 8, 0.0f);
        if (!r) outcome = std::move(r).error();
      } else if (std::string_view(type) == "completion") {
        auto r = co_await (*engine)->complete(model, "Say OK.", 8, 0.0f);
        if (!r) outcome = std::move(r).error();
      } else {
        auto r = co_await (*engine)->embed(model, "OK");
        if (!r) outcome = std::move(r).error();
      }
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
      const std::string name = std::string(type) + " task";
      if (outcome) {
        add(ok(name, model + " answered in " + std::to_string(ms) + " ms"));
        continue;
      }
      const bool offered = std::find(config_.capabilities.begin(), config_.capabilities.end(),
                                     type) != config_.capabilities.end();
      add(result(name, offered ? CheckState::kFail : CheckState::kWarn, outcome.error().chain(),
                 offered ? "the node offers " + std::string(type) +
                               " tasks: use a model that serves them, or remove the type from "
                               "capabilities"
                         : std::string()));
    }
  }

  // Every card of every vendor, as the registration and the window see them.
  Awaitable<void> check_gpu() {
    const ProgramRunner run = options_.run;
    const GraphicsSources graphics = options_.graphics;
    auto job = [run, graphics] {
      auto probe = make_system_probe();
      return detect_hardware(*probe, run, graphics).cards;
    };
    auto found = co_await blocking_within(runtime_, std::move(job), options_.timeout);
    if (!found) {
      add(result("GPU", CheckState::kWarn, "nvidia-smi did not answer in time",
                 "check the card's driver (nvidia-smi)"));
      co_return;
    }
    std::vector<std::string> shown;
    for (const auto& card : *found) shown.push_back(card_text(card));
    const bool usable = registration_card(*found) != nullptr;
    if (found->empty()) {
      add(result("GPU", CheckState::kWarn, "no graphics card detected: models run on the CPU"));
    } else if (!usable) {
      add(result("GPU", CheckState::kWarn,
                 join(shown, "; ") + ": no card of its own, models run on the CPU"));
    } else {
      add(ok("GPU", join(shown, "; ")));
    }
  }

  // "AMD Radeon RX 7900 XTX (24.0 GB, 23.0 GB free, 45 °C)", "Intel UHD Graphics (integrated)".
  static std::string card_text(const GraphicsCard& card) {
    const auto gb = [](double v) {
      char text[32];
      std::snprintf(text, sizeof text, "%.1f GB", v);
      return std::string(text);
    };
    std::vector<std::string> figures;
    if (card.integrated) {
      figures.push_back("integrated, shares system memory");
    } else {
      figures.push_back(card.memory_gb > 0 ? gb(card.memory_gb) : "memory unknown");
      if (card.free_memory_gb) figures.push_back(gb(*card.free_memory_gb) + " free");
      if (card.temperature_c) {
        figures.push_back(std::to_string(static_cast<int>(std::lround(*card.temperature_c))) +
                          " \u00b0C");
      }
    }
    return card.name + " (" + join(figures, ", ") + ")";
  }

  Awaitable<void> check_credentials() {
    CredentialStore* store = options_.credentials;
    auto job = [store]() -> Result<bool> {
      CredentialStore& s = store != nullptr ? *store : system_credential_store();
      auto got = s.get_password(kPasswordService, "doctor");
      if (!got) return std::move(got).error();
      return true;
    };
    auto asked = co_await blocking_within(runtime_, std::move(job), options_.timeout);
    const std::string note =
        "the desktop program keeps the operator's password there; the "
        "daemon does not need it";
    if (!asked) {
      add(result("credential store", CheckState::kWarn, "the store did not answer in time", note));
    } else if (!*asked) {
      add(result("credential store", CheckState::kWarn, asked->error().chain(), note));
    } else {
      add(ok("credential store", "available"));
    }
  }

  // Whatever a check quoted (an address, an answer), no secret of the configuration leaves.
  DoctorReport hide_secrets(DoctorReport report) const {
    std::vector<std::string> secrets;
    for (const auto& s : {config_.api_key, config_.operator_jwt, config_.login_password,
                          config_.ai_engine.openai_api_key}) {
      if (s && s->size() >= 4) secrets.push_back(*s);
    }
    for (auto& check : report.checks) check = shown_check(std::move(check), secrets);
    return report;
  }

  static std::string join(const std::vector<std::string>& items, const char* separator) {
    std::string out;
    for (const auto& item : items) {
      if (!out.empty()) out += separator;
      out += item;
    }
    return out;
  }

  Runtime& runtime_;
  DoctorOptions options_;
  AgentConfig config_;
  DoctorReport report_;
  bool backend_up_ = false;
  bool engine_up_ = false;
  std::string task_model_;
};

const char* state_word(CheckState state) {
  switch (state) {
    case CheckState::kOk:
      return "ok";
    case CheckState::kWarn:
      return "warn";
    case CheckState::kFail:
      return "FAIL";
    case CheckState::kSkipped:
      return "-";
  }
  return "?";
}

}  // namespace

bool DoctorReport::healthy() const {
  return std::none_of(checks.begin(), checks.end(),
                      [](const CheckResult& c) { return c.state == CheckState::kFail; });
}

Awaitable<DoctorReport> run_doctor(Runtime& runtime, DoctorOptions options) {
  auto doctor = std::make_unique<Doctor>(runtime, std::move(options));
  DoctorReport report = co_await doctor->run();
  co_return report;
}

std::string format_report(const DoctorReport& report) {
  std::size_t width = 0;
  for (const auto& c : report.checks) width = std::max(width, c.name.size());
  std::string out;
  int failed = 0;
  int warned = 0;
  for (const auto& c : report.checks) {
    failed += c.state == CheckState::kFail ? 1 : 0;
    warned += c.state == CheckState::kWarn ? 1 : 0;
    std::string word = state_word(c.state);
    word.resize(6, ' ');
    std::string name = c.name;
    name.resize(width + 2, ' ');
    out += "  " + word + name + c.detail + "\n";
    if (!c.advice.empty() && c.state != CheckState::kOk && c.state != CheckState::kSkipped) {
      out += "  " + std::string(6 + width + 2, ' ') + "-> " + c.advice + "\n";
    }
  }
  if (failed == 0) {
    out += warned == 0 ? "Everything the node needs holds.\n"
                       : "Everything the node needs holds (" + std::to_string(warned) +
                             (warned == 1 ? " warning).\n" : " warnings).\n");
  } else {
    out += std::to_string(failed) + (failed == 1 ? " check failed" : " checks failed") +
           ": the node cannot work as configured.\n";
  }
  return out;
}

}  // namespace zv::daemon
