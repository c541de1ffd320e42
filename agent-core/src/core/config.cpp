/*
 * Reads, checks, completes and writes the agent's settings file, and derives from it the limits
 * the agent runs with. Loading starts from built-in defaults or from the parsed file, lays
 * environment variables over them, checks the resulting addresses and finally looks up a saved
 * password; each step depends on the one before. Saving takes the other way: the settings go to
 * the file, the password to the credential store. The environment, host name and store are reached
 * through ConfigEnv, so a caller can replace them. Range limits are not applied to the stored
 * values but only in running_limits.
 */
#include "core/config.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"
#include "platform/url.h"

namespace zv {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDirName = "zorventis-agent";
constexpr const char* kFileName = "config.json";

// Copies the value at once, because the pointer from std::getenv may be invalidated by a later
// change to the environment. A variable set to nothing gives an empty string, which differs from
// an unset one.
std::optional<std::string> process_getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

// A host called alpha gives Node-alpha. A name that is not UTF-8 is replaced, because it would end
// up in a JSON string, and JSON text has to be valid Unicode.
std::string default_node_name(const ConfigEnv& env) {
  std::optional<std::string> host = env.host_name ? env.host_name() : std::nullopt;
  if (!host || host->empty() || !is_valid_utf8(*host)) return "Node-unknown";
  return "Node-" + *host;
}

// Writes null for an unset value, so the key still appears in the file.
ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

// Chains the member's name above a reader error so the text says where the problem is.
template <class T>
Result<T> in_member(Result<T> r, std::string_view key) {
  if (r) return r;
  return Error("member `" + std::string(key) + "`").caused_by(r.error());
}

// The initial values of out serve as the fallbacks for missing keys, so the defaults live in the
// struct alone. The fields are assigned only after all four reads have succeeded.
Result<AiEngineConfig> read_ai_engine(const ObjectReader& r) {
  AiEngineConfig out;
  auto provider = r.string_or("provider", out.provider);
  if (!provider) return std::move(provider).error();
  auto ollama = r.string_or("ollamaUrl", out.ollama_url);
  if (!ollama) return std::move(ollama).error();
  auto key = r.optional_string("openaiApiKey");
  if (!key) return std::move(key).error();
  auto base = r.optional_string("openaiBaseUrl");
  if (!base) return std::move(base).error();
  out.provider = std::move(*provider);
  out.ollama_url = std::move(*ollama);
  out.openai_api_key = std::move(*key);
  out.openai_base_url = std::move(*base);
  return out;
}

Result<ReconnectConfig> read_reconnect(const ObjectReader& r) {
  ReconnectConfig out;
  // The limit given to the reader is what makes the later cast to 32 bits lossless. The two delays
  // are read without such a limit and are capped in running_limits.
  auto retries = r.uint_or("maxRetries", out.max_retries, UINT32_MAX);
  if (!retries) return std::move(retries).error();
  auto base = r.uint_or("baseDelay", out.base_delay);
  if (!base) return std::move(base).error();
  auto max = r.uint_or("maxDelay", out.max_delay);
  if (!max) return std::move(max).error();
  out.max_retries = static_cast<std::uint32_t>(*retries);
  out.base_delay = *base;
  out.max_delay = *max;
  return out;
}

Result<AgentConfig> read_config(const ObjectReader& r, const ConfigEnv& env) {
  AgentConfig c;
  // Each field keeps its default when its key is missing; the first problem ends the read.
  auto text = [&](const char* key, std::string& field) -> Result<void> {
    // The field's current value is the fallback, so a missing key writes the default back
    // unchanged.
    auto v = r.string_or(key, field);
    if (!v) return std::move(v).error();
    field = std::move(*v);
    return {};
  };
  auto opt = [&](const char* key, std::optional<std::string>& field) -> Result<void> {
    auto v = r.optional_string(key);
    if (!v) return std::move(v).error();
    field = std::move(*v);
    return {};
  };
  auto list = [&](const char* key, std::vector<std::string>& field) -> Result<void> {
    auto v = r.string_list_or(key, field);
    if (!v) return std::move(v).error();
    field = std::move(*v);
    return {};
  };
  auto u64 = [&](const char* key, std::uint64_t& field) -> Result<void> {
    auto v = r.uint_or(key, field);
    if (!v) return std::move(v).error();
    field = *v;
    return {};
  };

  auto onboarding = r.boolean_or("onboardingCompleted", c.onboarding_completed);
  if (!onboarding) return std::move(onboarding).error();
  c.onboarding_completed = *onboarding;

  // The braces build a list, so all four reads have run before the loop looks at the first result.
  // The order in the list decides which of several errors is reported.
  for (Result<void> s : {text("backendUrl", c.backend_url), text("wsUrl", c.ws_url),
                         text("webDashboardUrl", c.web_dashboard_url), opt("nodeId", c.node_id)}) {
    if (!s) return std::move(s).error();
  }
  // The default name depends on the host and is therefore worked out here, and only when the key
  // is missing. A name that is present but empty stays empty.
  if (r.has("nodeName")) {
    if (Result<void> s = text("nodeName", c.node_name); !s) return std::move(s).error();
  } else {
    c.node_name = default_node_name(env);
  }
  for (Result<void> s :
       {opt("apiKey", c.api_key), opt("claimCode", c.claim_code),
        opt("claimCodeExpiresAt", c.claim_code_expires_at), opt("operatorJwt", c.operator_jwt),
        opt("loginEmail", c.login_email), opt("loginPassword", c.login_password),
        list("capabilities", c.capabilities), list("supportedModels", c.supported_models)}) {
    if (!s) return std::move(s).error();
  }

  // Absent and null both leave the choice unset, whereas an empty array is a choice of no models.
  // to_json keeps the two apart by writing the key only when the optional is set.
  if (const json* chosen = r.find("chosenModels"); chosen != nullptr && !chosen->is_null()) {
    auto names = r.string_list_or("chosenModels", {});
    if (!names) return std::move(names).error();
    c.chosen_models = std::move(*names);
  }

  // The outer result carries a wrong type and the inner optional carries absence. A missing
  // section leaves its defaults as they are.
  auto ai = r.object_or_absent("aiEngine");
  if (!ai) return std::move(ai).error();
  if (*ai) {
    auto engine = in_member(read_ai_engine(**ai), "aiEngine");
    if (!engine) return std::move(engine).error();
    c.ai_engine = std::move(*engine);
  }
  if (Result<void> s = u64("heartbeatInterval", c.heartbeat_interval); !s)
    return std::move(s).error();
  auto rc = r.object_or_absent("reconnect");
  if (!rc) return std::move(rc).error();
  if (*rc) {
    auto reconnect = in_member(read_reconnect(**rc), "reconnect");
    if (!reconnect) return std::move(reconnect).error();
    c.reconnect = *reconnect;
  }
  for (Result<void> s :
       {u64("maxConcurrentTasks", c.max_concurrent_tasks), u64("taskTimeout", c.task_timeout)}) {
    if (!s) return std::move(s).error();
  }
  auto work = r.object_or_absent("workConditions");
  if (!work) return std::move(work).error();
  if (*work) {
    // The section is parsed by its own type; in_member only adds the section's name, so that an
    // error reads from the outside in.
    auto conditions = in_member(WorkConditions::from_json(**work), "workConditions");
    if (!conditions) return std::move(conditions).error();
    c.work_conditions = std::move(*conditions);
  }
  return c;
}

}  // namespace

