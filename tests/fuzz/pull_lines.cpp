// The pull stream's line splitter: wherever the network cuts the stream, the same lines come
// out as from cutting the whole text at its line feeds, and a line over the limit fails the
// stream at the same line.

#include <vector>

#include "machine/ollama_setup.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  fuzz::Input in(data, size);
  const std::size_t limit = 1 + in.byte() % 64;
  // Piece lengths come from the input too: four bytes of lengths, used in turn.
  std::uint8_t cuts[4];
  for (auto& c : cuts) c = in.byte();
  const std::string_view stream = in.rest();

  // The reference: the whole text cut at every line feed.
  std::vector<std::string_view> expected;
  bool expect_error = false;
  std::string_view rest = stream;
  for (std::size_t lf; (lf = rest.find('\n')) != std::string_view::npos;) {
    if (lf > limit) {
      expect_error = true;
      break;
    }
    expected.push_back(rest.substr(0, lf));
    rest.remove_prefix(lf + 1);
  }
  if (!expect_error && rest.size() > limit) expect_error = true;

  LineSplitter splitter(limit);
  std::vector<std::string> got;
  bool failed = false;
  std::size_t at = 0;
  for (unsigned turn = 0; at < stream.size() && !failed; ++turn) {
    const std::size_t n = std::min<std::size_t>(stream.size() - at, 1 + cuts[turn % 4] % 16);
    splitter.add(stream.substr(at, n));
    at += n;
    for (;;) {
      auto line = splitter.next();
      if (!line) {
        failed = true;
        break;
      }
      if (!*line) break;
      ZV_FUZZ_CHECK((*line)->size() <= limit);
      got.emplace_back(**line);
    }
  }
  ZV_FUZZ_CHECK(failed == expect_error);
  ZV_FUZZ_CHECK(got.size() == expected.size());
  for (std::size_t i = 0; i < got.size(); ++i) ZV_FUZZ_CHECK(got[i] == expected[i]);
  if (!failed) ZV_FUZZ_CHECK(splitter.rest() == rest);
  return 0;
}
