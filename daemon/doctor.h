#pragma once

// `zorventis-agentd doctor`: one read-only pass over everything a node needs, in the order a
// node needs it (its configuration, the backend, its key, the engine and models, the machine),
// each check with what holds and, when it does not, what to do. It never writes the
// configuration, never takes a task and never prints a secret.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/config.h"
#include "daemon/service_secrets.h"
#include "machine/system_info.h"
#include "platform/runtime.h"
#include "platform/secrets.h"

namespace zv::daemon {

struct DoctorOptions {
  DoctorOptions() {}  // NOLINT: see Note [g++ 12 aggregates]
  std::filesystem::path config_path;
  // Also sends one tiny request of each task type to the engine.
  bool deep = false;
  // The environment overrides the node itself would apply.
  ConfigEnv env;
  // The longest any one exchange of a check may take (the key's check: the backend's word).
  std::chrono::milliseconds timeout{15'000};
  // A PEM file of authorities trusted besides the system's (tests).
  std::string extra_ca_file;
  // How helper programs (nvidia-smi) are run; tests replace it.
  ProgramRunner run = default_program_runner();
  // Where the AMD and Intel cards are read from; tests replace it.
  GraphicsSources graphics;
  // The credential store to look at; null: the system's.
  CredentialStore* credentials = nullptr;
  // Where the service's unit files and environment files are looked for.
  ServiceFileSearch service_files = machine_service_files();
};

enum class CheckState : std::uint8_t { kOk, kWarn, kFail, kSkipped };

struct CheckResult {
  std::string name;
  CheckState state = CheckState::kOk;
  std::string detail;  // what holds, or what went wrong
  std::string advice;  // what to do; empty when nothing is to be done
};

// A check as the report shows it: every secret in it replaced by "***" first, then the detail
// made printable and cut to what a screen holds, so that no cut leaves a part of a secret.
CheckResult shown_check(CheckResult check, const std::vector<std::string>& secrets);

struct DoctorReport {
  std::vector<CheckResult> checks;
  // True when no check failed: warnings and skipped checks do not stop a node.
  [[nodiscard]] bool healthy() const;
};

// Runs every check; each waits at most `options.timeout`. Blocking waits (helper programs,
// the credential store) run on the runtime's blocking pool.
Awaitable<DoctorReport> run_doctor(Runtime& runtime, DoctorOptions options);

// The report as the terminal shows it: one line a check, the advice under a check that did
// not pass, and a closing line.
std::string format_report(const DoctorReport& report);

}  // namespace zv::daemon
