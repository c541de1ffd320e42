#pragma once

// The process's proxy settings as if the environment held `vars` (https_proxy, no_proxy, ...),
// for as long as the object lives; then no proxy at all, as the tests otherwise run.

#include <map>
#include <optional>
#include <string>

#include "platform/proxy.h"

namespace zv::testing {

class ScopedProxyEnvironment {
 public:
  explicit ScopedProxyEnvironment(const std::map<std::string, std::string>& vars) { set(vars); }
  ~ScopedProxyEnvironment() { set_process_proxy_settings(ProxySettings{}); }
  ScopedProxyEnvironment(const ScopedProxyEnvironment&) = delete;
  ScopedProxyEnvironment& operator=(const ScopedProxyEnvironment&) = delete;

  // Replaces the variables while the object lives.
  static void set(const std::map<std::string, std::string>& vars) {
    set_process_proxy_settings(
        ProxySettings::from_environment([vars](const char* name) -> std::optional<std::string> {
          const auto it = vars.find(name);
          return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
        }));
  }
};

}  // namespace zv::testing
