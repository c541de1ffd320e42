#include "machine/work_sources.h"

#include "machine/machine_use.h"
#include "machine/system_info.h"

namespace zv {

WorkSources machine_work_sources(std::shared_ptr<SystemProbe> probe) {
  WorkSources s;
  s.on_battery = [] { return on_battery(); };
  s.user_idle_time = [] { return user_idle_time(); };
  auto meter = std::make_shared<CpuLoadMeter>(std::move(probe));
  s.cpu_load = [meter] { return meter->read(); };
  s.gpu_temperature = [] { return gpu_temperature(); };
  return s;
}

}  // namespace zv
