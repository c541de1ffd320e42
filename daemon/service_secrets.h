#pragma once

// Secrets handed to the service where every user of the machine can read them: an API key or a
// proxy's password in a unit drop-in (world-readable, and printed by `systemctl show` to
// anyone) or in an environment file left readable. The safe place is the environment file the
// units name, readable by its owner alone.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zv::daemon {

// The system service's private environment file; the user service's is
// $XDG_CONFIG_HOME/zorventis-agent/environment.
inline constexpr const char* kSystemEnvironmentFile = "/etc/zorventis-agent/environment";

struct ServiceFileSearch {
  // The machine's root; tests lay out a tree of their own.
  std::filesystem::path root = "/";
  // The user's configuration directory ($XDG_CONFIG_HOME or ~/.config, as the machine has it,
  // not under `root`); empty: the user service is not looked at.
  std::filesystem::path user_config;
};

// This machine's: its root and this user's configuration directory.
ServiceFileSearch machine_service_files();

struct ExposedSecret {
  std::filesystem::path file;      // as the machine names it (without `root`)
  std::vector<std::string> names;  // the settings it holds, never their values
};

// The names of the secret settings that `text` (a unit file or an environment file) gives a
// value: API_KEY, OPENAI_API_KEY, and any proxy variable whose address carries a user or a
// password. Comment lines are skipped.
std::vector<std::string> secret_settings_in(std::string_view text);

// Every file through which systemd hands the daemon's units their settings (the units, their
// drop-ins, the environment files they name and the units' default environment files) that
// every user can read and that holds a secret setting.
std::vector<ExposedSecret> exposed_service_secrets(const ServiceFileSearch& search);

}  // namespace zv::daemon
