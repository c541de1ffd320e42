#pragma once

// The UI bundle carried inside the program, generated at build time from the built UI.

#include <span>
#include <string_view>

namespace zv::shell {

struct Asset {
  std::string_view path;  // URL path, "/index.html"
  std::string_view mime_type;
  std::span<const unsigned char> data;
};

std::span<const Asset> assets();

}  // namespace zv::shell