// Compares without regard to ASCII case and independently of the locale, so OpenAI and OPENAI
// match. Nothing is trimmed: a trailing space makes seven characters and fails the length test.
bool AiEngineConfig::uses_openai() const {
  constexpr std::string_view kOpenai = "openai";
  // Equal lengths also keep the index into kOpenai within bounds in the loop below.
  if (provider.size() != kOpenai.size()) return false;
  for (std::size_t i = 0; i < provider.size(); ++i) {
    char c = provider[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kOpenai[i]) return false;
  }
  return true;
}

// Wires in the real process environment, host name and credential store. The store is held by
// pointer and not owned, and the code using these members copes with an empty getenv or host_name
// and a null store.
ConfigEnv::ConfigEnv()
    : getenv(&process_getenv),
      host_name([] { return zv::host_name(); }),
      credentials(&system_credential_store()) {}

AgentConfig AgentConfig::defaults(const ConfigEnv& env) {
  AgentConfig c;
  c.node_name = default_node_name(env);
  return c;
}

// ordered_json keeps insertion order, so the order of the statements below is the order of keys in
// the file. A new setting needs a line here and a matching read in read_config, or it is lost on
// the next save.
ordered_json AgentConfig::to_json() const {
  ordered_json ai = ordered_json::object();
  ai["provider"] = ai_engine.provider;
  ai["ollamaUrl"] = ai_engine.ollama_url;
  ai["openaiApiKey"] = optional_text(ai_engine.openai_api_key);
  ai["openaiBaseUrl"] = optional_text(ai_engine.openai_base_url);

  ordered_json rc = ordered_json::object();
  rc["maxRetries"] = reconnect.max_retries;
  rc["baseDelay"] = reconnect.base_delay;
  rc["maxDelay"] = reconnect.max_delay;

  ordered_json j = ordered_json::object();
  j["onboardingCompleted"] = onboarding_completed;
  j["backendUrl"] = backend_url;
  j["wsUrl"] = ws_url;
  j["webDashboardUrl"] = web_dashboard_url;
  j["nodeId"] = optional_text(node_id);
  j["nodeName"] = node_name;
  j["apiKey"] = optional_text(api_key);
  j["claimCode"] = optional_text(claim_code);
  j["claimCodeExpiresAt"] = optional_text(claim_code_expires_at);
  j["operatorJwt"] = optional_text(operator_jwt);
  j["loginEmail"] = optional_text(login_email);
  // Null even when a password is held in memory; save() passes it to the credential store.
  // read_config still accepts one that is already present in a file.
  j["loginPassword"] = nullptr;
  j["capabilities"] = capabilities;
  j["supportedModels"] = supported_models;
  // Written only once the operator chose, so that other files stay as they were.
  if (chosen_models) j["chosenModels"] = *chosen_models;
  j["aiEngine"] = std::move(ai);
  j["heartbeatInterval"] = heartbeat_interval;
  j["reconnect"] = std::move(rc);
  j["maxConcurrentTasks"] = max_concurrent_tasks;
  j["taskTimeout"] = task_timeout;
  // Left out when there are no conditions, and read_config takes the missing section as the
  // default.
  if (!work_conditions.none()) j["workConditions"] = work_conditions.to_json();
  return j;
}

