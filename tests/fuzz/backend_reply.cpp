// The backend's REST answers, decoded the way the node and the window read them: the login and
// the registration (any status, any body), and the task list behind the dashboard and the
// wallet. Errors stay errors, and what the window gets writes out.

#include "node/backend_client.h"
#include "node/handshake.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  fuzz::Input in(data, size);
  const std::uint8_t status_byte = in.byte();
  const std::string_view text = in.rest();

  BackendResponse res;
  res.status = static_cast<std::uint16_t>(status_byte < 128 ? 200 + status_byte % 8
                                                            : 300 + status_byte % 256);
  res.ok = res.status >= 200 && res.status <= 299;
  // As the backend client reads a body: one that does not parse is null, and says why.
  auto parsed = parse_json(text);
  if (parsed) {
    res.body = parsed->value;
  } else {
    res.unreadable = parsed.error();
  }

  const AccountReply account = read_account_reply(res);
  if (auto token = read_login_reply(account)) ZV_FUZZ_CHECK(res.ok);
  if (account.success) ZV_FUZZ_CHECK(res.body.is_object());
  if (auto identity = read_registration_reply(res)) {
    ZV_FUZZ_CHECK(res.ok);
    AgentConfig config;
    apply_registration(config, *identity);
    ZV_FUZZ_CHECK(config.to_text().ok());
  }

  const NodeTasksReply tasks = read_node_tasks(res);
  (void)fuzz::dumped(json{{"totalEarned", tasks.total_reward}});
  if (tasks.data) (void)fuzz::dumped(*tasks.data);
  ZV_FUZZ_CHECK(!tasks.data || (res.ok && !tasks.unreadable));
  return 0;
}
