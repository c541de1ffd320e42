// The engine's installation on Linux: the vendor's release archive, streamed to a file of its
// own and checked against the SHA-256 sum the vendor publishes before it takes the archive's
// name or is unpacked, unpacked by "tar" into a fresh staging folder, checked for entries that
// would reach outside it, then moved into the per-user folder as a whole.

#include <system_error>
#include <vector>

#include "machine/ollama_setup.h"
#include "platform/process.h"

namespace zv {

namespace {

namespace fs = std::filesystem;

#if defined(__aarch64__)
constexpr const char* kArch = "arm64";
#else
constexpr const char* kArch = "amd64";
#endif

constexpr const char* kReleaseBase = "https://github.com/ollama/ollama/releases/latest/download/";

// A checksum listing names a few files; anything much longer is not one.
constexpr std::uint64_t kMaxListing = 1u << 20;

// Fetches the small text at `url` whole.
Awaitable<Result<std::string>> fetch_listing(HttpClient& http, std::string url,
                                             const ollama_detail::StageMessages& messages) {
  auto opened = co_await ollama_detail::open_for_reading(http, std::move(url), messages);
  if (!opened) co_return std::move(opened).error();
  auto body = co_await (*opened)->read_all(kMaxListing);
  if (!body) co_return Error(messages.read_failed).caused_by(body.error());
  co_return std::move(*body);
}

Result<ProcessOutput> run_tar(const std::vector<std::string>& args) {
  // Unpacking a large archive on a slow disk takes a while, but not for ever.
  RunOptions unpacking;
  unpacking.timeout = std::chrono::minutes(10);
  auto ran = run_process("tar", args, unpacking);
  if (!ran) return Error("failed to untar Ollama").caused_by(ran.error());
  if (!ran->success()) {
    return Error("tar exited with code " + ollama_detail::exit_code_text(ran->exit_code));
  }
  return ran;
}

bool has_dot_dot(std::string_view name) {
  while (!name.empty()) {
    const auto slash = name.find('/');
    if (name.substr(0, slash) == "..") return true;
    if (slash == std::string_view::npos) break;
    name.remove_prefix(slash + 1);
  }
  return false;
}

bool is_inside(const fs::path& path, const fs::path& root) {
  const auto rel = path.lexically_relative(root);
  return !rel.empty() && !has_dot_dot(rel.generic_string()) && !rel.is_absolute();
}

// Removes the unfinished downloads of `file_name` other than `keep` (earlier releases, or the
// name an older version used); links among them are removed, never followed.
void remove_other_parts(const fs::path& folder, const std::string& file_name,
                        const std::string& keep) {
  const std::string prefix = file_name + ".";
  std::error_code ec;
  std::vector<fs::path> stale;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name != keep && name.starts_with(prefix) && name.ends_with(".part")) {
      stale.push_back(it->path());
    }
  }
  for (const auto& path : stale) fs::remove(path, ec);
}

const Error kUnsafeEntry("the Ollama archive holds an entry outside its folder");

// Every entry of an unpacked tree is a folder, a file, or a relative link that resolves inside
// the tree.
Result<void> check_tree(const fs::path& root) {
  std::error_code ec;
  const fs::path real_root = fs::canonical(root, ec);
  if (ec) return Error("failed to untar Ollama").caused_by(ec.message());
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_symlink(status)) {
      const fs::path target = fs::read_symlink(it->path(), ec);
      if (ec) break;
      if (target.is_absolute()) return kUnsafeEntry;
      // Resolved from the link's real folder: links met on the way are followed as the system
      // would, and a dangling remainder is taken lexically.
      const fs::path from = fs::canonical(it->path().parent_path(), ec);
      if (ec) break;
      const fs::path lexical = (from / target).lexically_normal();
      const fs::path resolved = fs::weakly_canonical(from / target, ec);
      if (ec) break;
      for (const auto& p : {lexical, resolved}) {
        if (p != real_root && !is_inside(p, real_root)) return kUnsafeEntry;
      }
    } else if (!fs::is_directory(status) && !fs::is_regular_file(status)) {
      return kUnsafeEntry;
    }
  }
  if (ec) return Error("failed to untar Ollama").caused_by(ec.message());
  return Result<void>();
}

