// The JSON reader: any text either parses or fails cleanly. A document parsed whole and the same
// document parsed keeping only some members agree on those members and their duplicates; what
// parsed copies, writes out and reads back as the same value.

#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto whole = parse_json(text);
  static constexpr std::string_view kKept[] = {"type", "data", "payload", "a"};
  auto kept = parse_json(text, kKept);
  ZV_FUZZ_CHECK(whole.ok() == kept.ok());
  if (!whole) return 0;

  if (whole->value.is_object()) {
    ZV_FUZZ_CHECK(kept->value.is_object());
    ZV_FUZZ_CHECK(kept->value.size() <= std::size(kKept));
    for (const auto name : kKept) {
      const std::string key(name);
      ZV_FUZZ_CHECK(whole->value.contains(key) == kept->value.contains(key));
      if (whole->value.contains(key)) ZV_FUZZ_CHECK(whole->value[key] == kept->value[key]);
      const std::string path = json_pointer_append("", name);
      const std::string* a = whole->duplicates.find(path);
      const std::string* b = kept->duplicates.find(path);
      ZV_FUZZ_CHECK((a == nullptr) == (b == nullptr));
    }
    const std::string* a = whole->duplicates.find("");
    const std::string* b = kept->duplicates.find("");
    if (b != nullptr) ZV_FUZZ_CHECK(a != nullptr);
  } else {
    ZV_FUZZ_CHECK(whole->value == kept->value);
  }

  const json copy = whole->value;
  const std::string out = fuzz::dumped(copy);
  auto again = parse_json(out);
  ZV_FUZZ_CHECK(again.ok());
  ZV_FUZZ_CHECK(again->value == whole->value);
  ZV_FUZZ_CHECK(fuzz::dumped(again->value) == out);
  return 0;
}
