// The config file: any text loads or fails with an error; a loaded file writes back out as a
// text that loads as the same record, and the limits the agent runs with stay in their bounds.

#include "core/config.h"
#include "tests/fuzz/fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace zv;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Nothing from this machine: no variable is set and the host name is fixed.
  ConfigEnv env;
  env.getenv = [](const char*) { return std::optional<std::string>(); };
  env.host_name = [] { return std::optional<std::string>("fuzz-host"); };
  auto config = AgentConfig::parse(text, env);
  if (!config) return 0;
  auto written = config->to_text();
  ZV_FUZZ_CHECK(written.ok());
  auto again = AgentConfig::parse(*written, env);
  ZV_FUZZ_CHECK(again.ok());
  auto rewritten = again->to_text();
  ZV_FUZZ_CHECK(rewritten.ok());
  ZV_FUZZ_CHECK(*rewritten == *written);

  const RunningLimits limits = running_limits(*config);
  ZV_FUZZ_CHECK(limits.max_concurrent_tasks >= 1 && limits.max_concurrent_tasks <= 1024);
  ZV_FUZZ_CHECK(limits.task_timeout.count() >= 1 && limits.task_timeout.count() <= 86400);
  ZV_FUZZ_CHECK(limits.heartbeat_interval.count() >= 1 &&
                limits.heartbeat_interval.count() <= 86400);
  return 0;
}