Result<std::string> AgentConfig::to_text() const { return dump_pretty(to_json()); }

// Does not apply the environment or check addresses; load() does both afterwards.
Result<AgentConfig> AgentConfig::parse(std::string_view text, const ConfigEnv& env) {
  auto parsed = parse_json(text);
  if (!parsed) {
    // The parser quotes the token it stopped in, which can be part of a key or token held in
    // the file; the position alone locates the problem.
    std::string description = parsed.error().top();
    // Cuts from the marker to the end of the message and keeps what stands before it. This depends
    // on the parser's exact wording, so the two have to change together.
    if (auto pos = description.find("; last read: "); pos != std::string::npos) {
      description.erase(pos);
    }
    return Error(std::move(description));
  }
  // The reader refers to the value and duplicates inside parsed, which stays alive until
  // read_config has built its own result.
  auto reader = ObjectReader::open(parsed->value, &parsed->duplicates, "");
  if (!reader) return std::move(reader).error();
  return read_config(*reader, env);
}

// Works on a copy, so the configuration keeps what the operator wrote and a later save does not
// rewrite it with the clamped numbers.
RunningLimits running_limits(const AgentConfig& config) {
  RunningLimits out;
  // A setting of 0 becomes 1, so at least one task can run.
  out.max_concurrent_tasks =
      std::clamp<std::uint64_t>(config.max_concurrent_tasks, 1, kMaxTaskLimit);
  // The clamp comes before the conversion because std::chrono::seconds counts in a signed type,
  // where a huge unsigned value would not fit. A timeout of 0 becomes one second.
  out.task_timeout =
      std::chrono::seconds(std::clamp<std::uint64_t>(config.task_timeout, 1, kMaxPeriodSeconds));
  out.heartbeat_interval = std::chrono::seconds(
      std::clamp<std::uint64_t>(config.heartbeat_interval, 1, kMaxPeriodSeconds));
  out.reconnect = config.reconnect;
  // Only an upper bound is applied to the delays, so 0 stays 0. The number of retries passes
  // through as it is.
  out.reconnect.base_delay = std::min(out.reconnect.base_delay, kMaxReconnectDelayMs);
  out.reconnect.max_delay = std::min(out.reconnect.max_delay, kMaxReconnectDelayMs);
  return out;
}

// Names the variables that apply_env_overrides copies into the two key fields. Reading another
// secret there calls for an entry here.
std::vector<std::string> secret_environment_variables() { return {"API_KEY", "OPENAI_API_KEY"}; }

