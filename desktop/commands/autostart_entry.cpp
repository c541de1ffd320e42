/*
 * Builds, decodes, writes and removes the desktop entry that starts a program at login. Encoding
 * an Exec value works in two layers, argument quoting first and the file format's escapes second,
 * and decoding undoes them in the opposite order. Writing and removing both end by reading the
 * file again through the check that a plain query uses, so an answer describes the disk and not
 * the request. AutostartEntry finds the path, takes its lock and runs that file work on the
 * blocking pool.
 */
#include "desktop/commands/autostart_entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/files.h"
#include "platform/text.h"

namespace zv::desktop {

namespace fs = std::filesystem;

namespace {

// Characters that make the Desktop Entry format want an argument quoted.
constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
// Characters escaped with a backslash inside a quoted argument.
constexpr std::string_view kEscapedInQuotes = "\"`$\\";

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative there,
// compare below 0x20 and count as a control character.
bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// The value's own escapes, applied to the whole value after quoting.
std::string escape_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Reverses escape_value and also accepts \s for a space, which the writer never produces. An
// unknown escape makes the whole value unreadable instead of being passed through.
std::optional<std::string> unescape_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out += text[i];
      continue;
    }
    // Steps onto the escaped character; a backslash that ends the text has none and is refused.
    if (++i == text.size()) return std::nullopt;
    switch (text[i]) {
      case '\\':
        out += '\\';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 's':
        out += ' ';
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// "%%" is a literal "%"; any other "%" starts a field code, which a program path never holds.
std::optional<std::string> without_field_codes(std::string_view arg) {
  std::string out;
  for (std::size_t i = 0; i < arg.size(); ++i) {
    if (arg[i] != '%') {
      out += arg[i];
      continue;
    }
    // "50%%" decodes to "50%", while "%u" or a lone "%" at the end gives nullopt.
    if (i + 1 == arg.size() || arg[i + 1] != '%') return std::nullopt;
    out += '%';
    ++i;
  }
  return out;
}

// The key's value in the [Desktop Entry] group, as written (escapes not yet decoded).
std::optional<std::string_view> entry_value(std::string_view text, std::string_view key) {
  bool in_entry = false;
  std::optional<std::string_view> found;
  while (!text.empty()) {
    const auto end = text.find('\n');
    // On a last line without a newline, end is npos and substr takes all that is left, so that
    // line is still read.
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Every group header sets the flag anew, so an Exec line under another group, such as a
      // desktop action, is not mistaken for the entry's own.
      in_entry = line == "[Desktop Entry]";
      continue;
    }
    if (!in_entry) continue;
    // Splits at the first "=", so the value itself may contain more of them.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view name = line.substr(0, eq);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    if (name != key) continue;
    std::string_view value = line.substr(eq + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    found = value;  // a key given twice: the last one counts, as for the session's reader
  }
  return found;
}

// A failure the page shows as it is: the page sees an error's top-level message only.
Error failure(const std::string& what, const Error& cause) {
  return Error(what + ": " + cause.chain());
}

Error errno_failure(const std::string& what, int err) {
  return Error(what + ": " + std::generic_category().message(err));
}

// Whether the entry at `path` starts `program`; an error when it exists but cannot be read.
Result<bool> read_enabled(const fs::path& path, const std::string& program) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A missing file or folder means that start at login is off. Other failures, such as a denied
    // permission, are reported, because the entry may exist.
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return errno_failure("cannot read " + path.string(), errno);
  }
  auto text = read_whole_file(path);
  if (!text) return failure("cannot read " + path.string(), text.error());
  return autostart_entry_starts(*text, program);
}

// The text is built before anything on disk is touched, so a program path that cannot be encoded
// leaves no folder behind and an earlier entry unchanged.
Result<bool> write_entry(const fs::path& path, const std::string& program) {
  auto entry = autostart_entry(program);
  if (!entry) return failure("cannot start this program at login", entry.error());
  if (auto made = create_private_dirs(path.parent_path()); !made) {
    return failure("cannot create " + path.parent_path().string(), made.error());
  }
  if (auto written = replace_file_atomically(path, *entry, 0644); !written) {
    return failure("cannot write " + path.string(), written.error());
  }
  return read_enabled(path, program);
}

Result<bool> remove_entry(const fs::path& path, const std::string& program) {
  // An entry that is already absent counts as removed, so turning it off twice succeeds. The file
  // goes by its name alone, whichever program it starts.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return errno_failure("cannot remove " + path.string(), errno);
  }
  return read_enabled(path, program);
}

}  // namespace

std::optional<fs::path> autostart_file(const PathEnv& paths) {
  auto base = user_config_dir(paths);
  if (!base) return std::nullopt;
  return *base / "autostart" / std::string(kAutostartFileName);
}

