#include "platform/sysprobe.h"

#include <gtest/gtest.h>

#include <string>

namespace zv {
namespace {

TEST(ProcFiles, CpuBrandIsTheFirstModelNameAsText) {
  const struct {
    const char* cpuinfo;
    std::string brand;
  } cases[] = {
      {"processor\t: 0\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\nmodel name\t: Other\n",
       "Intel(R) Xeon(R) CPU @ 2.20GHz"},
      {"model name\t:\n", ""},
      {"processor\t: 0\n", ""},
      {"model name without a colon\nmodel name: X", "X"},
      // Bytes that are not UTF-8 would make every message that carries the name unwritable.
      {"model name\t: Intel(\xae\xd6 \xff"
       "eon",
       "Intel(\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD"
       "eon"},
  };
  for (const auto& c : cases) EXPECT_EQ(proc::cpu_brand(c.cpuinfo), c.brand) << c.cpuinfo;
}

TEST(ProcFiles, FiguresOutOfRangeAreErrorsNotConversions) {
  // Good texts first, then each file's odd figures.
  auto times = proc::cpu_times("cpu  9 9 9 9\ncpu0 10 2 3 80 5 0 0 0\ncpu1 1 1 1 1\n");
  ASSERT_TRUE(times.ok());
  ASSERT_EQ(times->size(), 2u);
  EXPECT_EQ((*times)[0].total, 100u);
  EXPECT_EQ((*times)[0].busy, 15u);
  EXPECT_FALSE(proc::cpu_times("cpu  1 2 3 4\nintr 5\n").ok());

  auto mem = proc::memory("MemTotal: 2048 kB\nMemFree: 1 kB\nMemAvailable: 512 kB\n");
  ASSERT_TRUE(mem.ok());
  EXPECT_EQ(mem->total_bytes, 2048u * 1024);
  EXPECT_EQ(mem->used_bytes, 1536u * 1024);
  EXPECT_EQ(proc::memory("MemTotal: 10 kB\nMemAvailable: 20 kB\n")->used_bytes, 0u);

  auto load = proc::load_averages("0.52 0.58 0.59 2/345 6789\n");
  ASSERT_TRUE(load.ok());
  EXPECT_DOUBLE_EQ(load->fifteen, 0.59);

  EXPECT_EQ(*proc::uptime_seconds("350735.47 234388.90\n"), 350735u);

  const struct {
    const char* name;
    bool ok;
  } refused[] = {
      {"memory total beyond 2^64 bytes",
       proc::memory("MemTotal: 18014398509481984 kB\nMemAvailable: 1 kB\n").ok()},
      {"memory without MemAvailable", proc::memory("MemTotal: 1 kB\n").ok()},
      {"load not a number", proc::load_averages("nan 1 1").ok()},
      {"load infinite", proc::load_averages("inf 1 1").ok()},
      {"load negative", proc::load_averages("1 -1 1").ok()},
      {"load cut short", proc::load_averages("1 1").ok()},
      {"uptime of 2^63 s", proc::uptime_seconds("9223372036854775808").ok()},
      {"uptime 1e300", proc::uptime_seconds("1e300 0").ok()},
      {"uptime negative", proc::uptime_seconds("-5 0").ok()},
      {"uptime not a number", proc::uptime_seconds("nan 0").ok()},
      {"uptime empty", proc::uptime_seconds("").ok()},
  };
  for (const auto& r : refused) EXPECT_FALSE(r.ok) << r.name;
}

}  // namespace
}  // namespace zv
