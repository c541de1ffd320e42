// Test-only stand-in for the desktop program's side of the page <-> native contract.
// Injected before the page's scripts; never part of the product bundle.
// It marks the page, answers "native:invoke" with scripted answers and pushes events.
(() => {
  const tasksAt = (offsetMin) => new Date(Date.now() - offsetMin * 60000).toISOString();
  const fake = {
    calls: [],
    holds: {},
    handlers: {},
    emit(name, payload) {
      document.dispatchEvent(new CustomEvent('native:event', { detail: JSON.stringify({ name, payload }) }));
    },
    agentEvent(event, payload) {
      fake.emit('agent:event', { event, payload: payload === undefined ? {} : payload });
    },
    /** A promise the test releases later with `release(name, value)`. */
    hold(name) {
      return new Promise((resolve) => {
        fake.holds[name] = resolve;
      });
    },
    release(name, value) {
      const r = fake.holds[name];
      delete fake.holds[name];
      if (r) r(value);
      return Boolean(r);
    },
    callsOf(command) {
      return fake.calls.filter((c) => c.command === command);
    },
  };

  // Answers shaped like the desktop's commands.
  const installed = [
    { name: 'qwen2.5:7b', size: 4683087332, modified_at: '2026-11-30T10:00:00Z' },
    { name: 'llama2:latest', size: 3826793677, modified_at: '2026-11-29T10:00:00Z' },
    { name: 'nomic-embed-text:latest', size: 274302450, modified_at: '2026-11-28T10:00:00Z' },
  ];
  fake.installed = installed;
  // The local engine. A scenario stops it (`running` false) and scripts the starts: each start
  // takes the next entry of `startOutcomes` ('ok', the default, or a failure text), and waits
  // for `release('startEngine')` first when `holdStart` is set. A successful start runs it.
  fake.engine = { installed: true, running: true };
  fake.startOutcomes = [];
  fake.holdStart = false;
  const startEngine = async () => {
    if (fake.holdStart) await fake.hold('startEngine');
    if (!fake.engine.installed) return { success: false, error: 'the engine is not installed' };
    const outcome = fake.startOutcomes.length > 0 ? fake.startOutcomes.shift() : 'ok';
    if (outcome !== 'ok') return { success: false, error: outcome };
    fake.engine.running = true;
    return { success: true };
  };
  // The engine install, played as the desktop sends it: "downloading" at 10 %, then one event
  // per entry of `received` (bytes of the archive so far, of `total`; total 0: the server did
  // not say the size, and the bar stays at 10 %), "Unpacking" at 75 %, "starting" and "done".
  // Each install plays `fake.install` with the next entry of `installPlans` laid over it; a plan
  // with an `error` stops after its download events and answers with that text. With `hold`
  // set, every event after the first and the answer wait for `release('install')`, so that a
  // test can look at the page, and move its clock, between them. A finished install leaves the
  // engine installed and running.
  const MB = 1024 * 1024;
  fake.install = {
    total: 118 * MB,
    // A few events a second at about 30 MB/s: 7.5 MB apart.
    received: Array.from({ length: 17 }, (_, i) => Math.min(118 * MB, i * 7.5 * MB)),
    hold: false,
  };
  fake.installPlans = [];
  const installEngine = async () => {
    const plan = { ...fake.install, ...(fake.installPlans.shift() || {}) };
    const next = () => (plan.hold ? fake.hold('install') : undefined);
    const progress = (stage, percent, detail, extra) =>
      fake.emit('onboarding:installProgress', { stage, percent, detail, ...extra });
    progress('downloading', 10, 'Downloading Ollama...');
    for (const completed of plan.received) {
      await next();
      const percent = plan.total > 0 ? 10 + Math.floor((65 * Math.min(completed, plan.total)) / plan.total) : 10;
      progress('downloading', percent, 'Downloading Ollama...', { completed, total: plan.total });
    }
    await next();
    if (plan.error) return { success: false, error: plan.error };
    progress('downloading', 75, 'Unpacking Ollama...');
    await next();
    progress('starting', 80, 'Starting Ollama server...');
    fake.engine = { installed: true, running: true };
    progress('done', 100, 'Ollama installed');
    return { success: true };
  };
  fake.choice = { supportedModels: ['qwen2.5:7b'], activeModel: 'qwen2.5:7b' };
  // Start at login, off until turned on, like the desktop's entry. A scenario makes a read or a
  // change fail with a text (`getError`, `setError`, as the desktop rejects a folder it cannot
  // write), or holds each change until `release('autostart')` (`holdSet`).
  fake.autostart = { enabled: false, getError: null, setError: null, holdSet: false };
  // The work gate, kept like the desktop keeps it: the operator's pause (`manual`), the reason of
  // a condition that holds now (`condition`, set by a scenario or `setWorkCondition`, which tells
  // the page as the desktop does), the saved conditions, and the sensed conditions this machine
  // cannot read (`cannotRead`; only those that are set are reported). `errors` makes a call fail
  // with that text; `hold` makes pause, resume and save wait for `release('work')`.
  fake.work = {
    manual: false,
    condition: null,
    conditions: { schedule: null, pauseOnBattery: false, userIdleMinutes: null, maxCpuLoad: null, maxGpuTemperature: null },
    cannotRead: [],
    errors: { get: null, pause: null, resume: null, save: null },
    hold: false,
    paused: false,
    reason: null,
    since: null,
  };
  const workState = () => {
    const w = fake.work;
    const set = {
      pauseOnBattery: w.conditions.pauseOnBattery,
      userIdleMinutes: w.conditions.userIdleMinutes !== null,
      maxCpuLoad: w.conditions.maxCpuLoad !== null,
      maxGpuTemperature: w.conditions.maxGpuTemperature !== null,
    };
    return {
      paused: w.paused,
      manual: w.manual,
      reason: w.reason,
      since: w.since,
      unreadable: w.cannotRead.filter((n) => set[n]),
      conditions: JSON.parse(JSON.stringify(w.conditions)),
    };
  };
  // Works out the gate after a change and tells the page when anything it shows changed.
  const workChanged = () => {
    const w = fake.work;
    const before = JSON.stringify(workState());
    const paused = w.manual || w.condition !== null;
    const reason = w.manual ? 'paused by the operator' : paused ? w.condition : null;
    if (paused !== w.paused || reason !== w.reason) {
      w.paused = paused;
      w.reason = reason;
      w.since = new Date(Math.floor(Date.now() / 1000) * 1000).toISOString().replace('.000Z', 'Z');
    }
    const state = workState();
    if (JSON.stringify(state) !== before) fake.agentEvent('work:state', state);
    return state;
  };
  fake.setWorkCondition = (reason) => {
    fake.work.condition = reason;
    return workChanged();
  };
  const DAY_NAMES = ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'];
  const clockMinutes = (t) => {
    const m = typeof t === 'string' ? /^(\d{2}):(\d{2})$/.exec(t) : null;
    if (!m || Number(m[2]) > 59 || Number(m[1]) * 60 + Number(m[2]) > 1440) return null;
    return Number(m[1]) * 60 + Number(m[2]);
  };
  // The desktop's checks of a new set of conditions, with its wording.
  const checkConditions = (c) => {
    const at = (name) => `workConditions.${name}`;
    if (c === null || typeof c !== 'object' || Array.isArray(c)) throw 'workConditions must be an object';
    if (c.schedule !== null) {
      if (!Array.isArray(c.schedule) || c.schedule.length === 0) throw `${at('schedule')} must be null or hold at least one window`;
      c.schedule.forEach((w, i) => {
        const name = `schedule[${i}]`;
        if (!w || !Array.isArray(w.days) || w.days.length === 0) throw `${at(name)}.days must name at least one day`;
        w.days.forEach((d, j) => {
          if (!DAY_NAMES.includes(d)) throw `${at(name)}.days[${j}] must be one of mon, tue, wed, thu, fri, sat, sun`;
          if (w.days.indexOf(d) !== j) throw `${at(name)}.days[${j}] names ${d} twice`;
        });
        const start = clockMinutes(w.start);
        const end = clockMinutes(w.end);
        if (start === null) throw `${at(name)}.start must be a time HH:MM`;
        if (end === null) throw `${at(name)}.end must be a time HH:MM`;
        if (start === end) throw `${at(name)} must not end where it starts`;
      });
    }
    if (typeof c.pauseOnBattery !== 'boolean') throw `${at('pauseOnBattery')} must be true or false`;
    for (const [name, min, max] of [['userIdleMinutes', 1, 1440], ['maxCpuLoad', 10, 100], ['maxGpuTemperature', 40, 110]]) {
      const v = c[name];
      if (v !== null && !(Number.isInteger(v) && v >= min && v <= max)) throw `${at(name)} must be null or a whole number from ${min} to ${max}`;
    }
  };
  const workCall = async (error, change) => {
    if (fake.work.hold) await fake.hold('work');
    if (error) throw error;
    change();
    return workChanged();
  };

  fake.handlers = {
    agent_ping: () => 'pong',
    agent_get_work_state: () => {
      if (fake.work.errors.get) throw fake.work.errors.get;
      workChanged();
      return workState();
    },
    agent_pause: () => workCall(fake.work.errors.pause, () => (fake.work.manual = true)),
    agent_resume: () => workCall(fake.work.errors.resume, () => (fake.work.manual = false)),
    agent_save_work_conditions: (args) =>
      workCall(fake.work.errors.save, () => {
        checkConditions(args);
        fake.work.conditions = {
          schedule: args.schedule, pauseOnBattery: args.pauseOnBattery, userIdleMinutes: args.userIdleMinutes,
          maxCpuLoad: args.maxCpuLoad, maxGpuTemperature: args.maxGpuTemperature,
        };
      }),
    agent_get_status: () => ({ nodeId: 'node-macos-7f3a9c21', nodeName: 'studio-workstation', wsConnected: true, apiKey: true, onboardingCompleted: true }),
    agent_get_current_state: () => ({ wsConnected: true, meta: { version: '0.2.2' }, nodeId: 'node-macos-7f3a9c21', nodeName: 'studio-workstation' }),
    // The desktop answers once a new start or connection attempt has begun; the outcome
    // arrives later as events.
    agent_reconnect: () => ({ ok: true }),
    // What the agent runs with: the configuration's values within the agent's bounds, and the
    // backend address after the environment's override.
    agent_get_runtime_config: () => ({
      maxConcurrentTasks: 2,
      taskTimeoutSeconds: 300,
      heartbeatIntervalSeconds: 15,
      backendUrl: 'http://192.168.1.20:6000',
      agentRunning: true,
    }),
    onboarding_get_state: () => ({ completed: true }),
    // The hardware of a program that does not list graphics cards (no `cards`).
    onboarding_get_hardware: () => ({ cpu: 'Apple M2 Pro (12 cores)', memory: 32, gpu: 'None', gpuMemory: 0 }),
    dashboard_get_hardware_specs: () => ({ cpu: 'Apple M2 Pro (12 cores)', memory: 32, gpu: 'None', gpuMemory: 0 }),
    dashboard_get_system_metrics: () => ({ cpuPercent: 23.4, cpuCores: 12, memoryTotalGb: 32, memoryUsedGb: 14.2, memoryPercent: 44.4 }),
    onboarding_check_ollama: () =>
      fake.engine.running
        ? { installed: true, running: true, models: fake.installed.map((m) => ({ name: m.name, size: 0 })) }
        : { installed: fake.engine.installed, running: false, models: [] },
    // Like the desktop's, this status reports an engine that does not run as not installed.
    dashboard_get_ollama_status: () =>
      fake.engine.running
        ? {
          installed: true,
          running: true,
          models: fake.installed.map((m) => ({ name: m.name, size: m.size, sizeHuman: `${(m.size / 2 ** 30).toFixed(1)} GB` })),
        }
        : { installed: false, running: false, models: [] },
    onboarding_start_engine: startEngine,
    dashboard_start_engine: startEngine,
    // The operator's choice is kept as the page writes installed models: one name per tag.
    models_overview: () => ({
      ok: true,
      installed: fake.installed,
      supportedModels: fake.choice.supportedModels,
      activeModel: fake.choice.activeModel,
      ollamaRunning: true,
    }),
    agent_get_autostart: () => {
      if (fake.autostart.getError) throw fake.autostart.getError;
      return { enabled: fake.autostart.enabled };
    },
    agent_set_autostart: async (args) => {
      if (fake.autostart.holdSet) await fake.hold('autostart');
      if (typeof args.enabled !== 'boolean') throw 'enabled must be true or false';
      if (fake.autostart.setError) throw fake.autostart.setError;
      fake.autostart.enabled = args.enabled;
      return { enabled: fake.autostart.enabled };
    },
    models_save_supported: (args) => {
      fake.choice = { supportedModels: args.supportedModels.slice(), activeModel: args.activeModel };
      return { ok: true, registered: true };
    },
    onboarding_recommend_models: () => [
      { name: 'qwen2.5:7b', size: '4.7 GB', reason: 'Most popular 7B model, excellent multilingual and coding ability', recommended: true },
    ],
    onboarding_pull_model: () => ({ success: true }),
    onboarding_install_engine: installEngine,
    onboarding_complete: () => null,
    onboarding_login: () => ({ success: true, email: 'x', role: '' }),
    onboarding_register_account: () => ({ success: true, email: 'x' }),
    wallet_get_native_balance: () => ({ ok: true, data: { freeMode: true, balance: '0' } }),
    wallet_request_faucet_gas: () => ({ ok: true, data: { amountEth: '0' } }),
    wallet_get_info: () => ({ address: null }),
    wallet_get_reward_stats: () => ({ ok: true, data: { totalEarned: 12.345678 } }),
    wallet_get_stake_info: () => ({
      ok: true,
      data: {
        enabled: false, freeMode: true, amount: '0', unstakeAmount: '0', unstakeRequestTime: 0, unstakeUnlockAt: 0,
        isEligible: true, minimumStake: '0', unstakeCooldownSeconds: 0, tokenBalance: '0', allowance: '0', walletAddress: null,
      },
    }),
    dashboard_get_recent_tasks: () => ({
      tasks: [
        { id: 'task-9f21c7', taskType: 'chat', status: 'processing', createdAt: tasksAt(1) },
        { id: 'task-8e10b2', taskType: 'completion', status: 'completed', processingTimeMs: 800, rewardAmount: 0.05, completedAt: tasksAt(4) },
        { _id: 'task-7d09a1', modelName: 'qwen2.5:7b', status: 'completed', processingTimeMs: 2400, rewardAmount: 0.12, completedAt: tasksAt(9) },
        { id: 'task-6c98f0', taskType: 'embedding', status: 'failed', createdAt: tasksAt(15) },
      ],
      stats: { totalReward: 12.345678 },
    }),
  };

  const mark = () => {
    if (!document.documentElement) return false;
    document.documentElement.dataset.native = '1';
    return true;
  };
  if (!mark()) {
    const obs = new MutationObserver(() => {
      if (mark()) obs.disconnect();
    });
    obs.observe(document, { childList: true });
  }

  document.addEventListener('native:invoke', async (ev) => {
    if (typeof ev.detail !== 'string') return;
    let msg;
    try {
      msg = JSON.parse(ev.detail);
    } catch {
      return;
    }
    fake.calls.push({ command: msg.command, args: msg.args });
    let reply;
    try {
      const h = fake.handlers[msg.command];
      if (!h) throw `unknown command ${msg.command}`;
      const result = await h(msg.args, fake);
      reply = { id: msg.id, ok: true, result: result === undefined ? null : result };
    } catch (err) {
      reply = { id: msg.id, ok: false, error: typeof err === 'string' ? err : String((err && err.message) || err) };
    }
    // Replies arrive asynchronously, as from the desktop's native side. A microtask rather
    // than a timer, so that replies keep flowing while a test holds the page's clock.
    queueMicrotask(() => document.dispatchEvent(new CustomEvent('native:reply', { detail: JSON.stringify(reply) })));
  });

  window.__fakeNative = fake;
})();
