/*
 * Creates folders, reads whole files and replaces them through a temporary file, using plain POSIX
 * calls whose errno becomes the cause in the returned Error. Replacement runs in a fixed order:
 * write, set the mode, sync, close, rename, then sync the folder. The first failure skips the
 * later steps except the close, and the temporary file is then removed.
 */
#include "platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>
#include <sstream>
#include <system_error>
#include <vector>

namespace zv {

namespace fs = std::filesystem;

namespace {

Error system_error(std::string what, int err) {
  return Error(std::move(what)).caused_by(std::generic_category().message(err));
}

Result<void> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // write may take fewer bytes than offered: if 4096 of 10000 are taken, the next round offers
    // the remaining 5904.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error("writing the temporary file", errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// A name no other writer (in this process or another) picks at the same time.
fs::path temp_path_for(const fs::path& path) {
  // Tells apart the names made within this process; the pid and the salt do so between processes.
  // Staying in the target's folder keeps the rename within one directory.
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t kSalt = std::random_device{}();
  std::ostringstream name;
  name << "." << path.filename().string() << ".tmp-" << ::getpid() << "-" << std::hex << kSalt
       << "-" << counter.fetch_add(1);
  return path.parent_path() / name.str();
}

}  // namespace

Result<void> create_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  // Climbs to the nearest ancestor that exists, collecting the missing folders deepest first. For
  // /a/b/c with just /a present the list is c, b, and the loop below walks it backwards to make b
  // before c.
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return system_error("not a directory", ENOTDIR);
      break;
    }
    if (errno != ENOENT) return system_error("checking " + p.string(), errno);
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // Another writer may create it at the same moment; that is as good.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) {
      return system_error("creating " + it->string(), errno);
    }
  }
  return {};
}

Result<void> replace_file_atomically(const fs::path& path, std::string_view text, mode_t mode) {
  const fs::path tmp = temp_path_for(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return system_error("creating the temporary file", errno);
  Result<void> st = write_all(fd, text);
  // The umask can only take permissions away; make the mode exactly the one asked for.
  if (st && ::fchmod(fd, mode) != 0) st = system_error("setting the file mode", errno);
  // The content has to be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (st && ::fsync(fd) != 0) st = system_error("syncing the temporary file", errno);
  // Closed even after a failure, but an earlier error in st is the one reported.
  if (::close(fd) != 0 && st) st = system_error("closing the temporary file", errno);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = system_error("replacing the file", errno);
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The new content is already in place; a failed folder sync only weakens durability.
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> read_whole_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error("opening the file", errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read's error is saved first.
      int err = errno;
      ::close(fd);
      return system_error("reading the file", err);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace zv
