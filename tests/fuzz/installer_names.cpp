// What the engine installer reads from the vendor before anything runs: the checksum listing,
// the archive's name in its download address, and the Content-Range of a resumed download. A
// sum found is always 64 lower-case hex digits, no address can make the archive's file name a
// path, and a range read is well formed and reads back the same.

#include "machine/ollama_setup.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  fuzz::Input in(data, size);
  const std::string_view url = in.field();
  const std::string_view listing = in.rest();

  const std::string name = ollama_detail::archive_file_name(url, "fallback.tgz");
  ZV_FUZZ_CHECK(!name.empty() && name != "." && name != "..");
  ZV_FUZZ_CHECK(name.find('/') == std::string::npos && name.find('\0') == std::string::npos);

  for (const std::string_view file : {std::string_view(name), url}) {
    const auto sum = ollama_detail::find_checksum(listing, file);
    if (!sum) continue;
    ZV_FUZZ_CHECK(sum->size() == 64);
    for (const char c : *sum) ZV_FUZZ_CHECK((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  // The range of a partial answer decides where the download goes on.
  if (const auto range = ollama_detail::parse_content_range(url)) {
    ZV_FUZZ_CHECK(range->first <= range->last);
    ZV_FUZZ_CHECK(range->total == 0 || range->last < range->total);
    const std::string again = "bytes " + std::to_string(range->first) + "-" +
                              std::to_string(range->last) + "/" +
                              (range->total == 0 ? std::string("*") : std::to_string(range->total));
    const auto reread = ollama_detail::parse_content_range(again);
    ZV_FUZZ_CHECK(reread && reread->first == range->first && reread->last == range->last &&
                  reread->total == range->total);
  }
  return 0;
}
