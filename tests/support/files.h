#pragma once

// Whole files in and out, for tests that prepare or inspect what the code under test reads or
// writes.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace zv::testing {

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes `text` as the whole file, making the folders above it, and gives it `perms`.
inline void write_file(const std::filesystem::path& p, const std::string& text,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  std::filesystem::permissions(p, perms);
}

}  // namespace zv::testing
