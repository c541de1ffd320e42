// The engine's installation on macOS: the vendor's application archive, unpacked into
// /Applications, and its code signature checked against the vendor's team before anything of
// it runs. Compiled only on macOS.

#include <fstream>
#include <system_error>

#include "machine/ollama_setup.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace zv {

namespace {

namespace fs = std::filesystem;

constexpr const char* kApplication = "/Applications/Ollama.app";

Awaitable<Result<std::string>> download(HttpClient& http, std::string url) {
  HttpRequest request("GET", std::move(url));
  auto opened = co_await http.open(std::move(request));
  if (!opened) co_return Error("download request failed").caused_by(opened.error());
  const unsigned status = (*opened)->status();
  if (status < 200 || status > 299) {
    co_return Error("download returned non-2xx", ErrorKind::kHttpStatus)
        .caused_by("HTTP status " + std::to_string(status))
        .with_http_status(status);
  }
  auto body = co_await (*opened)->read_all();
  if (!body) co_return Error("failed to read download body").caused_by(body.error());
  co_return std::move(*body);
}

// A team identifier is letters and digits only, so it cannot change the requirement it is
// written into.
bool plain_team_id(std::string_view id) {
  if (id.empty()) return false;
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// Blocking: unpacks the archive into /Applications and verifies the application.
Result<std::string> unpack_and_verify(const fs::path& archive, const std::string& team_id) {
  auto unzipped = run_process("unzip", {"-o", archive.string(), "-d", "/Applications"});
  if (!unzipped) return Error("failed to unzip Ollama").caused_by(unzipped.error());
  if (!unzipped->success()) {
    return Error("unzip exited with code " + ollama_detail::exit_code_text(unzipped->exit_code));
  }
  bool signed_by_vendor = false;
  if (plain_team_id(team_id)) {
    const std::string requirement =
        "=anchor apple generic and certificate leaf[subject.OU] = \"" + team_id + "\"";
    auto verified = run_process(
        "codesign", {"--verify", "--deep", "--strict", "-R", requirement, kApplication});
    signed_by_vendor = verified.ok() && verified->success();
  }
  if (!signed_by_vendor) {
    std::error_code ec;
    fs::remove_all(kApplication, ec);
    return Error("the downloaded Ollama is not signed by its vendor and was removed");
  }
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
                                                const InstallSettings& settings) {
  auto archive = co_await download(http, settings.download_url);
  if (!archive) co_return std::move(archive).error();
  const fs::path archive_path = temp_dir() / "Ollama-darwin.zip";
  {
    std::error_code ec;
    fs::remove(archive_path, ec);  // a link planted there is replaced, not written through
    std::ofstream out(archive_path, std::ios::binary | std::ios::trunc);
    out.write(archive->data(), static_cast<std::streamsize>(archive->size()));
    out.close();
    if (!out) co_return Error("failed to write downloaded file");
  }
  archive->clear();
  const std::string team_id = settings.signing_team_id;
  auto job = [archive_path, team_id] { return unpack_and_verify(archive_path, team_id); };
  auto unpacking = run_blocking(blocking, std::move(job));
  co_return co_await std::move(unpacking);
}

}  // namespace ollama_detail

}  // namespace zv
