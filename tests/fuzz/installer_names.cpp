// What the engine installer reads from the vendor before anything runs: the checksum listing
// and the archive's name in its download address. A sum found is always 64 lower-case hex
// digits, and no address can make the archive's file name a path.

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
  return 0;
}
