#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zv {

// Rounds to one decimal: multiply by 10, round half away from zero, divide by 10.
double round1(double value);

// A base address with every trailing "/" removed; paths are joined to it by concatenation.
std::string trim_trailing_slashes(std::string_view base);

// FNV-1a, 64 bit, over the bytes of `data`.
std::uint64_t fnv1a64(std::string_view data);
// The same hash as 16 lower-case hexadecimal digits.
std::string fnv1a64_hex(std::string_view data);

// True when `a` and `b` are equal after folding ASCII letters to lower case (header names,
// URL schemes).
bool iequals_ascii(std::string_view a, std::string_view b);

// True when `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// `bytes` as UTF-8 text: every maximal invalid sequence becomes U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// `text` without leading and trailing white space (ASCII and the Unicode spaces).
std::string_view trim_space(std::string_view text);

// The pieces of a comma-separated line (a tool's CSV answer), each trimmed; one piece for a
// line without a comma. They view `line`.
std::vector<std::string_view> split_commas(std::string_view line);

// Text from outside made safe for one log line: control characters become "?" and at most
// `max` bytes are kept ("..." marks a cut), so that a peer can neither forge nor flood lines.
std::string printable(std::string_view text, std::size_t max = 200);

}  // namespace zv
