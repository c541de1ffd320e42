#pragma once

// An environment of the test's own for code that reads variables through a lookup function
// (PathEnv::get, ConfigEnv::getenv) instead of the process's environment.

#include <functional>
#include <map>
#include <optional>
#include <string>

namespace zv::testing {

// Looks names up in `vars` and nowhere else. `vars` is read at each lookup, so a test may change
// it afterwards; it must outlive the function.
inline std::function<std::optional<std::string>(const char*)> variables_in(
    const std::map<std::string, std::string>& vars) {
  return [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace zv::testing
