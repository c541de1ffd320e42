#include "daemon/service_secrets.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <system_error>

#include "platform/paths.h"
#include "platform/process.h"

namespace zv::daemon {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUnitName = "zorventis-agentd.service";
// More than any unit or environment file holds; a bigger one is read this far.
constexpr std::size_t kMaxRead = 1u << 20;

bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// A variable that names a proxy's address (https_proxy, HTTP_PROXY, all_proxy...); no_proxy
// names destinations.
bool names_a_proxy(std::string_view name) {
  constexpr std::string_view kNoProxy = "no_proxy";
  const bool no_proxy =
      std::equal(name.begin(), name.end(), kNoProxy.begin(), kNoProxy.end(),
                 [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
  return is_proxy_variable(name) && !no_proxy;
}

// Whether a proxy address names a user (and so, usually, a password): an "@" in its authority.
bool carries_credentials(std::string_view address) {
  const auto scheme = address.find("://");
  if (scheme != std::string_view::npos) address.remove_prefix(scheme + 3);
  return address.substr(0, address.find('/')).find('@') != std::string_view::npos;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())) != 0) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back())) != 0) s.remove_suffix(1);
  return s;
}

template <typename F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    const auto lf = text.find('\n');
    f(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
}

std::string read_start(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string text(kMaxRead, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(std::max<std::streamsize>(0, in.gcount())));
  return text;
}

// The unit file and its drop-ins in each of `dirs`, in the order systemd reads them.
std::vector<fs::path> unit_files(const std::vector<fs::path>& dirs) {
  std::vector<fs::path> out;
  for (const auto& dir : dirs) {
    std::error_code ec;
    if (fs::is_regular_file(dir / kUnitName, ec)) out.push_back(dir / kUnitName);
    std::vector<fs::path> drop_ins;
    for (fs::directory_iterator it(dir / (std::string(kUnitName) + ".d"), ec), end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".conf") drop_ins.push_back(it->path());
    }
    std::sort(drop_ins.begin(), drop_ins.end());
    out.insert(out.end(), drop_ins.begin(), drop_ins.end());
  }
  return out;
}

// The environment files a unit file names, with `%E` (the configuration directory, a user
// manager's $XDG_CONFIG_HOME) and `%%` resolved; a path with any other specifier is skipped.
std::vector<std::string> environment_files_named(std::string_view text,
                                                 const fs::path& config_dir) {
  std::vector<std::string> out;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = trimmed(raw);
    constexpr std::string_view kKey = "EnvironmentFile=";
    if (line.rfind(kKey, 0) != 0) return;
    std::string_view value = trimmed(line.substr(kKey.size()));
    if (!value.empty() && value.front() == '-') value.remove_prefix(1);
    std::string path;
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '%') {
        path += value[i];
        continue;
      }
      const char specifier = i + 1 < value.size() ? value[i + 1] : '\0';
      if (specifier == '%') {
        path += '%';
      } else if (specifier == 'E' && !config_dir.empty()) {
        path += config_dir.string();
      } else {
        return;
      }
      ++i;
    }
    if (!path.empty() && path.front() == '/') out.push_back(std::move(path));
  });
  return out;
}

}  // namespace

std::vector<std::string> secret_settings_in(std::string_view text) {
  std::vector<std::string> names;
  for_each_line(text, [&](std::string_view raw) {
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') return;
    for (std::size_t i = 0; i < line.size();) {
      if (!name_char(line[i]) || (i > 0 && name_char(line[i - 1]))) {
        ++i;
        continue;
      }
      std::size_t end = i;
      while (end < line.size() && name_char(line[end])) ++end;
      if (end >= line.size() || line[end] != '=') {
        i = end;
        continue;
      }
      const std::string_view name = line.substr(i, end - i);
      std::size_t value_end = end + 1;
      while (value_end < line.size() &&
             std::isspace(static_cast<unsigned char>(line[value_end])) == 0 &&
             line[value_end] != '"' && line[value_end] != '\'') {
        ++value_end;
      }
      const std::string_view value = line.substr(end + 1, value_end - end - 1);
      const bool secret = ((name == "API_KEY" || name == "OPENAI_API_KEY") && !value.empty()) ||
                          (names_a_proxy(name) && carries_credentials(value));
      if (secret && std::find(names.begin(), names.end(), name) == names.end()) {
        names.emplace_back(name);
      }
      // "Environment=API_KEY=..." holds the assignment in the value: look inside it too.
      i = end + 1;
    }
  });
  return names;
}

ServiceFileSearch machine_service_files() {
  ServiceFileSearch search;
  if (auto dir = user_config_dir()) search.user_config = std::move(*dir);
  return search;
}

std::vector<ExposedSecret> exposed_service_secrets(const ServiceFileSearch& search) {
  const fs::path& root = search.root;
  struct Candidate {
    fs::path at;     // where it is read
    fs::path shown;  // what the machine calls it
  };
  std::vector<Candidate> candidates;
  const auto add = [&](const fs::path& at, const fs::path& shown) {
    for (const auto& c : candidates) {
      if (c.at == at) return;
    }
    candidates.push_back({at, shown});
  };
  const auto on_machine = [&](const fs::path& shown) { return root / shown.relative_path(); };
  const auto units = [&](const std::vector<fs::path>& dirs, const fs::path& config_dir,
                         bool machine_dirs) {
    std::vector<fs::path> at;
    for (const auto& d : dirs) at.push_back(machine_dirs ? on_machine(d) : d);
    for (const auto& file : unit_files(at)) {
      // A unit's own path as the machine names it.
      fs::path shown = file;
      if (machine_dirs) shown = "/" / file.lexically_relative(root);
      add(file, shown);
      for (const auto& env : environment_files_named(read_start(file), config_dir)) {
        const fs::path env_path(env);
        const bool under_user = !search.user_config.empty() &&
                                env_path.string().rfind(search.user_config.string(), 0) == 0;
        add(under_user ? env_path : on_machine(env_path), env_path);
      }
    }
  };

  units({"/etc/systemd/system", "/run/systemd/system", "/usr/local/lib/systemd/system",
         "/usr/lib/systemd/system", "/lib/systemd/system"},
        {}, true);
  add(on_machine(kSystemEnvironmentFile), kSystemEnvironmentFile);
  if (!search.user_config.empty()) {
    units({search.user_config / "systemd/user"}, search.user_config, false);
    units({"/etc/systemd/user", "/usr/local/lib/systemd/user", "/usr/lib/systemd/user",
           "/lib/systemd/user"},
          search.user_config, true);
    const fs::path mine = search.user_config / "zorventis-agent/environment";
    add(mine, mine);
  }

  std::vector<ExposedSecret> out;
  for (const auto& c : candidates) {
    struct stat st {};
    if (::stat(c.at.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IROTH) == 0) {
      continue;
    }
    auto names = secret_settings_in(read_start(c.at));
    if (!names.empty()) out.push_back(ExposedSecret{c.shown, std::move(names)});
  }
  return out;
}

}  // namespace zv::daemon
