#include "platform/text.h"

#include <gtest/gtest.h>

namespace zv {
namespace {

using namespace std::chrono;

TEST(Text, RoundToOneDecimalHalfAwayFromZero) {
  const struct {
    double in, out;
  } cases[] = {{0.05, 0.1}, {-0.05, -0.1}, {1.25, 1.3}, {15.94, 15.9}, {0.0, 0.0}, {7.999, 8.0}};
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(round1(c.in), c.out) << c.in;
}

TEST(Text, TrimTrailingSlashesAndFnv) {
  EXPECT_EQ(trim_trailing_slashes("http://h:1///"), "http://h:1");
  EXPECT_EQ(trim_trailing_slashes("http://h:1/api"), "http://h:1/api");
  EXPECT_EQ(trim_trailing_slashes("///"), "");
  // Reference values of FNV-1a 64.
  EXPECT_EQ(fnv1a64_hex(""), "cbf29ce484222325");
  EXPECT_EQ(fnv1a64_hex("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(fnv1a64_hex("foobar"), "85944171f73967e8");
}

TEST(Text, Utf8Validation) {
  EXPECT_TRUE(is_valid_utf8("plain"));
  EXPECT_TRUE(is_valid_utf8("h\xC3\xA9llo \xF0\x9F\x98\x80"));
  EXPECT_FALSE(is_valid_utf8("\xC3"));          // cut in the middle of a character
  EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
  EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // surrogate
}

TEST(Text, AsciiCaseFolding) {
  EXPECT_TRUE(iequals_ascii("Content-Type", "content-type"));
  EXPECT_FALSE(iequals_ascii("content-typ", "content-type"));
  EXPECT_FALSE(iequals_ascii("\xC3\x89", "\xC3\xA9"));  // only ASCII letters fold
}

TEST(Text, LossyDecodingAndTrimming) {
  const std::pair<std::string, std::string> decoded[] = {
      {"plain", "plain"},
      {"gr\xC3\xB6\xC3\x9F"
       "e",
       "gr\xC3\xB6\xC3\x9F"
       "e"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"cut \xE2\x9C", "cut \xEF\xBF\xBD"},      // one replacement for a cut sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // overlong: each byte replaced
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const auto& [in, out] : decoded) EXPECT_EQ(utf8_lossy(in), out);
  EXPECT_EQ(trim_space(" \t\r\n x y \xE3\x80\x80"), "x y");
  EXPECT_EQ(trim_space("\xEF\xBF\xBD "), "\xEF\xBF\xBD");
  EXPECT_EQ(trim_space("   "), "");
}

TEST(Text, PrintableReplacesControlCharactersAndBoundsTheLength) {
  EXPECT_EQ(printable("task t-1 \"ok\""), "task t-1 \"ok\"");
  EXPECT_EQ(printable("forged\n[agent] line\x1b[2J\x7f"), "forged?[agent] line?[2J?");
  EXPECT_EQ(printable(std::string(250, 'a')), std::string(200, 'a') + "...");
  EXPECT_EQ(printable("abcdef", 3), "abc...");
  EXPECT_EQ(printable("h\xC3\xA9"), "h\xC3\xA9");  // UTF-8 stays as it is
  // A cut never leaves half a character behind.
  EXPECT_EQ(printable("h\xC3\xA9llo", 2), "h...");
  EXPECT_EQ(printable("\xE2\x82\xAC\xE2\x82\xAC", 5), "\xE2\x82\xAC...");
}

}  // namespace
}  // namespace zv
