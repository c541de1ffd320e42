#include "machine/ollama_setup.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/paths.h"
#include "platform/process.h"
#include "platform/text.h"
#include "platform/timeout.h"

namespace zv {

namespace {

constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

const std::array<ModelRecommendation, 5> kRecommendations = {{
    {"qwen2.5:0.5b", "397 MB", "Ultra-light model for low-spec machines"},
    {"qwen2.5:1.5b", "986 MB", "Compact but capable, minimal resource usage"},
    {"qwen2.5:3b", "1.9 GB", "Best quality-to-size ratio, fits comfortably in 8 GB systems"},
    {"qwen2.5:7b", "4.7 GB", "Most popular 7B model, excellent multilingual and coding ability"},
    {"qwen2.5:14b", "9.0 GB", "Top-tier 14B model, exceptional quality for high-spec machines"},
}};

json install_stage(const char* stage, int percent, const char* detail) {
  return json{{"stage", stage}, {"percent", percent}, {"detail", detail}};
}

// How often a download's progress reaches the window at the most.
constexpr auto kInstallProgressPeriod = std::chrono::milliseconds(200);

// The installation's bar while the archive downloads: 10 to 75, 10 while the size is unknown.
int download_percent(std::uint64_t completed, std::uint64_t total) {
  if (total == 0) return 10;
  const double share = std::min(1.0, static_cast<double>(completed) / static_cast<double>(total));
  return 10 + static_cast<int>(share * 65.0);
}

// A member that is a non-negative JSON integer, else 0.
std::uint64_t count_member(const json& line, const char* key) {
  const auto it = line.find(key);
  if (it == line.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return 0;
}

// What one line of the pull stream says went wrong, if it says so.
std::optional<std::string> engine_error(const json& line) {
  if (!line.is_object()) return std::nullopt;
  const auto it = line.find("error");
  if (it == line.end() || it->is_null()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  return it->dump(-1, ' ', false, json::error_handler_t::replace);
}

Result<ProcessOutput> run_version(const std::string& program) {
  return run_process(program, {"--version"});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records and rules

Result<std::vector<ModelInfo>> decode_tags(std::string_view body) {
  auto parsed = parse_json(body);
  if (!parsed) return std::move(parsed).error();
  auto reader = ObjectReader::open(parsed->value, &parsed->duplicates);
  if (!reader) return std::move(reader).error();
  std::vector<ModelInfo> models;
  const json* list = reader->find("models");
  if (list == nullptr) return models;
  if (!list->is_array()) return Error("member `models`: expected an array");
  const std::string list_path = reader->child_path("models");
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto entry = ObjectReader::open((*list)[i], &parsed->duplicates,
                                    json_pointer_append(list_path, std::to_string(i)));
    if (!entry) return std::move(entry).error();
    auto name = entry->string("name");
    if (!name) return std::move(name).error();
    auto size = entry->uint_or("size", 0);
    if (!size) return std::move(size).error();
    auto modified = entry->string_or("modified_at", "");
    if (!modified) return std::move(modified).error();
    models.push_back(ModelInfo{std::move(*name), *size, std::move(*modified)});
  }
  return models;
}

const ModelRecommendation& recommend_model_for(std::uint64_t whole_gb) {
  if (whole_gb < 4) return kRecommendations[0];
  if (whole_gb < 8) return kRecommendations[1];
  if (whole_gb < 16) return kRecommendations[2];
  if (whole_gb < 32) return kRecommendations[3];
  return kRecommendations[4];
}

const ModelRecommendation& recommend_model(SystemProbe& probe, const ProgramRunner& run) {
  std::uint64_t memory_gb = 0;
  if (auto mem = probe.memory(); mem.ok()) {
    memory_gb = static_cast<std::uint64_t>(
        std::trunc(round1(static_cast<double>(mem->total_bytes) / kGiB)));
  }
  return recommend_model_for(std::max(memory_gb, gpu_free_memory_gb(run)));
}

json pull_progress_payload(const json& line) {
  std::string status;
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  if (line.is_object()) {
    const auto it = line.find("status");
    if (it != line.end() && it->is_string()) status = it->get<std::string>();
    total = count_member(line, "total");
    completed = count_member(line, "completed");
  }
  std::uint64_t percent = 0;
  if (total > 0) {
    const double p =
        std::trunc(static_cast<double>(completed) * 100.0 / static_cast<double>(total));
    // 2^64 as a double; anything at or above it does not fit the integer.
    constexpr double kLimit = 18446744073709551616.0;
    percent =
        p >= kLimit ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(p);
  }
  return json{{"status", status}, {"total", total}, {"completed", completed}, {"percent", percent}};
}

std::filesystem::path default_engine_dir() {
  const PathEnv env;
  std::filesystem::path base;
  if (auto data = env.get("XDG_DATA_HOME"); data && !data->empty() && data->front() == '/') {
    base = *data;
  } else if (auto home = env.get("HOME"); home && !home->empty() && home->front() == '/') {
    base = std::filesystem::path(*home) / ".local" / "share";
  } else {
    return {};
  }
  return base / "zorventis-agent" / "ollama";
}

// ---------------------------------------------------------------------------------------------
// LineSplitter

void LineSplitter::add(std::string_view piece) {
  pending_.erase(0, start_);
  searched_ = searched_ > start_ ? searched_ - start_ : 0;
  start_ = 0;
  pending_ += piece;
}

Result<std::optional<std::string_view>> LineSplitter::next() {
  const std::size_t lf = pending_.find('\n', std::max(start_, searched_));
  const std::size_t end = lf == std::string::npos ? pending_.size() : lf;
  if (end - start_ > max_line_) {
    return Error("a line longer than " + std::to_string(max_line_) + " bytes");
  }
  if (lf == std::string::npos) {
    searched_ = pending_.size();
    return std::optional<std::string_view>();
  }
  const std::string_view line = std::string_view(pending_).substr(start_, lf - start_);
  start_ = lf + 1;
  return std::optional<std::string_view>(line);
}

std::string_view LineSplitter::rest() const { return std::string_view(pending_).substr(start_); }

// ---------------------------------------------------------------------------------------------
// OllamaSetup

OllamaSetup::OllamaSetup(Executor ex, asio::thread_pool& blocking, std::string base_url,
                         Options options)
    : ex_(std::move(ex)),
      blocking_(&blocking),
      base_url_(trim_trailing_slashes(base_url)),
      options_(std::move(options)) {
  HttpClient::Options o;
  o.timeout = options_.status_timeout;
  http_ = std::make_unique<HttpClient>(ex_, o);
}

OllamaSetup::~OllamaSetup() = default;

Awaitable<Result<std::vector<ModelInfo>>> OllamaSetup::list_models() {
  auto response = co_await http_->get(base_url_ + "/api/tags");
  if (!response) co_return Error(kListModelsUnreachable).caused_by(response.error());
  if (!response->is_success()) {
    co_return Error("list_models non-2xx", ErrorKind::kHttpStatus)
        .caused_by("HTTP status " + std::to_string(response->status))
        .with_http_status(response->status);
  }
  auto models = decode_tags(response->body);
  if (!models) co_return Error("list_models parse failed").caused_by(models.error());
  co_return std::move(*models);
}

Awaitable<OllamaState> OllamaSetup::status() {
  OllamaState state;
  auto response = co_await http_->get(base_url_ + "/api/tags");
  if (response && response->is_success()) {
    state.kind = OllamaState::Kind::kRunning;
    // A server that answers is running even when its list cannot be read.
    if (auto models = decode_tags(response->body)) {
      for (auto& m : *models) state.models.push_back(std::move(m.name));
    }
    co_return state;
  }

  std::vector<std::string> programs = {"ollama"};
  // The engine this program installed lives in a per-user folder that PATH need not name.
  if (!options_.install.install_dir.empty()) {
    programs.push_back((options_.install.install_dir / "bin" / "ollama").string());
  }
  for (const auto& program : programs) {
    auto job = [program] { return run_version(program); };
    auto running = run_blocking(*blocking_, std::move(job));
    auto ran = co_await std::move(running);
    if (ran.ok() && ran->success()) {
      state.kind = OllamaState::Kind::kInstalled;
      state.program = program;
      break;
    }
  }
  co_return state;
}

Awaitable<bool> OllamaSetup::wait_until_running() {
  for (unsigned i = 0; i < options_.install_poll_attempts; ++i) {
    if (!co_await sleep_for(options_.install_poll_interval)) co_return false;
    const auto state = co_await status();
    if (state.running()) co_return true;
  }
  co_return false;
}

Awaitable<Result<void>> OllamaSetup::start_server() {
  const OllamaState state = co_await status();
  if (state.running()) co_return Result<void>();
  if (state.kind != OllamaState::Kind::kInstalled) co_return Error("the engine is not installed");
  if (auto started = start_detached(state.program, {"serve"}); !started) {
    co_return Error("failed to start the engine").caused_by(started.error());
  }
  if (!co_await wait_until_running())
    co_return Error("the engine did not answer after it was started");
  co_return Result<void>();
}

Awaitable<Result<void>> OllamaSetup::pull(std::string model, ProgressSink& sink) {
  HttpClient::Options o;
  o.timeout = options_.pull_timeout;
  o.max_body_bytes = HttpClient::kNoBodyLimit;  // read line by line, each line capped
  HttpClient http(ex_, o);

  const json body = {{"name", model}, {"stream", true}};
  auto text = dump_compact(body);
  if (!text) co_return Error("pull request failed").caused_by(text.error());
  HttpRequest request("POST", base_url_ + "/api/pull");
  request.body = std::move(*text);
  auto opened = co_await http.open(std::move(request));
  if (!opened) co_return Error("pull request failed").caused_by(opened.error());
  auto& stream = **opened;
  if (stream.status() < 200 || stream.status() > 299) {
    co_return Error("pull returned non-2xx", ErrorKind::kHttpStatus)
        .caused_by("HTTP status " + std::to_string(stream.status()))
        .with_http_status(stream.status());
  }

  LineSplitter lines(kMaxPullLine);
  for (;;) {
    auto piece = co_await stream.next();
    if (!piece) co_return Error("error reading pull stream").caused_by(piece.error());
    if (!*piece) break;
    lines.add(**piece);
    for (;;) {
      auto next = lines.next();
      if (!next) co_return Error("error reading pull stream").caused_by(next.error());
      if (!*next) break;
      const std::string line_text = utf8_lossy(**next);
      const std::string_view trimmed = trim_space(line_text);
      if (trimmed.empty()) continue;
      auto parsed = parse_json(trimmed);
      if (!parsed) continue;  // not a progress line (or nested too deep to be one)
      const json& line = parsed->value;
      sink.emit(kPullProgressEvent, pull_progress_payload(line));
      // The server ends a failed pull with an error line on a 200 stream; the model is not
      // there, so the pull has failed.
      if (auto error = engine_error(line)) co_return Error("pull failed: " + *error);
    }
  }
  // An unterminated last line is not a complete message and is dropped.
  co_return Result<void>();
}

Awaitable<Result<void>> OllamaSetup::install(ProgressSink& sink) {
  sink.emit(kInstallProgressEvent, install_stage("downloading", 10, "Downloading Ollama..."));
  HttpClient::Options o;
  o.timeout = options_.download_timeout;
  o.stall_timeout = options_.download_stall_timeout;
  o.extra_ca_file = options_.extra_ca_file;
  o.max_body_bytes = HttpClient::kNoBodyLimit;  // the archive goes to disk, not to memory
  HttpClient http(ex_, o);
  // The download fills the bar from 10 to 75, a few times a second rather than once a piece.
  Clock::time_point last_sent{};
  auto progress = [&sink, &last_sent](std::uint64_t completed, std::uint64_t total) {
    const auto now = Clock::now();
    const bool finished = total > 0 && completed >= total;
    if (!finished && now - last_sent < kInstallProgressPeriod) return;
    last_sent = now;
    json payload =
        install_stage("downloading", download_percent(completed, total), "Downloading Ollama...");
    payload["completed"] = completed;
    payload["total"] = total;
    sink.emit(kInstallProgressEvent, payload);
  };
  auto unpacking = [&sink] {
    sink.emit(kInstallProgressEvent, install_stage("downloading", 75, "Unpacking Ollama..."));
  };
  const ollama_detail::DownloadProgress on_progress = progress;
  const std::function<void()> on_unpacking = unpacking;
  auto program = co_await ollama_detail::fetch_and_unpack(http, *blocking_, options_.install,
                                                          on_progress, on_unpacking);
  if (!program) co_return std::move(program).error();

  sink.emit(kInstallProgressEvent, install_stage("starting", 80, "Starting Ollama server..."));
  // A server that cannot be started (or one already running) does not fail the installation:
  // the engine is in place and can be started later.
  if (start_detached(*program, {"serve"}).ok()) (void)co_await wait_until_running();
  sink.emit(kInstallProgressEvent, install_stage("done", 100, "Ollama installed"));
  co_return Result<void>();
}

// ---------------------------------------------------------------------------------------------
// Helpers of the installation

namespace {

std::string hex_of(const unsigned char* digest, unsigned len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0F];
  }
  return out;
}

// A SHA-256 sum taken piece by piece.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) {
    ok_ = ctx_ != nullptr && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1;
  }
  void add(std::string_view data) {
    ok_ = ok_ && EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) == 1;
  }
  // Lower-case hex; empty when the library failed.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!ok_ || EVP_DigestFinal_ex(ctx_.get(), digest, &len) != 1) return {};
    return hex_of(digest, len);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

// The file a download writes into, opened for appending. What is there already counts as the
// download's first bytes; a link or anything but a regular file at its name is removed first,
// never followed, and a new file is created exclusively.
class PartFile {
 public:
  static Result<PartFile> open(const std::filesystem::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
      std::error_code ec;
      std::filesystem::remove(path, ec);
      if (ec) return Error("failed to create the download file").caused_by(ec.message());
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == ENOENT) {
      fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  0600);
    }
    if (fd < 0) return Error("failed to create the download file").caused_by(std::strerror(errno));
    PartFile file(fd);
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      return Error("failed to create the download file").caused_by("not a regular file");
    }
    file.size_ = static_cast<std::uint64_t>(st.st_size);
    return file;
  }
  PartFile(PartFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;
  PartFile& operator=(PartFile&&) = delete;
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  [[nodiscard]] std::uint64_t size() const { return size_; }

  Result<void> write(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Error("failed to write downloaded file").caused_by(std::strerror(errno));
      data.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  Result<void> truncate() {
    if (::ftruncate(fd_, 0) != 0) {
      return Error("failed to write downloaded file").caused_by(std::strerror(errno));
    }
    size_ = 0;
    return {};
  }
  Result<void> close() {
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) {
      return Error("failed to write downloaded file").caused_by(std::strerror(errno));
    }
    return {};
  }

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_;
  std::uint64_t size_ = 0;
};

