// The engine's installation on macOS: the vendor's application archive is written and unpacked
// in a private folder of our own, its code signature checked there against the vendor's team,
// and only then is the application bundle moved into /Applications, replacing an earlier one
// only once the new one is in place. A failure leaves any working install as it was. Compiled
// only on macOS.

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <utility>

#include "machine/ollama_setup.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace zv {

namespace {

namespace fs = std::filesystem;

constexpr const char* kApplication = "/Applications/Ollama.app";

// A team identifier is letters and digits only, so it cannot change the requirement it is
// written into.
bool plain_team_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A folder only we can read and write, removed with everything in it when this goes.
class PrivateFolder {
 public:
  static Result<PrivateFolder> make() {
    std::string pattern = (temp_dir() / "zv-engine-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return Error("failed to make a private folder").caused_by(std::strerror(errno));
    }
    return PrivateFolder(pattern);
  }
  PrivateFolder(PrivateFolder&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  PrivateFolder& operator=(PrivateFolder&&) = delete;
  ~PrivateFolder() {
    std::error_code ec;
    if (!path_.empty()) fs::remove_all(path_, ec);
  }
  [[nodiscard]] const fs::path& path() const { return path_; }

 private:
  explicit PrivateFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Blocking: unpacks and verifies the archive in `folder`, then moves the application into
// /Applications.
Result<std::string> unpack_verify_and_place(const PrivateFolder& folder,
                                            const std::string& team_id) {
  const fs::path archive = folder.path() / "Ollama-darwin.zip";
  const fs::path unpacked = folder.path() / "unpacked";
  const fs::path candidate = unpacked / "Ollama.app";
  auto unzipped = run_process("unzip", {"-q", archive.string(), "-d", unpacked.string()});
  if (!unzipped) return Error("failed to unzip Ollama").caused_by(unzipped.error());
  if (!unzipped->success()) {
    return Error("unzip exited with code " + ollama_detail::exit_code_text(unzipped->exit_code));
  }
  bool signed_by_vendor = false;
  if (plain_team_id(team_id)) {
    const std::string requirement =
        "=anchor apple generic and certificate leaf[subject.OU] = \"" + team_id + "\"";
    auto verified = run_process(
        "codesign", {"--verify", "--deep", "--strict", "-R", requirement, candidate.string()});
    signed_by_vendor = verified.ok() && verified->success();
  }
  if (!signed_by_vendor) {
    return Error("the downloaded Ollama is not signed by its vendor; nothing was installed");
  }
  // Copied next to its place first (the private folder may be on another volume), then
  // swapped in by renames within /Applications; the earlier install goes only after that.
  const fs::path staged = fs::path(kApplication).parent_path() / ".Ollama.app.zv-new";
  const fs::path previous = fs::path(kApplication).parent_path() / ".Ollama.app.zv-old";
  std::error_code ec;
  fs::remove_all(staged, ec);
  fs::remove_all(previous, ec);
  auto copied = run_process("ditto", {candidate.string(), staged.string()});
  if (!copied || !copied->success()) {
    fs::remove_all(staged, ec);
    return Error("failed to copy Ollama into /Applications");
  }
  const bool had_one = fs::exists(kApplication, ec);
  if (had_one) {
    fs::rename(kApplication, previous, ec);
    if (ec) {
      fs::remove_all(staged, ec);
      return Error("failed to move the installed Ollama aside").caused_by(ec.message());
    }
  }
  fs::rename(staged, kApplication, ec);
  if (ec) {
    const std::string why = ec.message();
    std::error_code ignored;
    if (had_one) fs::rename(previous, kApplication, ignored);
    fs::remove_all(staged, ignored);
    return Error("failed to install Ollama into /Applications").caused_by(why);
  }
  fs::remove_all(previous, ec);
  // The application starts its own server; its outcome does not matter, "ollama serve" follows.
  (void)run_process("open", {kApplication});
  return std::string("ollama");
}

}  // namespace

InstallSettings::InstallSettings()
    : download_url("https://ollama.com/download/Ollama-darwin.zip"),
      signing_team_id("3MU9H2V9Y9") {}

namespace ollama_detail {

Awaitable<Result<std::string>> fetch_and_unpack(HttpClient& http, asio::thread_pool& blocking,
                                                const InstallSettings& settings,
                                                const DownloadProgress& progress,
                                                const std::function<void()>& unpacking) {
  auto folder = PrivateFolder::make();
  if (!folder) co_return std::move(folder).error();
  auto sum = co_await download_to_file(http, blocking, settings.download_url,
                                       folder->path() / "Ollama-darwin.zip", kDownloadMessages,
                                       progress, settings.limits);
  if (!sum) co_return std::move(sum).error();  // the vendor's signature is checked instead
  if (unpacking) unpacking();
  auto place = std::make_shared<PrivateFolder>(std::move(*folder));
  const std::string team_id = settings.signing_team_id;
  auto job = [place, team_id] { return unpack_verify_and_place(*place, team_id); };
  auto unpacked = run_blocking(blocking, std::move(job));
  co_return co_await std::move(unpacked);
}

}  // namespace ollama_detail

}  // namespace zv
