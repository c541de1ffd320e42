// A call from the page to the native side: any text is read or refused with a reply the page
// can match, and every reply is one valid JSON document.

#include "desktop/shell/bridge_protocol.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  using namespace zv::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ParsedCall parsed = parse_call(text);
  std::string reply;
  if (parsed.call) {
    ZV_FUZZ_CHECK(parsed.error.empty());
    reply = reply_ok(parsed.call->id, parsed.call->args);
    auto event = parse_json(event_text(parsed.call->command, parsed.call->args));
    ZV_FUZZ_CHECK(event.ok());
  } else {
    ZV_FUZZ_CHECK(!parsed.error.empty());
    reply = reply_error(parsed.id, parsed.error);
  }
  auto read_back = parse_json(reply);
  ZV_FUZZ_CHECK(read_back.ok());
  ZV_FUZZ_CHECK(read_back->value.is_object());
  // The free texts the page may hand over stay harmless whatever they hold.
  (void)is_app_uri(text);
  (void)navigation_allowed(text);
  (void)opens_externally(text);
  return 0;
}