// Blocking: lists, unpacks and checks `archive`, then puts it in place as `dir`.
Result<std::string> unpack(const fs::path& archive, const fs::path& dir) {
  auto listing = run_tar({"-tf", archive.string()});
  if (!listing) return std::move(listing).error();
  std::string_view names = listing->stdout_text;
  while (!names.empty()) {
    const auto lf = names.find('\n');
    const std::string_view name = names.substr(0, lf);
    names.remove_prefix(lf == std::string_view::npos ? names.size() : lf + 1);
    if ((!name.empty() && name.front() == '/') || has_dot_dot(name)) return kUnsafeEntry;
  }

  std::error_code ec;
  const fs::path staging = dir.parent_path() / (dir.filename().string() + ".staging");
  fs::remove_all(staging, ec);
  fs::create_directories(staging, ec);
  if (ec) return Error("failed to untar Ollama").caused_by(ec.message());
  auto discard = [&staging] {
    std::error_code ignored;
    fs::remove_all(staging, ignored);
  };
  auto unpacked = run_tar({"-xf", archive.string(), "-C", staging.string(), "--no-same-owner"});
  if (!unpacked) {
    discard();
    return std::move(unpacked).error();
  }
  if (auto checked = check_tree(staging); !checked) {
    discard();
    return std::move(checked).error();
  }
  const fs::path program = staging / "bin" / "ollama";
  if (!fs::is_regular_file(fs::symlink_status(program, ec))) {
    discard();
    return Error("the Ollama archive holds no bin/ollama");
  }
  fs::remove_all(dir, ec);
  if (!ec) fs::rename(staging, dir, ec);
  if (ec) {
    discard();
    return Error("failed to install Ollama").caused_by(ec.message());
  }
  return (dir / "bin" / "ollama").string();
}

}  // namespace

InstallSettings::InstallSettings()
    : download_url(std::string(kReleaseBase) + "ollama-linux-" + kArch + ".tgz"),
      checksum_url(std::string(kReleaseBase) + "sha256sum.txt"),
      install_dir(default_engine_dir()) {}

namespace ollama_detail {

Awaitable<Result<std::string>> fetch_and_unpack(HttpClient& http, asio::thread_pool& blocking,
                                                const InstallSettings& settings,
                                                const DownloadProgress& progress,
                                                const std::function<void()>& unpacking) {
  if (settings.install_dir.empty() || !settings.install_dir.is_absolute()) {
    co_return Error("no per-user folder for Ollama");
  }
  static constexpr StageMessages kChecksum{"checksum request failed", "checksum returned non-2xx",
                                           "failed to read checksum listing"};
  // The published sum comes first, so that the archive is judged as soon as it is on disk.
  auto listing = co_await fetch_listing(http, settings.checksum_url, kChecksum);
  if (!listing) co_return std::move(listing).error();
  const std::string file_name = archive_file_name(settings.download_url, "ollama-linux.tgz");
  const auto expected = find_checksum(*listing, file_name);
  if (!expected) co_return Error("no published checksum for " + file_name);

  // Streamed beside its place under a name of its own and renamed once it checks out, so a
  // partial or false archive never takes the archive's name. The unfinished file is named
  // after the release it belongs to: a later install goes on with it only for that release.
  const fs::path archive_path = settings.install_dir.parent_path() / file_name;
  const std::string part_name = file_name + "." + expected->substr(0, 16) + ".part";
  const fs::path part = archive_path.parent_path() / part_name;
  std::error_code ec;
  fs::create_directories(archive_path.parent_path(), ec);
  if (ec) co_return Error("failed to write downloaded file").caused_by(ec.message());
  remove_other_parts(archive_path.parent_path(), file_name, part_name);
  auto sum = co_await download_to_file(http, blocking, settings.download_url, part,
                                       kDownloadMessages, progress, settings.limits);
  if (!sum) co_return std::move(sum).error();
  if (*sum != *expected) {
    fs::remove(part, ec);
    co_return Error("the downloaded Ollama failed the checksum check");
  }
  fs::rename(part, archive_path, ec);
  if (ec) {
    fs::remove(part, ec);
    co_return Error("failed to write downloaded file").caused_by(ec.message());
  }
  if (unpacking) unpacking();

  const fs::path dir = settings.install_dir;
  auto job = [archive_path, dir] { return unpack(archive_path, dir); };
  auto unpacked = run_blocking(blocking, std::move(job));
  co_return co_await std::move(unpacked);
}

}  // namespace ollama_detail

}  // namespace zv
