#pragma once

// The local Ollama server as the node manages it: is it installed and running, which models it
// holds, which model suits this machine, pulling a model with live progress, and installing
// the engine. Each call builds what it needs; an OllamaSetup keeps no state between calls.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "machine/system_info.h"
#include "platform/http_client.h"
#include "platform/json.h"
#include "platform/runtime.h"

namespace zv {

// The longest line a pull's progress stream may send; its lines are a few hundred bytes.
inline constexpr std::size_t kMaxPullLine = 1u << 20;

// Cuts a byte stream, arriving in pieces, into lines at each line feed. The bytes already
// searched are not searched again when more of a line arrives, and no line (ended or not) may
// grow beyond `max_line` bytes. A line feed never occurs inside a multi-byte UTF-8 character,
// so characters that straddle two pieces stay whole in their line.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line) : max_line_(max_line) {}
  // Adds the next piece. The lines handed out before are no longer valid.
  void add(std::string_view piece);
  // The next whole line without its line feed, or nullopt until more arrives. Fails, for good,
  // on a line longer than the limit: "a line longer than N bytes".
  Result<std::optional<std::string_view>> next();
  // The unended rest; at the end of a stream it is no complete message.
  [[nodiscard]] std::string_view rest() const;

 private:
  std::size_t max_line_;
  std::string pending_;
  std::size_t start_ = 0;     // where the next line begins
  std::size_t searched_ = 0;  // bytes from 0 known to hold no line feed past `start_`
};

inline constexpr const char* kDefaultOllamaUrl = "http://127.0.0.1:11434";
inline constexpr const char* kPullProgressEvent = "onboarding:pullProgress";
inline constexpr const char* kInstallProgressEvent = "onboarding:installProgress";

// Where progress events go (the desktop forwards them to every window). Called from the task
// of the operation that produces them, in order; must not block for long.
class ProgressSink {
 public:
  virtual ~ProgressSink() = default;
  virtual void emit(std::string_view event, const json& payload) = 0;
};

struct ModelInfo {
  std::string name;
  std::uint64_t size = 0;   // bytes on disk
  std::string modified_at;  // the server's time stamp, kept as text
};

// The body of GET /api/tags: `models` (missing means none); a member given twice in an entry,
// a missing name or a size that is not an unsigned 64-bit integer makes it undecodable.
Result<std::vector<ModelInfo>> decode_tags(std::string_view body);

struct OllamaState {
  enum class Kind : std::uint8_t { kNotInstalled, kInstalled, kRunning };
  Kind kind = Kind::kNotInstalled;
  std::vector<std::string> models;  // when running: the model names in the server's order
  std::string program;              // when installed (and not running): the program that answered
  [[nodiscard]] bool running() const { return kind == Kind::kRunning; }
};

struct ModelRecommendation {
  std::string name;
  std::string size;
  std::string reason;
};

// The row for `whole_gb`, the larger of the machine's memory and the card's free memory in
// whole GB.
const ModelRecommendation& recommend_model_for(std::uint64_t whole_gb);
// Total memory (probe) against the first card's free memory ("nvidia-smi"). Blocking.
const ModelRecommendation& recommend_model(SystemProbe& probe,
                                           const ProgramRunner& run = default_program_runner());

// The payload of one pull progress line: `status`, `total`, `completed` and `percent`
// (completed × 100 / total cut toward zero, not capped; 0 when total is 0).
json pull_progress_payload(const json& line);

// Where the engine comes from and where it goes. The download and the checksum are the
// vendor's; nothing of the download runs or is unpacked before it has been verified.
// The free bytes of the file system that holds `folder` (statvfs, for an unprivileged user);
// nullopt when they cannot be read.
std::optional<std::uint64_t> folder_free_bytes(const std::filesystem::path& folder);