// The first loop validates the path and decides on quoting, the second builds the argument. For
// /opt/a$b the "$" asks for quotes and gets a backslash, giving "/opt/a\$b" with its quotes;
// escape_value then doubles that backslash, so the file holds "/opt/a\\$b".
Result<std::string> desktop_exec_value(std::string_view program) {
  if (program.empty() || program.front() != '/') {
    return Error("the program's path is not absolute");
  }
  if (!is_valid_utf8(program)) return Error("the program's path is not UTF-8 text");
  bool quote = false;
  for (char c : program) {
    // These three pass because escape_value has a written form for each of them.
    if (is_control(c) && c != '\t' && c != '\n' && c != '\r') {
      return Error("the program's path holds a control character");
    }
    // Carriage return is not in kReserved, so it is named here to get quotes too.
    if (kReserved.find(c) != std::string_view::npos || c == '\r') quote = true;
  }
  std::string arg;
  if (quote) arg += '"';
  for (char c : program) {
    if (quote && kEscapedInQuotes.find(c) != std::string_view::npos) arg += '\\';
    arg += c;
    // Doubled with or without quotes; a "%" alone does not cause quoting.
    if (c == '%') arg += '%';
  }
  if (quote) arg += '"';
  // Has to come after quoting, so that the backslashes added above are escaped as well; the
  // decoder removes this layer first.
  return escape_value(arg);
}

// Only the first argument is decoded and whatever follows it is ignored: "/opt/my app/run"
// --quiet, quoted as shown, gives /opt/my app/run.
std::optional<std::string> desktop_exec_program(std::string_view value) {
  auto text = unescape_value(value);
  if (!text || text->empty()) return std::nullopt;
  std::string arg;
  std::size_t i = 0;
  if ((*text)[0] == '"') {
    for (i = 1;; ++i) {
      if (i == text->size()) return std::nullopt;  // no closing quote
      const char c = (*text)[i];
      if (c == '"') break;
      if (c == '\\') {
        if (++i == text->size()) return std::nullopt;
        // Inside quotes a backslash may stand only before a quote, backtick, dollar sign or
        // backslash; before anything else the value is refused.
        if (kEscapedInQuotes.find((*text)[i]) == std::string_view::npos) return std::nullopt;
      }
      arg += (*text)[i];
    }
    ++i;
    // The closing quote must end the argument, so text joined directly to it, as in "/opt/a"b, is
    // refused.
    if (i < text->size() && (*text)[i] != ' ' && (*text)[i] != '\t') return std::nullopt;
  } else {
    for (; i < text->size() && (*text)[i] != ' ' && (*text)[i] != '\t'; ++i) {
      const char c = (*text)[i];
      // Reserved characters stand only inside quotes.
      if (kReserved.find(c) != std::string_view::npos) return std::nullopt;
      arg += c;
    }
  }
  return without_field_codes(arg);
}

Result<std::string> autostart_entry(std::string_view program) {
  // A newline in the path arrives here already written as \n, so the path cannot break out of the
  // Exec line and add keys of its own.
  auto exec = desktop_exec_value(program);
  if (!exec) return std::move(exec).error();
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Zorventis Node Agent\n"
         "Comment=Lend this computer's AI inference capacity to the Zorventis compute network\n"
         "Exec=" +
         *exec +
         "\n"
         "Icon=zorventis-agent-desktop\n"
         "Terminal=false\n";
}

// Compares the decoded path, not the written text, so another way of quoting the same path still
// matches. An entry that starts a different program counts as off.
bool autostart_entry_starts(std::string_view text, std::string_view program) {
  auto exec = entry_value(text, "Exec");
  if (!exec) return false;
  auto named = desktop_exec_program(*exec);
  if (!named || *named != program) return false;
  // A missing key yields nullopt, which equals no string, so an entry without these two keys stays
  // on. The match is exact: "True" would not switch it off.
  if (entry_value(text, "Hidden") == std::string_view("true")) return false;
  if (entry_value(text, "X-GNOME-Autostart-enabled") == std::string_view("false")) return false;
  return true;
}

AutostartEntry::AutostartEntry(Runtime& runtime, AutostartOptions options)
    : runtime_(runtime), options_(std::move(options)), lock_(runtime.executor()) {}

Awaitable<Result<bool>> AutostartEntry::enabled() {
  const auto path = autostart_file(options_.paths);
  if (!path) co_return Error("cannot tell the folder of the user's settings (no home folder)");
  // The guard lives in the coroutine until the awaited job has ended, so a query cannot see the
  // file between a change and its reading back.
  auto guard = co_await lock_.lock();
  auto job = [path = *path, program = options_.program.string()] {
    return read_enabled(path, program);
  };
  co_return co_await run_blocking(runtime_.blocking_pool(), std::move(job));
}

Awaitable<Result<bool>> AutostartEntry::set(bool enable) {
  const auto path = autostart_file(options_.paths);
  if (!path) co_return Error("cannot tell the folder of the user's settings (no home folder)");
  // Only enabling needs the program; removal works from the file's path, so it stays possible when
  // the program is unknown.
  if (enable && options_.program.empty()) {
    co_return Error("cannot tell where this program is installed");
  }
  auto guard = co_await lock_.lock();
  // The job owns copies of the path and program, so the pool thread uses nothing of this object.
  auto job = [path = *path, program = options_.program.string(), enable] {
    return enable ? write_entry(path, program) : remove_entry(path, program);
  };
  co_return co_await run_blocking(runtime_.blocking_pool(), std::move(job));
}

}  // namespace zv::desktop