void AgentConfig::apply_env_overrides(const ConfigEnv& env) {
  if (!env.getenv) return;
  // Unset and non-UTF-8 values are both ignored and leave the setting alone. An empty value is
  // valid UTF-8 and does override, so an empty NODE_NAME clears the name.
  auto var = [&](const char* name) -> std::optional<std::string> {
    auto v = env.getenv(name);
    if (!v || !is_valid_utf8(*v)) return std::nullopt;
    return v;
  };
  if (auto v = var("BACKEND_URL")) backend_url = std::move(*v);
  if (auto v = var("WS_URL")) ws_url = std::move(*v);
  if (auto v = var("NODE_NAME")) node_name = std::move(*v);
  if (auto v = var("API_KEY")) api_key = std::move(*v);
  if (auto v = var("OLLAMA_URL")) ai_engine.ollama_url = std::move(*v);
  if (auto v = var("OPENAI_API_KEY")) ai_engine.openai_api_key = std::move(*v);
}

Result<AgentConfig> AgentConfig::load(const fs::path& path, const ConfigEnv& env) {
  std::error_code ec;
  AgentConfig c;
  // Only a path that is certainly missing means "no file yet"; anything unclear is read and
  // reported as a read failure.
  if (!fs::exists(path, ec) && !ec) {
    c = defaults(env);
  } else {
    auto text = read_whole_file(path);
    if (!text) return Error("reading config from " + path.string()).caused_by(text.error());
    auto parsed = parse(*text, env);
    if (!parsed) {
      return Error("parsing config JSON at " + path.string()).caused_by(parsed.error());
    }
    c = std::move(*parsed);
  }
  // Has to come before the address checks, so that addresses taken from the environment are
  // checked as well.
  c.apply_env_overrides(env);
  // A password in an address would travel in every log line and error that names it; an
  // address that does not parse could hide one where no check sees it. Either is refused here,
  // naming the setting but never repeating its value.
  const struct {
    const char* name;
    const std::string* address;
    const UrlSchemes* schemes;
  } addresses[] = {
      {"backendUrl", &c.backend_url, &kHttpSchemes},
      {"wsUrl", &c.ws_url, &kWsSchemes},
      {"aiEngine.ollamaUrl", &c.ai_engine.ollama_url, &kHttpSchemes},
      {"aiEngine.openaiBaseUrl",
       c.ai_engine.openai_base_url ? &*c.ai_engine.openai_base_url : nullptr, &kHttpSchemes},
  };
  // The table points into c, so c must not be moved or have these fields replaced until the loop
  // is done. An unset openaiBaseUrl is a null pointer and is skipped.
  for (const auto& [name, address, schemes] : addresses) {
    if (address == nullptr) continue;
    // Tested before parsing, so that an address with a user name gets this specific message and
    // not the general one.
    if (has_user_info(*address)) {
      return Error("config at " + path.string())
          .caused_by(std::string(name) + " must not hold a user name or password");
    }
    if (auto target = parse_net_target(*address, *schemes); !target) {
      return Error("config at " + path.string())
          .caused_by(Error(std::string(name) + " is not a usable address").caused_by(target.error()));
    }
  }
  // A password from the file wins over the store. The lookup needs loginEmail as its account name,
  // so without one nothing is fetched.
  if (!c.login_password && c.login_email && env.credentials != nullptr) {
    // A store that cannot answer only means no saved password.
    auto stored = env.credentials->get_password(kPasswordService, *c.login_email);
    if (stored) c.login_password = std::move(*stored);
  }
  return c;
}

Result<void> AgentConfig::save(const fs::path& path, const ConfigEnv& env) const {
  const fs::path dir = path.parent_path();
  // A bare file name has an empty parent path, and then there is no directory to create.
  if (!dir.empty()) {
    if (Result<void> st = create_private_dirs(dir); !st) {
      return Error("creating config directory " + dir.string()).caused_by(st.error());
    }
  }
  // The text is produced before the store or the file is touched, so a value that cannot be
  // serialized leaves both as they were.
  auto text = to_text();
  if (!text) return Error("serializing config to JSON").caused_by(text.error());
  if (login_password && login_email && env.credentials != nullptr) {
    // Deliberately ignored on failure: without a working store the password is not persisted
    // and the operator signs in again; it is never written to the file instead.
    (void)env.credentials->set_password(kPasswordService, *login_email, *login_password);
  }
  // The mode gives the owner read and write access and others none, as the file holds API keys and
  // tokens. Replacing it in one step keeps a reader from seeing half a file.
  if (Result<void> st = replace_file_atomically(path, *text, 0600); !st) {
    return Error("writing config to " + path.string()).caused_by(st.error());
  }
  return {};
}

// Falls back to the current directory when no user configuration directory is known. The path is
// only composed here; save() creates the directories.
fs::path config_path(const PathEnv& env) {
  fs::path base = user_config_dir(env).value_or(fs::path("."));
  return base / kDirName / kFileName;
}

}  // namespace zv