// What a download may take.
struct DownloadLimits {
  DownloadLimits() {}  // NOLINT: see Note [g++ 12 aggregates]
  // The most bytes a server may announce, and the most accepted when it announces no size.
  std::uint64_t max_bytes = std::uint64_t{4} << 30;
  // Free bytes where the download is written; tests replace it.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_bytes =
      folder_free_bytes;
};

struct InstallSettings {
  InstallSettings();  // the vendor's addresses for this system, the per-user folder
  // The release archive (Linux) or the application archive (macOS).
  std::string download_url;
  // Linux: a listing of SHA-256 sums ("<hex>  <file name>" lines, or a single sum) that names
  // the archive by the last segment of `download_url`.
  std::string checksum_url;
  // Linux: the per-user folder the archive is unpacked into (replaced as a whole on success);
  // the archive itself is kept beside it. Empty when no per-user folder could be found.
  std::filesystem::path install_dir;
  // macOS: the vendor's code-signing team identifier the application must carry.
  std::string signing_team_id;
  DownloadLimits limits;
};

// The per-user folder for the engine: "$XDG_DATA_HOME/zorventis-agent/ollama" or
// "$HOME/.local/share/zorventis-agent/ollama"; empty when neither is an absolute path.
std::filesystem::path default_engine_dir();

// The top message of a model listing that got no answer at all (the engine is not running).
inline constexpr const char* kListModelsUnreachable = "list_models request failed";

