#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace zv {

// An instant in UTC with nanosecond resolution.
using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

UtcTime utc_now();

// RFC 3339 with a numeric "+00:00" offset (never "Z"). The fraction is left out when the
// sub-second part is zero, else written with 3 digits for whole milliseconds, 6 for whole
// microseconds and 9 otherwise.
std::string format_rfc3339(UtcTime t);
// The same text, appended to `out`.
void append_rfc3339(std::string& out, UtcTime t);

// Parses an RFC 3339 date-time with any offset ("Z", "z" or "+hh:mm"/"-hh:mm") into a UTC
// instant. A fraction longer than 9 digits is truncated to nanoseconds.
Result<UtcTime> parse_rfc3339(std::string_view text);

}  // namespace zv
