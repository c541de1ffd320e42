/*
 * Converts between UTC instants and RFC 3339 text, with a nanosecond count as the common form.
 * Formatting splits the instant into a day and a time of day, then appends fixed-width digit
 * groups to the caller's string. Parsing walks one position through the text, which the helpers
 * advance only on a match, and checks fields and range before building the instant. No state is
 * kept between calls.
 */
#include "platform/clock.h"

#include <cstdio>

namespace zv {

using namespace std::chrono;

// The tick of system_clock differs between standard libraries, so the cast brings it to the
// nanoseconds of UtcTime.
UtcTime utc_now() { return time_point_cast<nanoseconds>(system_clock::now()); }

namespace {

// `width` decimal digits of `v`, zero-padded.
void put_digits(std::string& out, long long v, int width) {
  // Filled from the right, so 7 at width 3 gives "007". `v` must not be negative, `width` must not
  // exceed the buffer, and digits beyond `width` are dropped.
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

std::string format_rfc3339(UtcTime t) {
  std::string out;
  out.reserve(38);
  append_rfc3339(out, t);
  return out;
}

void append_rfc3339(std::string& out, UtcTime t) {
  // Floor, not truncation, keeps the time of day non-negative before 1970: one nanosecond before
  // the epoch is 23:59:59.999999999 on 1969-12-31.
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{t - day};
  const long long ns = hms.subseconds().count();
  const int year = int(ymd.year());

  if (year >= 0 && year <= 9999) {
    put_digits(out, year, 4);
  } else {
    char buf[16];  // outside what four digits hold; never on a real clock
    out.append(buf, static_cast<std::size_t>(std::snprintf(buf, sizeof buf, "%04d", year)));
  }
  out += '-';
  put_digits(out, unsigned(ymd.month()), 2);
  out += '-';
  put_digits(out, unsigned(ymd.day()), 2);
  out += 'T';
  put_digits(out, hms.hours().count(), 2);
  out += ':';
  put_digits(out, hms.minutes().count(), 2);
  out += ':';
  put_digits(out, hms.seconds().count(), 2);
  // The fewest of three, six or nine fraction digits that hold the time exactly.
  if (ns != 0) {
    out += '.';
    // 120'000'000 ns gives ".120", 5'000 ns gives ".000005" and 1'500 ns gives ".000001500".
    if (ns % 1'000'000 == 0) {
      put_digits(out, ns / 1'000'000, 3);
    } else if (ns % 1'000 == 0) {
      put_digits(out, ns / 1'000, 6);
    } else {
      put_digits(out, ns, 9);
    }
  }
  out += "+00:00";
}

namespace {

bool read_digits(std::string_view s, std::size_t& pos, std::size_t count, int& out) {
  // On failure neither `pos` nor `out` changes.
  if (pos + count > s.size()) return false;
  int v = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += count;
  out = v;
  return true;
}

bool expect(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Result<UtcTime> parse_rfc3339(std::string_view s) {
  // Made only on failure: a valid time costs no error text.
  const auto bad = [] { return Error("invalid RFC 3339 date-time"); };
  std::size_t pos = 0;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  if (!read_digits(s, pos, 4, y) || !expect(s, pos, '-') || !read_digits(s, pos, 2, mo) ||
      !expect(s, pos, '-') || !read_digits(s, pos, 2, d)) {
    return bad();
  }
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return bad();
  ++pos;
  if (!read_digits(s, pos, 2, h) || !expect(s, pos, ':') || !read_digits(s, pos, 2, mi) ||
      !expect(s, pos, ':') || !read_digits(s, pos, 2, sec)) {
    return bad();
  }
  long long frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    // The weight of the first fraction digit: ".25" adds 200'000'000 and 50'000'000. Digits after
    // the ninth are passed over without rounding.
    long long scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (digits < 9) {
        frac_ns += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++digits;
      ++pos;
    }
    if (digits == 0) return bad();
  }
  int offset_minutes = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    int oh = 0, om = 0;
    if (!read_digits(s, pos, 2, oh) || !expect(s, pos, ':') || !read_digits(s, pos, 2, om)) {
      return bad();
    }
    if (oh > 23 || om > 59) return bad();
    // Minutes ahead of UTC, subtracted below: 12:00 at +05:30 is 330 minutes ahead, so 06:30 UTC.
    offset_minutes = sign * (oh * 60 + om);
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();

  const year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)},
                           day{static_cast<unsigned>(d)}};
  // Second 60 is a leap second; it is read as the first instant of the next minute.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 60) return bad();

  // Whole seconds first: they cannot overflow for any four-digit year, while the instant in
  // nanoseconds only reaches from 1677 to 2262.
  const sys_seconds whole =
      sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - minutes{offset_minutes};
  // The spare second at each end leaves room for the fraction added last, and comparing in seconds
  // keeps the check itself from overflowing.
  const auto earliest = std::chrono::ceil<seconds>(UtcTime::min()) + seconds{1};
  const auto latest = std::chrono::floor<seconds>(UtcTime::max()) - seconds{1};
  if (whole < earliest || whole > latest) {
    return Error("RFC 3339 date-time outside the years 1678 to 2261");
  }
  return UtcTime(whole) + nanoseconds{frac_ns};
}

}  // namespace zv
