#pragma once

// Whole files on disk, written so that a crash or a concurrent reader never sees half of one.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zv {

// Creates `dir` and its missing ancestors, each new one accessible to its owner only (0700).
// Folders that exist already are left as they are; `dir` existing as something else than a
// folder is an error.
Result<void> create_private_dirs(const std::filesystem::path& dir);

// Writes `text` to a new temporary file next to `path`, gives it exactly `mode` (whatever the
// umask), syncs it and renames it over `path`, then syncs the folder so that the rename itself
// survives a crash. Readers and concurrent writers see either the old file or the new one; on
// failure the old file is untouched and no temporary file is left. The folder must exist.
Result<void> replace_file_atomically(const std::filesystem::path& path, std::string_view text,
                                     mode_t mode);

// The file's whole content.
Result<std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace zv
