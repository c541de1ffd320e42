#pragma once

// Stand-ins for outside programs: small scripts in a fresh folder that becomes the whole PATH of
// the test process (programs started by the code under test inherit it). Restores PATH and
// removes the folder when it goes.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace zv::testing {

class PathShims {
 public:
  PathShims() {
    char pattern[] = "/tmp/zv-shims-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) std::abort();
    dir_ = made;
    if (const char* old = std::getenv("PATH")) old_path_ = old;
    setenv("PATH", dir_.c_str(), 1);
  }
  ~PathShims() {
    if (old_path_) {
      setenv("PATH", old_path_->c_str(), 1);
    } else {
      unsetenv("PATH");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  PathShims(const PathShims&) = delete;
  PathShims& operator=(const PathShims&) = delete;

  // Writes `program` as a /bin/sh script with `body`; it records its arguments, one a line, in
  // args(program).
  void add(const std::string& program, const std::string& body) {
    const auto path = dir_ / program;
    std::ofstream out(path, std::ios::trunc);
    out << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n" << body << "\n";
    out.close();
    chmod(path.c_str(), 0755);
  }
  void remove(const std::string& program) {
    std::error_code ec;
    std::filesystem::remove(dir_ / program, ec);
    std::filesystem::remove(dir_ / (program + ".args"), ec);
  }
  // Adds `program` with `body`, or, without one, removes it so that the program is not found.
  void set(const std::string& program, const std::optional<std::string>& body) {
    if (body) {
      add(program, *body);
    } else {
      remove(program);
    }
  }
  // The arguments of the last run, one a line; empty when it never ran.
  [[nodiscard]] std::string args(const std::string& program) const {
    std::ifstream in(dir_ / (program + ".args"));
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::optional<std::string> old_path_;
};

// A program body that prints `text` exactly (printf escapes are written as given) and exits
// with `code`.
inline std::string prints(const std::string& text, int code = 0) {
  return "printf '" + text + "'\nexit " + std::to_string(code);
}

}  // namespace zv::testing
