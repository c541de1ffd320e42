#pragma once

// What every fuzz target shares: a check that ends the run like a crash (so the fuzzer keeps the
// input that broke it), and a reader that cuts one input into the pieces a target needs.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/json.h"

#define ZV_FUZZ_CHECK(cond)                                                               \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      std::abort();                                                                       \
    }                                                                                     \
  } while (false)

namespace zv::fuzz {

// Takes bytes from the front of the input.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // One byte, 0 when the input is used up.
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  // Up to the next NUL byte (which is dropped), or all that is left.
  std::string_view field() {
    const auto nul = rest_.find('\0');
    const std::string_view out = rest_.substr(0, nul);
    rest_.remove_prefix(nul == std::string_view::npos ? rest_.size() : nul + 1);
    return out;
  }
  [[nodiscard]] std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A value that came from outside must always write back out: JSON we parsed holds only valid
// UTF-8 text.
inline std::string dumped(const json& value) {
  auto text = dump_compact(value);
  ZV_FUZZ_CHECK(text.ok());
  return std::move(*text);
}

// A log line or a single-line text holds no line break, so nobody can forge a second line.
inline bool one_line(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace zv::fuzz
