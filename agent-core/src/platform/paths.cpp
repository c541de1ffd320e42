#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>
#include <vector>

namespace zv {

namespace {

std::optional<std::string> process_getenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::optional<std::filesystem::path> absolute_or_none(const std::optional<std::string>& value) {
  if (!value || value->empty()) return std::nullopt;
  std::filesystem::path p(*value);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> home_dir(const PathEnv& env) {
  if (auto home = absolute_or_none(env.get("HOME"))) return home;
  // A service started without HOME still has an entry in the password database.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return absolute_or_none(std::string(found->pw_dir));
}

}  // namespace

PathEnv::PathEnv() : get(&process_getenv) {}

std::optional<std::filesystem::path> user_config_dir(const PathEnv& env) {
#ifdef __APPLE__
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / "Library" / "Application Support";
#else
  // A relative XDG_CONFIG_HOME is invalid and must be ignored.
  if (auto xdg = absolute_or_none(env.get("XDG_CONFIG_HOME"))) return xdg;
  auto home = home_dir(env);
  if (!home) return std::nullopt;
  return *home / ".config";
#endif
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto p = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return p;
}

std::optional<std::string> host_name() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name(buf);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace zv
