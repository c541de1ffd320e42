#pragma once

// The agent's one persistent record, its JSON file form, where the file lives, and loading with
// environment overrides and atomic saving.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/work_conditions.h"
#include "platform/json.h"
#include "platform/paths.h"
#include "platform/result.h"
#include "platform/secrets.h"

namespace zv {

// The service name under which the operator's password is kept in the credential store; the
// account is the operator's sign-in e-mail address.
inline constexpr const char* kPasswordService = "zorventis-agent";

struct AiEngineConfig {
  // Compared without regard to letter case: "openai" selects the OpenAI-compatible provider,
  // anything else the Ollama provider.
  std::string provider = "ollama";
  std::string ollama_url = "http://127.0.0.1:11434";
  std::optional<std::string> openai_api_key;
  std::optional<std::string> openai_base_url;

  [[nodiscard]] bool uses_openai() const;
  friend bool operator==(const AiEngineConfig&, const AiEngineConfig&) = default;
};

struct ReconnectConfig {
  std::uint32_t max_retries = 10;
  std::uint64_t base_delay = 1000;  // milliseconds
  std::uint64_t max_delay = 30000;  // milliseconds
  friend bool operator==(const ReconnectConfig&, const ReconnectConfig&) = default;
};

// The hardware summary sent at registration; lives in memory only.
struct HardwareSummary {
  std::string cpu;
  std::string gpu;
  double memory = 0;      // GB, one decimal
  double gpu_memory = 0;  // GB, one decimal
  friend bool operator==(const HardwareSummary&, const HardwareSummary&) = default;
};

// What a running node makes of the file's numbers; the file keeps what was written. Beyond
// these bounds a clock or the queue's capacity would overflow (every task timed out at once,
// or every task refused): at least 1 and at most 1,024 tasks at once, a task time limit and a
// heartbeat period from 1 s to one day, reconnect delays of at most one hour.
inline constexpr std::uint64_t kMaxTaskLimit = 1024;
inline constexpr std::uint64_t kMaxPeriodSeconds = 86'400;
inline constexpr std::uint64_t kMaxReconnectDelayMs = 3'600'000;

struct AgentConfig;
struct RunningLimits {
  std::uint64_t max_concurrent_tasks = 1;
  std::chrono::seconds task_timeout{120};
  std::chrono::seconds heartbeat_interval{30};
  ReconnectConfig reconnect;
};
RunningLimits running_limits(const AgentConfig& config);

// The environment variables that can hand the agent a secret ("API_KEY", "OPENAI_API_KEY"),
// which the programs it starts are not given (see hide_from_children).
std::vector<std::string> secret_environment_variables();

// What loading and saving use from the outside world. The default reads the process
// environment, the machine's host name and the system credential store; tests replace them.
struct ConfigEnv {
  ConfigEnv();

  // A variable's raw value, nullopt when unset.
  std::function<std::optional<std::string>(const char* name)> getenv;
  // The machine's host name, nullopt when it cannot be read.
  std::function<std::optional<std::string>()> host_name;
  // Where the operator's password is kept; nullptr keeps it nowhere. Not owned.
  CredentialStore* credentials = nullptr;
};

struct AgentConfig {
  bool onboarding_completed = false;
  std::string backend_url = "http://127.0.0.1:6000";
  std::string ws_url = "ws://127.0.0.1:6000";
  std::string web_dashboard_url = "http://localhost:6001";
  std::optional<std::string> node_id;
  std::string node_name;  // "Node-<host name>" by default
  std::optional<std::string> api_key;
  std::optional<std::string> claim_code;
  std::optional<std::string> claim_code_expires_at;
  std::optional<std::string> operator_jwt;
  std::optional<std::string> login_email;
  std::optional<std::string> login_password;
  std::vector<std::string> capabilities = {"chat", "completion"};
  std::vector<std::string> supported_models = {"llama2", "mistral"};
  // The operator's own choice of models to offer (installed names, without ":latest"), the
  // default first. Absent: every installed model, as found at each agent start.
  std::optional<std::vector<std::string>> chosen_models;
  AiEngineConfig ai_engine;
  std::uint64_t heartbeat_interval = 30;  // seconds
  ReconnectConfig reconnect;
  std::uint64_t max_concurrent_tasks = 1;
  std::uint64_t task_timeout = 120;  // seconds
  // When the node may take work; written only once something is set, so that other files stay
  // as they were.
  WorkConditions work_conditions;
  // Never in the file.
  std::optional<HardwareSummary> specs;

  // Every default, with the node name taken from `env`'s host name.
  static AgentConfig defaults(const ConfigEnv& env = ConfigEnv());

  // The file form: every key in declaration order, null for absent optionals, `specs` left
  // out, and `loginPassword` always null (the password lives in the credential store).
  [[nodiscard]] ordered_json to_json() const;
  // The file text: two-space pretty JSON without a trailing newline.
  [[nodiscard]] Result<std::string> to_text() const;

  // Reads the file form strictly: a member given twice, a wrong type, an integer out of range
  // or null for a field that is not optional is an error; missing keys take their defaults and
  // unknown keys are ignored. No environment override and no credential lookup is applied.
  static Result<AgentConfig> parse(std::string_view text, const ConfigEnv& env = ConfigEnv());

  // Sets the fields named by the six environment variables that are set to valid UTF-8.
  void apply_env_overrides(const ConfigEnv& env);

  // The defaults when no file exists at `path`, else the parsed file; then the environment
  // overrides. A null `loginPassword` is looked up in the credential store for `loginEmail`;
  // a store that cannot answer leaves it absent. May block while the store answers.
  static Result<AgentConfig> load(const std::filesystem::path& path,
                                  const ConfigEnv& env = ConfigEnv());

  // Replaces the file at `path` atomically (a temporary file in the same directory, synced,
  // then renamed over it), so readers and concurrent savers never see a partial file; the file
  // is created 0600 and missing directories 0700. A present password with an e-mail address is
  // stored in the credential store; when the store cannot keep it the save still succeeds and
  // the password is simply not persisted (it is never written in clear).
  [[nodiscard]] Result<void> save(const std::filesystem::path& path,
                                  const ConfigEnv& env = ConfigEnv()) const;

  friend bool operator==(const AgentConfig&, const AgentConfig&) = default;
};

// "<per-user config dir>/zorventis-agent/config.json", or "./zorventis-agent/config.json" when
// the per-user directory cannot be determined. Does not touch the file system.
std::filesystem::path config_path(const PathEnv& env = PathEnv());

}  // namespace zv
