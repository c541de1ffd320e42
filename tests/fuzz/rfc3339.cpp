// RFC 3339 times: any text parses or fails cleanly, and a parsed time writes out as a text that
// reads back as the same instant.

#include "platform/clock.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_rfc3339(text);
  if (!parsed) return 0;
  const std::string written = format_rfc3339(*parsed);
  auto again = parse_rfc3339(written);
  ZV_FUZZ_CHECK(again.ok());
  ZV_FUZZ_CHECK(*again == *parsed);
  ZV_FUZZ_CHECK(format_rfc3339(*again) == written);
  return 0;
}
