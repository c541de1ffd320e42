#include "platform/clock.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns) {
  return sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s} + nanoseconds{ns};
}

TEST(Clock, FormatUsesTheShortestOfNoneThreeSixOrNineFractionDigits) {
  const struct {
    long long ns;
    const char* text;
  } cases[] = {
      {0, "2026-12-15T04:05:06+00:00"},
      {123'000'000, "2026-12-15T04:05:06.123+00:00"},
      {100'000'000, "2026-12-15T04:05:06.100+00:00"},
      {123'456'000, "2026-12-15T04:05:06.123456+00:00"},
      {123'456'789, "2026-12-15T04:05:06.123456789+00:00"},
      {1, "2026-12-15T04:05:06.000000001+00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(at(2026, 12, 15, 4, 5, 6, c.ns)), c.text);
}

TEST(Clock, ParseAcceptsAnyOffsetAndRejectsMalformedText) {
  const UtcTime expected = at(2026, 1, 2, 3, 4, 5, 0);
  for (const char* text :
       {"2026-01-02T03:04:05Z", "2026-01-02T03:04:05+00:00", "2026-01-02T05:34:05+02:30",
        "2026-01-01T23:04:05-04:00", "2026-01-02t03:04:05z"}) {
    auto r = parse_rfc3339(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, expected) << text;
  }
  auto frac = parse_rfc3339("2026-01-02T03:04:05.5Z");
  ASSERT_TRUE(frac.ok());
  EXPECT_EQ(*frac, expected + milliseconds(500));
  for (const char* text :
       {"yesterday", "2026-01-02", "2026-13-02T03:04:05Z", "2026-02-30T03:04:05Z",
        "2026-01-02T24:00:00Z", "2026-01-02T03:04:05", "2026-01-02T03:04:05.Z",
        "2026-01-02T03:04:05+0200", "2026-01-02T03:04:05Z trailing"}) {
    EXPECT_FALSE(parse_rfc3339(text).ok()) << text;
  }
  // Years whose instants the nanosecond clock cannot hold are refused, not wrapped around.
  for (const char* text : {"0000-01-01T00:00:00Z", "1600-06-01T00:00:00Z", "2262-12-31T23:59:59Z",
                           "9999-12-31T23:59:60+23:59"}) {
    auto r = parse_rfc3339(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().top(), "RFC 3339 date-time outside the years 1678 to 2261") << text;
  }
  for (const char* text : {"1678-01-01T00:00:00+00:00", "2261-12-31T23:59:59.999999999+00:00"}) {
    auto r = parse_rfc3339(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(format_rfc3339(*r), text);
  }
  // What we write reads back as the same instant.
  const UtcTime t = at(2030, 6, 7, 8, 9, 10, 123'456'789);
  EXPECT_EQ(*parse_rfc3339(format_rfc3339(t)), t);
}

}  // namespace
}  // namespace zv