// Blocking: the SHA-256 state of the first `size` bytes of the file at `path`.
Result<std::shared_ptr<Sha256>> hash_prefix(const std::filesystem::path& path, std::uint64_t size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Error("failed to read downloaded file").caused_by(std::strerror(errno));
  auto sum = std::make_shared<Sha256>();
  std::vector<char> buf(1u << 16);
  std::uint64_t left = size;
  while (left > 0) {
    const ssize_t n = ::read(fd, buf.data(), std::min<std::uint64_t>(buf.size(), left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string why = n == 0 ? "the file is shorter than it was" : std::strerror(errno);
      ::close(fd);
      return Error("failed to read downloaded file").caused_by(why);
    }
    sum->add(std::string_view(buf.data(), static_cast<std::size_t>(n)));
    left -= static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  return sum;
}

std::uint64_t content_length(const HttpBodyStream& stream) {
  for (const auto& h : stream.headers()) {
    if (!iequals_ascii(h.name, "content-length")) continue;
    std::uint64_t n = 0;
    const auto* end = h.value.data() + h.value.size();
    if (std::from_chars(h.value.data(), end, n).ptr == end) return n;
  }
  return 0;
}

const std::string* find_header(const HttpBodyStream& stream, std::string_view name) {
  for (const auto& h : stream.headers()) {
    if (iequals_ascii(h.name, name)) return &h.value;
  }
  return nullptr;
}

}  // namespace

std::optional<std::uint64_t> folder_free_bytes(const std::filesystem::path& folder) {
  struct statvfs st {};
  if (::statvfs(folder.c_str(), &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

namespace ollama_detail {

std::string archive_file_name(std::string_view url, std::string_view fallback) {
  url = url.substr(0, url.find_first_of("?#"));
  const auto slash = url.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? url : url.substr(slash + 1);
  bool plain = !last.empty() && last != "." && last != "..";
  for (char c : last) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '-' || c == '_';
    if (!ok) plain = false;
  }
  return std::string(plain ? last : fallback);
}

std::string sha256_hex(std::string_view data) {
  Sha256 sum;
  sum.add(data);
  return sum.hex();
}

Awaitable<Result<std::unique_ptr<HttpBodyStream>>> open_for_reading(HttpClient& http,
                                                                    std::string url,
                                                                    const StageMessages& messages) {
  auto opened = co_await http.open(HttpRequest("GET", std::move(url)));
  if (!opened) co_return Error(messages.request_failed).caused_by(opened.error());
  const unsigned status = (*opened)->status();
  if (status < 200 || status > 299) {
    co_return Error(messages.non_2xx, ErrorKind::kHttpStatus)
        .caused_by("HTTP status " + std::to_string(status))
        .with_http_status(status);
  }
  co_return std::move(*opened);
}

std::optional<ContentRange> parse_content_range(std::string_view value) {
  value = trim_space(value);
  if (value.substr(0, 6) != "bytes ") return std::nullopt;
  value.remove_prefix(6);
  auto number = [&value](std::uint64_t& out) {
    const auto* end = value.data() + value.size();
    const auto [ptr, ec] = std::from_chars(value.data(), end, out);
    if (ec != std::errc() || ptr == value.data()) return false;
    value.remove_prefix(static_cast<std::size_t>(ptr - value.data()));
    return true;
  };
  ContentRange range;
  if (!number(range.first) || value.substr(0, 1) != "-") return std::nullopt;
  value.remove_prefix(1);
  if (!number(range.last) || value.substr(0, 1) != "/" || range.last < range.first) {
    return std::nullopt;
  }
  value.remove_prefix(1);
  if (value == "*") return range;
  if (!number(range.total) || !value.empty() || range.last >= range.total) return std::nullopt;
  return range;
}

namespace {

// The body of download_to_file, into the open `file`.
// "1.7 GB": decimal gigabytes, one place, rounded up when `up` (a need) and down otherwise (what
// is free), so that the figures never make a shortage look like enough.
std::string gigabytes(std::uint64_t bytes, bool up) {
  const double tenths = static_cast<double>(bytes) / 1e8;
  const auto n = static_cast<std::uint64_t>(up ? std::ceil(tenths) : std::floor(tenths));
  return std::to_string(n / 10) + "." + std::to_string(n % 10) + " GB";
}

Error too_large(const std::string& why) { return Error("download too large").caused_by(why); }

// Whether the folder holding `path` has room for `remaining` more bytes of a download of
// `total`, and for unpacking it.
Result<void> check_room(const std::filesystem::path& path, std::uint64_t total,
                        std::uint64_t remaining, const DownloadLimits& limits) {
  if (total == 0 || !limits.free_bytes) return Result<void>();
  const std::filesystem::path folder = path.parent_path();
  const auto free = limits.free_bytes(folder);
  const std::uint64_t need = remaining + total;
  if (!free || *free >= need) return Result<void>();
  return Error("not enough disk space in " + folder.string() + ": need " + gigabytes(need, true) +
               ", " + gigabytes(*free, false) + " free");
}

Awaitable<Result<std::string>> fill_file(HttpClient& http, asio::thread_pool& blocking,
                                         const std::string& url, const std::filesystem::path& path,
                                         PartFile& file, const StageMessages& messages,
                                         const DownloadProgress& progress,
                                         const DownloadLimits& limits) {
  auto sum = std::make_shared<Sha256>();
  auto start_over = [&]() -> Result<void> {
    sum = std::make_shared<Sha256>();
    return file.truncate();
  };
  if (file.size() > 0) {
    // The sum covers the whole file, so the bytes of the earlier try are read once more.
    auto job = [path, size = file.size()] { return hash_prefix(path, size); };
    auto hashed = co_await run_blocking(blocking, std::move(job));
    if (hashed) {
      sum = std::move(*hashed);
    } else if (auto cleared = start_over(); !cleared) {
      co_return std::move(cleared).error();
    }
  }

  for (int resumes = 0;;) {
    const std::uint64_t have = file.size();
    HttpRequest request("GET", url);
    if (have > 0) request.headers.push_back({"Range", "bytes=" + std::to_string(have) + "-"});
    auto opened = co_await http.open(std::move(request));
    if (!opened) co_return Error(messages.request_failed).caused_by(opened.error());
    HttpBodyStream& body = **opened;
    const unsigned status = body.status();
    std::uint64_t total = 0;
    if (have > 0 && (status == 416 || status == 206)) {
      const std::string* header = find_header(body, "content-range");
      const auto range = header != nullptr ? parse_content_range(*header) : std::nullopt;
      if (status == 416 || !range || range->first != have) {
        // The range cannot be served (the file changed, or what is here is longer), or another
        // part came back than the one asked for: the whole is asked for at once.
        if (auto cleared = start_over(); !cleared) co_return std::move(cleared).error();
        continue;
      }
      total = range->total;
      if (total == 0) {
        const std::uint64_t length = content_length(body);
        total = length > 0 ? have + length : 0;
      }
    } else if (status >= 200 && status <= 299 && status != 206) {
      // The server ignored the range (or none was asked for): the body is the whole file.
      if (have > 0) {
        if (auto cleared = start_over(); !cleared) co_return std::move(cleared).error();
      }
      total = content_length(body);
    } else {
      co_return Error(messages.non_2xx, ErrorKind::kHttpStatus)
          .caused_by("HTTP status " + std::to_string(status))
          .with_http_status(status);
    }

    // What the server announced, judged before its body is read.
    std::optional<Error> refused;
    if (total > limits.max_bytes) {
      refused = too_large("the server announced " + std::to_string(total) +
                          " bytes, more than the limit of " + std::to_string(limits.max_bytes));
    } else if (const std::uint64_t length = content_length(body);
               total > 0 && length > total - std::min(total, file.size())) {
      refused = too_large("a part of " + std::to_string(length) + " bytes from byte " +
                          std::to_string(file.size()) + " of " + std::to_string(total));
    }
    if (refused) {
      (void)start_over();
      co_return std::move(*refused);
    }
    if (resumes == 0) {
      if (auto room = check_room(path, total, total - std::min(total, file.size()), limits);
          !room) {
        co_return std::move(room).error();
      }
    }
    const std::uint64_t bound = total > 0 ? total : limits.max_bytes;

    const std::uint64_t before = file.size();
    if (progress) progress(before, total);
    std::optional<Error> broke;
    for (;;) {
      auto piece = co_await body.next();
      if (!piece) {
        broke = Error(messages.read_failed).caused_by(piece.error());
        break;
      }
      if (!*piece) break;
      if ((*piece)->size() > bound - std::min(bound, file.size())) {
        (void)start_over();
        co_return too_large("more than " + std::to_string(bound) +
                            (total > 0 ? " bytes, the size the server announced"
                                       : " bytes without an announced size"));
      }
      sum->add(**piece);
      if (auto written = file.write(**piece); !written) co_return std::move(written).error();
      if (progress) progress(file.size(), total);
    }
    if (!broke) break;
    // What arrived stays on disk; a try that brought nothing ends the download.
    if (file.size() == before || resumes >= kDownloadResumes) co_return std::move(*broke);
    ++resumes;
  }
  if (auto closed = file.close(); !closed) co_return std::move(closed).error();
  co_return sum->hex();
}

}  // namespace

Awaitable<Result<std::string>> download_to_file(HttpClient& http, asio::thread_pool& blocking,
                                                std::string url, const std::filesystem::path& path,
                                                const StageMessages& messages,
                                                const DownloadProgress& progress,
                                                const DownloadLimits& limits) {
  auto file = PartFile::open(path);
  if (!file) co_return std::move(file).error();
  auto filled = co_await fill_file(http, blocking, url, path, *file, messages, progress, limits);
  // A failure that left nothing to go on with leaves no file either.
  if (!filled && file->size() == 0) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
  }
  co_return std::move(filled);
}

std::optional<std::string> find_checksum(std::string_view listing, std::string_view file_name) {
  auto is_sum = [](std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s) {
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    }
    return true;
  };
  auto lower = [](std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  std::optional<std::string> lone;  // a listing of one bare sum names no file
  std::size_t lines = 0;
  while (!listing.empty()) {
    const auto lf = listing.find('\n');
    std::string_view line = trim_space(listing.substr(0, lf));
    listing.remove_prefix(lf == std::string_view::npos ? listing.size() : lf + 1);
    if (line.empty()) continue;
    ++lines;
    const auto gap = line.find_first_of(" \t");
    const std::string_view sum = line.substr(0, gap);
    if (!is_sum(sum)) continue;
    if (gap == std::string_view::npos) {
      lone = lower(sum);
      continue;
    }
    std::string_view name = trim_space(line.substr(gap));
    if (!name.empty() && name.front() == '*') name.remove_prefix(1);  // binary-mode marker
    while (name.substr(0, 2) == "./") name.remove_prefix(2);
    if (name == file_name) return lower(sum);
  }
  if (lines == 1 && lone) return lone;
  return std::nullopt;
}

std::string exit_code_text(int exit_code) {
  return exit_code < 0 ? "None" : "Some(" + std::to_string(exit_code) + ")";
}

}  // namespace ollama_detail

}  // namespace zv
