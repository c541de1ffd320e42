#include "desktop/commands/agent_work_commands.h"

#include "agent/work_gate.h"

namespace zv::desktop {

namespace {

json answer(const WorkGate& gate) { return work_state_json(gate.state(), gate.conditions()); }

}  // namespace

Awaitable<Result<json>> agent_get_work_state(AppContext& app, json) { co_return answer(*app.work); }

Awaitable<Result<json>> agent_pause(AppContext& app, json) {
  app.work->pause();
  co_return answer(*app.work);
}

Awaitable<Result<json>> agent_resume(AppContext& app, json) {
  app.work->resume();
  co_return answer(*app.work);
}

Awaitable<Result<json>> agent_save_work_conditions(AppContext& app, json args) {
  auto reader = ObjectReader::open(args);
  if (!reader) co_return Error("work conditions").caused_by(reader.error());
  auto conditions = WorkConditions::from_json(*reader);
  if (!conditions) co_return std::move(conditions).error();
  auto one_at_a_time = co_await app.saves.work.lock();
  // The gate first: a running agent's own saves write the gate's conditions, so that a save of
  // the agent's between these two steps cannot put the old ones back in the file.
  const WorkConditions before = app.work->conditions();
  auto applying = app.work->set_conditions(*conditions);
  co_await std::move(applying);
  Result<void> saved;
  {
    auto guard = co_await app.state.config_lock.lock();
    AgentConfig changed = app.state.config;
    changed.work_conditions = *conditions;
    saved = co_await app.saves.save(changed);
    if (saved) app.state.config = std::move(changed);
  }
  if (!saved) {
    auto restoring = app.work->set_conditions(before);
    co_await std::move(restoring);
    co_return Error("saving the configuration failed").caused_by(saved.error());
  }
  co_return answer(*app.work);
}

}  // namespace zv::desktop