class OllamaSetup {
 public:
  struct Options {
    Options() {}                                        // NOLINT: see Note [g++ 12 aggregates]
    std::chrono::milliseconds status_timeout{10'000};   // model list and status
    std::chrono::milliseconds pull_timeout{3'600'000};  // a whole pull, stream included
    // The engine's download: the time up to the answer's headers, then the longest the
    // transfer may go without a byte arriving (it may take as long as it needs otherwise).
    std::chrono::milliseconds download_timeout{60'000};
    std::chrono::milliseconds download_stall_timeout{60'000};
    // After "ollama serve" has been started: this many status checks, this far apart.
    std::chrono::milliseconds install_poll_interval{500};
    unsigned install_poll_attempts = 30;
    // A PEM file of authorities trusted besides the system's, for the download (tests).
    std::string extra_ca_file;
    InstallSettings install;
  };

  // `blocking` runs the waits for helper programs; `base_url` loses its trailing "/".
  OllamaSetup(Executor ex, asio::thread_pool& blocking, std::string base_url,
              Options options = Options());
  ~OllamaSetup();
  OllamaSetup(const OllamaSetup&) = delete;
  OllamaSetup& operator=(const OllamaSetup&) = delete;

  [[nodiscard]] const std::string& base_url() const { return base_url_; }

  // GET /api/tags. Errors: "list_models request failed", "list_models non-2xx",
  // "list_models parse failed".
  Awaitable<Result<std::vector<ModelInfo>>> list_models();

  // Never fails: the server answering its model list is running; otherwise "ollama --version"
  // (through PATH, or the engine this program installed) ending well is installed.
  Awaitable<OllamaState> status();

  // Pulls `model`, sending one "onboarding:pullProgress" per line of the server's stream.
  // Errors: "pull request failed", "pull returned non-2xx", "error reading pull stream", and
  // "pull failed: <the server's text>" when the stream reports an error.
  Awaitable<Result<void>> pull(std::string model, ProgressSink& sink);

  // Starts the installed engine ("<program> serve", detached) unless it is running already,
  // and waits for it to answer (install_poll_attempts × install_poll_interval). Errors: "the
  // engine is not installed", "failed to start the engine" (with the system's cause), "the
  // engine did not answer after it was started".
  Awaitable<Result<void>> start_server();

  // Downloads, verifies, unpacks and starts the engine, sending "onboarding:installProgress"
  // for "downloading", "starting" and "done". While the archive downloads, "downloading" also
  // carries `completed` and `total` (bytes; total 0 when unknown) a few times a second, its
  // percent moving from 10 to 75; "Unpacking Ollama..." follows at 75. A broken download goes
  // on where it broke, in this call and in the next one. A failure before the start ends it at
  // once with the failing step's message; a server that does not come up does not fail it.
  Awaitable<Result<void>> install(ProgressSink& sink);

 private:
  // Checks the status until the engine runs, as the options say; false when it never did.
  Awaitable<bool> wait_until_running();

  Executor ex_;
  asio::thread_pool* blocking_;
  std::string base_url_;
  Options options_;
  std::unique_ptr<HttpClient> http_;  // the status and model-list client
};

namespace ollama_detail {

// How far a download is: bytes on disk and the whole size (0 when the server does not say).
// Called on the download's strand after each piece that arrives.
using DownloadProgress = std::function<void(std::uint64_t completed, std::uint64_t total)>;

// The system's own part of the installation: download, verify and unpack; `unpacking` is called
// once the archive is verified, before it is unpacked. Returns the program to start with
// "serve". Implemented once per system.
Awaitable<Result<std::string>> fetch_and_unpack(HttpClient& http, asio::thread_pool& blocking,
                                                const InstallSettings& settings,
                                                const DownloadProgress& progress,
                                                const std::function<void()>& unpacking);

// The file name the archive at `url` is kept under: the URL's last path segment when it is a
// plain name (letters, digits, ".", "-", "_"; not "." or ".."), else `fallback`, so that the
// address cannot steer where the archive is written.
std::string archive_file_name(std::string_view url, std::string_view fallback);

// The texts of a fetch's three ways to fail.
struct StageMessages {
  const char* request_failed;
  const char* non_2xx;
  const char* read_failed;
};

// Those of the engine's download.
inline constexpr StageMessages kDownloadMessages{
    "download request failed", "download returned non-2xx", "failed to read download body"};

// GETs `url` and gives its body as a stream when the answer is a 2xx; otherwise the failure
// in the words of `messages`.
Awaitable<Result<std::unique_ptr<HttpBodyStream>>> open_for_reading(HttpClient& http,
                                                                    std::string url,
                                                                    const StageMessages& messages);

// `Content-Range: bytes FIRST-LAST/TOTAL` of a partial answer (TOTAL may be "*": 0 here).
struct ContentRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::uint64_t total = 0;
};
std::optional<ContentRange> parse_content_range(std::string_view value);

// How many times in a row a broken transfer is taken up again at once, each time only when
// the try before brought bytes.
inline constexpr int kDownloadResumes = 5;

// GETs `url` and streams its body into the file at `path`, so that a large download never
// sits in memory. A regular file already there holds the first bytes of an earlier try: only
// the rest is asked for (`Range`), and the whole is taken again when the server ignores the
// range or cannot serve it. Anything else at `path` (a link included) is removed, never
// followed. A transfer that breaks is taken up where it broke (kDownloadResumes); what it
// brought stays in the file for a later call. Returns the whole file's SHA-256 sum as
// lower-case hex; the file is then complete and closed.
//
// Bounded by `limits`: an answer that announces more than max_bytes is refused before its body
// is read, and one that brings more than it announced (or more than max_bytes when it
// announces nothing) is cut off at once; the file is then dropped. Before the body is read,
// the folder must have room for the rest of the download and for unpacking it (taken as the
// archive's size again): "not enough disk space in <folder>: need N GB, N GB free".
Awaitable<Result<std::string>> download_to_file(HttpClient& http, asio::thread_pool& blocking,
                                                std::string url, const std::filesystem::path& path,
                                                const StageMessages& messages,
                                                const DownloadProgress& progress,
                                                const DownloadLimits& limits = DownloadLimits());

// The SHA-256 sum the listing gives for `file_name`, as lower-case hex; nullopt when absent.
std::optional<std::string> find_checksum(std::string_view listing, std::string_view file_name);
std::string sha256_hex(std::string_view data);

// "Some(N)" for exit code N, "None" for a program ended by a signal.
std::string exit_code_text(int exit_code);

}  // namespace ollama_detail

}  // namespace zv
