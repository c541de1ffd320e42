import { describe, expect, it } from 'vitest';
import {
  SpeedMeter, chooseModel, createWizard, fallbackRecommendation, initialWizardState, isModelInstalled,
  installDownloadOf, recommendationsFrom, runSteps, type WizardDeps,
} from '../src/lib/wizard';

describe('fallback recommendation', () => {
  it.each([
    ['16 GB, no GPU', { memory: 16, gpuMemory: 0 }, 'qwen2.5:7b'],
    ['0 memory, 6 GB GPU: max(6, 8)', { memory: 0, gpuMemory: 6 }, 'qwen2.5:3b'],
    ['nothing known counts as 8 GB', {}, 'qwen2.5:3b'],
    ['GPU larger than RAM', { memory: 16, gpuMemory: 40 }, 'qwen2.5:14b'],
    ['exactly 32', { memory: 32 }, 'qwen2.5:14b'],
    ['31.9', { memory: 31.9 }, 'qwen2.5:7b'],
    ['4 GB', { memory: 4 }, 'qwen2.5:1.5b'],
    ['3.9 GB', { memory: 3.9 }, 'qwen2.5:0.5b'],
  ])('%s -> %s', (_n, hw, name) => {
    const r = fallbackRecommendation(hw);
    expect(r.name).toBe(name);
    expect(r.recommended).toBe(true);
  });

  it.each([
    [40, { name: 'qwen2.5:14b', size: '9.0 GB', reason: 'Top-tier 14B model for high-spec machines' }],
    [16, { name: 'qwen2.5:7b', size: '4.7 GB', reason: 'Most popular 7B model' }],
    [8, { name: 'qwen2.5:3b', size: '1.9 GB', reason: 'Best quality-to-size ratio' }],
    [4, { name: 'qwen2.5:1.5b', size: '986 MB', reason: 'Compact but capable' }],
    [2, { name: 'qwen2.5:0.5b', size: '397 MB', reason: 'Ultra-light' }],
  ])('the row for %d GB carries its own size and reason texts', (memory, row) => {
    expect(fallbackRecommendation({ memory })).toEqual({ ...row, recommended: true });
  });

  it('is used when the native list is empty or unusable', () => {
    const hw = { ...initialWizardState().hardware, memory: 16 };
    expect(recommendationsFrom([], hw)[0].name).toBe('qwen2.5:7b');
    expect(recommendationsFrom(null, hw)[0].name).toBe('qwen2.5:7b');
    expect(recommendationsFrom(['x', 3], hw)[0].name).toBe('qwen2.5:7b');
    expect(recommendationsFrom([{ name: 'a', size: '1 GB', reason: 'r', recommended: true }], hw)).toEqual([
      { name: 'a', size: '1 GB', reason: 'r', recommended: true },
    ]);
  });
});

describe('choosing a model', () => {
  const recs = [
    { name: 'a', size: '', reason: '', recommended: false },
    { name: 'b', size: '', reason: '', recommended: true },
    { name: 'llama2', size: '', reason: '', recommended: false },
  ];
  it.each([
    ['installed one first, also via :latest', [{ name: 'llama2:latest' }], 'llama2'],
    ['else the first recommended', [{ name: 'zzz' }], 'b'],
    ['prefix without a colon does not match', [{ name: 'llama22' }], 'b'],
  ])('%s', (_n, models, out) => expect(chooseModel(recs, models)).toBe(out));

  it('falls back to the first entry and then to tinyllama', () => {
    expect(chooseModel([recs[0]], [])).toBe('a');
    expect(chooseModel([{ name: '', size: '', reason: '', recommended: true }], [])).toBe('tinyllama');
    expect(chooseModel([], [])).toBe('tinyllama');
  });

  it('counts a tagged model as installed', () => {
    expect(isModelInstalled('llama2', [{ name: 'llama2:latest' }])).toBe(true);
    expect(isModelInstalled('llama2:7b', [{ name: 'llama2:latest' }])).toBe(false);
    expect(isModelInstalled('', [{ name: 'x' }])).toBe(false);
  });
});

describe('speed meter', () => {
  it('measures over at least one second and ignores faster samples', () => {
    const m = new SpeedMeter();
    expect(m.sample(0, 0)).toBeNull(); // first sample only
    expect(m.sample(5 * 1024 * 1024, 500)).toBeNull(); // too soon, sample kept at t=0
    expect(m.sample(12.3 * 1024 * 1024 * 2, 2000)).toBe('12.3 MB/s');
    expect(m.sample(12.3 * 1024 * 1024 * 2, 3500)).toBeNull(); // no progress: text unchanged
  });
});

describe('runSteps', () => {
  it('stops at the step that throws and when superseded', async () => {
    const ran: number[] = [];
    const stop = await runSteps(0, 5, async (i) => {
      ran.push(i);
      if (i === 2) throw new Error('x');
    }, () => true);
    expect(stop).toBe(2);
    expect(ran).toEqual([0, 1, 2]);

    let current = true;
    const ran2: number[] = [];
    await runSteps(1, 5, async (i) => {
      ran2.push(i);
      if (i === 2) current = false;
    }, () => current);
    expect(ran2).toEqual([1, 2]);
  });
});

/** Scripted native side and manual timers for the wizard. */
function harness(answers: Record<string, (arg: unknown) => unknown>, opts: { probe?: () => Promise<any> } = {}) {
  const calls: [string, unknown][] = [];
  const timers = new Map<number, () => void>();
  let nextHandle = 1;
  let now = 0;
  let wentHome = 0;
  const deps: WizardDeps = {
    async call(channel, arg) {
      calls.push([channel, arg]);
      const f = answers[channel];
      return f ? f(arg) : null;
    },
    probe: opts.probe ?? (() => Promise.reject(new Error('refused'))),
    sleep: () => Promise.resolve(),
    setTimeout(fn) {
      const h = nextHandle++;
      timers.set(h, fn);
      return h;
    },
    clearTimeout(h) {
      timers.delete(h as number);
    },
    now: () => now,
    goHome: () => wentHome++,
  };
  const state = initialWizardState();
  const wizard = createWizard(state, deps);
  const flush = async () => {
    for (let i = 0; i < 20; i++) await Promise.resolve();
  };
  return {
    wizard, state, calls, flush,
    /** Fires every timer that is due now (the poll's next check). */
    tick: async () => {
      const due = [...timers.entries()];
      for (const [h] of due) timers.delete(h);
      for (const [, fn] of due) fn();
      await flush();
    },
    pollCount: () => timers.size,
    setNow: (t: number) => (now = t),
    wentHome: () => wentHome,
    channels: () => calls.map((c) => c[0]),
  };
}

const running = { installed: true, running: true, models: [] };
const hw16 = { cpu: 'CPU (8 cores)', memory: 16, gpu: 'None', gpuMemory: 0 };

describe('wizard flow', () => {
  it('new user: installs the engine, pulls the recommended model and reaches the dashboard', async () => {
    let engine: any = { installed: false, running: false, models: [] };
    let pullArg: unknown;
    let releasePull!: (v: unknown) => void;
    const h = harness({
      'onboarding:getHardwareSpecs': () => hw16,
      'onboarding:checkOllama': () => engine,
      'onboarding:installEngine': () => {
        engine = running;
        return { success: true };
      },
      'onboarding:recommendModels': () => [{ name: 'qwen2.5:7b', size: '4.7 GB', reason: 'r', recommended: true }],
      'onboarding:pullModel': (arg) => {
        pullArg = arg;
        return new Promise((r) => (releasePull = r));
      },
      'wallet:getNativeBalance': () => ({ ok: true, data: { freeMode: true, balance: '0' } }),
      'onboarding:complete': () => null,
    });
    const done = h.wizard.start();
    await h.flush();
    expect(h.state.steps.map((s) => s.status)).toEqual(['done', 'done', 'active', 'pending', 'pending']);
    expect(h.state.steps[1].detail).toBe('16 GB RAM');
    expect(h.state.steps[2].message).toBe('AI engine not detected — click Install to set up');
    expect(h.pollCount()).toBe(1);

    await h.wizard.installEngine();
    await h.flush();
    expect(h.pollCount()).toBe(0);
    expect(h.state.chosenModel).toBe('qwen2.5:7b');
    expect(h.state.awaitingGoAhead).toBe(true);
    expect(h.channels()).not.toContain('onboarding:pullModel');

    h.wizard.giveGoAhead();
    await h.flush();
    expect(pullArg).toBe('qwen2.5:7b');
    expect(h.state.steps[2].message).toBe('Downloading model…');
    h.setNow(1000);
    h.wizard.onPullProgress({ status: 'pulling', total: 100, completed: 10, percent: 10 });
    h.setNow(2000);
    h.wizard.onPullProgress({ status: 'pulling', total: 100, completed: 2058, percent: 20 });
    expect(h.state.pull.percent).toBe(20);
    expect(h.state.speedText).toBe('2.0 KB/s');

    engine = { ...running, models: [{ name: 'qwen2.5:7b', size: 0 }] };
    releasePull({ success: true });
    await done;
    expect(h.state.steps.map((s) => s.detail)).toEqual(['Ready', '16 GB RAM', 'qwen2.5:7b ready', 'Skipped (FREE_MODE)', 'Done']);
    expect(h.channels()).not.toContain('wallet:requestFaucetGas');
    expect(h.calls.find((c) => c[0] === 'onboarding:complete')?.[1]).toEqual({ selectedModel: 'qwen2.5:7b' });
    expect(h.wentHome()).toBe(1);
  });

  it('finishes the model step at once when the engine holds the model as :latest', async () => {
    const h = harness({
      'onboarding:checkOllama': () => ({ installed: true, running: true, models: [{ name: 'llama2:latest' }] }),
      'onboarding:recommendModels': () => [{ name: 'llama2', size: '3.8 GB', reason: 'r', recommended: true }],
    });
    await h.wizard.start();
    expect(h.state.steps[2]).toMatchObject({ status: 'done', detail: 'llama2 ready' });
    expect(h.channels()).not.toContain('onboarding:pullModel');
  });

  it('uses the direct probe when the engine check does not report a running engine', async () => {
    const h = harness(
      { 'onboarding:recommendModels': () => [{ name: 'tiny', recommended: true }] },
      { probe: async () => [{ name: 'tiny:latest', size: 5 }] },
    );
    await h.wizard.start();
    expect(h.state.engine).toEqual({ installed: true, running: true, models: [{ name: 'tiny:latest', size: 5 }] });
    expect(h.state.steps[2].detail).toBe('tiny ready');
  });

  it('keeps waiting and polling every 3 s while the engine never starts', async () => {
    const h = harness({ 'onboarding:checkOllama': () => ({ installed: false, running: false, models: [] }) });
    void h.wizard.start();
    await h.flush();
    for (let i = 0; i < 3; i++) await h.tick();
    expect(h.state.steps[2].status).toBe('active');
    expect(h.pollCount()).toBe(1);
    expect(h.channels().filter((c) => c === 'onboarding:checkOllama').length).toBe(4);
    h.wizard.dispose();
    expect(h.pollCount()).toBe(0);
  });

  it('never starts an engine check while another one is still waiting for its answer', async () => {
    const open: ((v: unknown) => void)[] = [];
    let inFlight = 0;
    let most = 0;
    const h = harness({
      'onboarding:checkOllama': () => {
        most = Math.max(most, ++inFlight);
        return new Promise((r) => open.push((v) => {
          inFlight--;
          r(v);
        }));
      },
      'onboarding:installEngine': () => ({ success: true }),
    });
    const stopped = { installed: false, running: false, models: [] };
    void h.wizard.start();
    await h.flush();
    open.shift()!(stopped); // the step's own check: not running, the poll starts
    await h.flush();
    expect(h.pollCount()).toBe(1);
    await h.tick(); // the poll's check is sent and hangs
    expect(h.pollCount()).toBe(0); // no next check is due while it hangs
    await h.tick();
    // An install that ends meanwhile queues its check behind the hanging one.
    const install = h.wizard.installEngine();
    await h.flush();
    expect(open).toHaveLength(1);
    open.shift()!(stopped);
    await h.flush();
    expect(open).toHaveLength(1); // now the install's check runs
    open.shift()!(stopped);
    await install;
    await h.flush();
    expect(h.pollCount()).toBe(1); // the poll goes on, 3 s after its last check ended
    expect(most).toBe(1);
    h.wizard.dispose();
  });

  it.each([
    ['answer error text', () => ({ success: false, error: 'pull returned non-2xx' }), 'pull returned non-2xx'],
    ['no error text', () => ({ success: false }), 'Model download failed'],
    ['rejected call (plain text, like every command error)', () => Promise.reject('boom'), 'boom'],
    ['rejected call without a printable reason', () => Promise.reject('\u0007 '), 'AI model setup failed'],
    ['null answer', () => null, 'Model download failed'],
  ])('failed pull (%s) stops the runner with its text; Retry reruns steps 2 to 4', async (_n, pull, text) => {
    let pullAnswer: () => unknown = pull;
    const h = harness({
      'onboarding:checkOllama': () => running,
      'onboarding:recommendModels': () => [{ name: 'm', recommended: true }],
      'onboarding:pullModel': () => pullAnswer(),
      'wallet:getNativeBalance': () => ({ ok: true, data: { freeMode: true } }),
    });
    const run = h.wizard.start();
    await h.flush();
    h.wizard.giveGoAhead();
    expect(await run).toBe(2);
    expect(h.state.steps[2]).toMatchObject({ status: 'error', error: text });
    expect(h.state.steps[3].status).toBe('pending');

    pullAnswer = () => ({ success: true });
    const again = h.wizard.retry(2);
    await h.flush();
    h.wizard.giveGoAhead();
    expect(await again).toBe(5);
    expect(h.state.steps.map((s) => s.status)).toEqual(['done', 'done', 'done', 'done', 'done']);
    expect(h.state.steps[2].error).toBe('');
  });

  it('a pull that fails after progress: Retry offers the model again with nothing of the old pull left', async () => {
    let finishPull!: (v: unknown) => void;
    const h = harness({
      'onboarding:checkOllama': () => running,
      'onboarding:recommendModels': () => [{ name: 'm', recommended: true }],
      'onboarding:pullModel': () => new Promise((r) => (finishPull = r)),
    });
    const run = h.wizard.start();
    await h.flush();
    h.wizard.giveGoAhead();
    await h.flush();
    h.setNow(1000);
    h.wizard.onPullProgress({ status: 'pulling', total: 1000, completed: 100, percent: 10 });
    h.setNow(3000);
    h.wizard.onPullProgress({ status: 'pulling', total: 1000, completed: 500, percent: 50 });
    expect(h.state.speedText).not.toBe('');
    finishPull({ success: false, error: 'error reading pull stream' });
    expect(await run).toBe(2);
    // A line of the failed pull that arrives after its answer changes nothing.
    h.wizard.onPullProgress({ status: 'pulling', total: 1000, completed: 600, percent: 60 });
    expect(h.state.pull.percent).toBe(50);

    const again = h.wizard.retry(2);
    await h.flush();
    expect(h.state.steps[2]).toMatchObject({ status: 'active', error: '' });
    expect(h.state.pull).toEqual({ status: '', total: 0, completed: 0, percent: 0 });
    expect(h.state.speedText).toBe('');
    expect(h.state.awaitingGoAhead).toBe(true);
    h.wizard.onPullProgress({ status: 'pulling', total: 1000, completed: 700, percent: 70 });
    expect(h.state.pull.total).toBe(0); // no pull of this attempt yet
    h.wizard.giveGoAhead();
    await h.flush();
    // The new pull measures its speed from its own first sample.
    h.setNow(3500);
    h.wizard.onPullProgress({ status: 'pulling', total: 1000, completed: 50, percent: 5 });
    expect(h.state.speedText).toBe('');
    h.setNow(4500);
    h.wizard.onPullProgress({ status: 'pulling', total: 1000, completed: 1074, percent: 100 });
    expect(h.state.speedText).toBe('1.0 KB/s');
    finishPull({ success: true });
    expect(await again).toBe(5);
  });

  it.each([
    ['the reason of a rejected call, on one line', 'probe failed:\nno such device', 'probe failed: no such device'],
    ['the default text for a rejection without a reason', undefined, 'Hardware detection failed'],
  ])('shows hardware failures: %s', async (_n, rejection, text) => {
    const h = harness({ 'onboarding:getHardwareSpecs': () => Promise.reject(rejection) });
    expect(await h.wizard.start()).toBe(1);
    expect(h.state.steps[1]).toMatchObject({ status: 'error', error: text });
  });

  it.each([
    ['an older program lists no cards', {}, []],
    ['a list that is no list', { cards: 'AMD Radeon' }, []],
    ['every card, the unreadable ones left out', {
      cards: [
        { vendor: 'AMD', name: 'AMD Radeon RX 7900 XT', pciSlot: '0000:03:00.0', driver: 'amdgpu', integrated: false, memoryGb: 24, freeMemoryGb: 23, temperatureC: 45 },
        { vendor: 'NVIDIA', name: 'NVIDIA GeForce RTX 4090', integrated: 'no', memoryGb: 24 },
        { vendor: 'Intel', name: 'Intel Iris Xe Graphics', pciSlot: '', driver: '', integrated: true, memoryGb: 0, freeMemoryGb: null, temperatureC: null },
      ],
    }, [
      { vendor: 'AMD', name: 'AMD Radeon RX 7900 XT', pciSlot: '0000:03:00.0', driver: 'amdgpu', integrated: false, memoryGb: 24, freeMemoryGb: 23, temperatureC: 45 },
      { vendor: 'Intel', name: 'Intel Iris Xe Graphics', pciSlot: '', driver: '', integrated: true, memoryGb: 0, freeMemoryGb: null, temperatureC: null },
    ]],
  ])('the hardware step keeps gpu and gpuMemory and reads the cards: %s', async (_n, extra, cards) => {
    const answer = { cpu: 'AMD Ryzen 9 7950X (32 cores)', memory: 64, gpu: 'AMD Radeon RX 7900 XT', gpuMemory: 24, ...extra };
    const h = harness({ 'onboarding:getHardwareSpecs': () => answer });
    void h.wizard.start();
    await h.flush();
    expect(h.state.steps[1]).toMatchObject({ status: 'done', detail: '64 GB RAM' });
    expect(h.state.hardware).toMatchObject({ gpu: 'AMD Radeon RX 7900 XT', gpuMemory: 24 });
    expect(h.state.hardware.cards).toEqual(cards);
    h.wizard.dispose();
  });

  it('install failure marks the step and keeps the engine poll running', async () => {
    let finishInstall!: (v: unknown) => void;
    const h = harness({
      'onboarding:checkOllama': () => ({ installed: false, running: false }),
      'onboarding:installEngine': () => new Promise((r) => (finishInstall = r)),
    });
    void h.wizard.start();
    await h.flush();
    const install = h.wizard.installEngine();
    await h.flush();
    h.wizard.onInstallProgress({ stage: 'downloading', percent: 10, detail: 'Downloading Ollama...' });
    expect(h.state.install).toEqual({ stage: 'downloading', percent: 10, detail: 'Downloading Ollama...' });
    finishInstall({ success: false, error: 'download returned non-2xx' });
    await install;
    expect(h.state.install).toEqual({ stage: '', percent: 0 });
    expect(h.state.steps[2]).toMatchObject({ status: 'error', error: 'download returned non-2xx' });
    expect(h.pollCount()).toBe(1);
    h.wizard.dispose();
  });

  it('installed but not running: Start engine starts it once, and the step goes on once it runs', async () => {
    let engine: any = { installed: true, running: false, models: [] };
    let finishStart!: (v: unknown) => void;
    const h = harness({
      'onboarding:checkOllama': () => engine,
      'onboarding:startEngine': () => new Promise((r) => (finishStart = r)),
      'onboarding:recommendModels': () => [{ name: 'm', recommended: true }],
    });
    const run = h.wizard.start();
    await h.flush();
    expect(h.state.steps[2]).toMatchObject({ status: 'active', message: 'AI engine installed but not running — click Start engine' });
    const first = h.wizard.startEngine();
    const second = h.wizard.startEngine();
    await h.flush();
    expect(h.state.engineStart).toEqual({ busy: true, error: '' });
    expect(h.state.steps[2].message).toBe('Starting AI engine…');
    engine = { installed: true, running: true, models: [{ name: 'm:latest', size: 1 }] };
    finishStart({ success: true });
    await Promise.all([first, second]);
    expect(await run).toBe(5);
    expect(h.channels().filter((c) => c === 'onboarding:startEngine')).toHaveLength(1);
    expect(h.channels()).not.toContain('onboarding:installEngine');
    expect(h.state.engineStart).toEqual({ busy: false, error: '' });
    expect(h.state.steps[2]).toMatchObject({ status: 'done', detail: 'm ready' });
    expect(h.pollCount()).toBe(0);
  });

  it.each([
    ['native failure text', () => ({ success: false, error: 'the engine did not answer after it was started' }), 'Could not start the AI engine: the engine did not answer after it was started'],
    ['rejected call', () => Promise.reject('No answer to onboarding_start_engine within 60 s'), 'Could not start the AI engine: No answer to onboarding_start_engine within 60 s'],
    ['success, but the check finds no engine', () => ({ success: true }), 'Could not start the AI engine: it was started but does not answer'],
  ])('a failed start (%s) is shown on the step, which keeps waiting; Start again then goes on', async (_n, answer, text) => {
    let engine: any = { installed: true, running: false, models: [] };
    let startAnswer: () => unknown = answer;
    const h = harness({
      'onboarding:checkOllama': () => engine,
      'onboarding:startEngine': () => startAnswer(),
      'onboarding:recommendModels': () => [{ name: 'm', recommended: true }],
    });
    const run = h.wizard.start();
    await h.flush();
    await h.wizard.startEngine();
    expect(h.state.engineStart).toEqual({ busy: false, error: text });
    expect(h.state.steps[2]).toMatchObject({ status: 'active', error: '', message: 'AI engine installed but not running — click Start engine' });
    expect(h.pollCount()).toBe(1);

    startAnswer = () => {
      engine = { installed: true, running: true, models: [{ name: 'm' }] };
      return { success: true };
    };
    await h.wizard.startEngine();
    expect(await run).toBe(5);
    expect(h.state.engineStart.error).toBe('');
  });

  it.each([
    ['wallet not ready', { 'wallet:getNativeBalance': () => ({ ok: false }) }, 'Skipped (wallet not ready yet)', ''],
    ['no bridge answer', {}, 'Skipped (wallet not ready yet)', ''],
    ['FREE_MODE', { 'wallet:getNativeBalance': () => ({ ok: true, data: { freeMode: true } }) }, 'Skipped (FREE_MODE)', ''],
    ['already funded', { 'wallet:getNativeBalance': () => ({ ok: true, data: { balance: '0.5' } }) }, 'Already funded (0.5000 ETH)', ''],
    ['drip with amount', {
      'wallet:getNativeBalance': () => ({ ok: true, data: { balance: '0' } }),
      'wallet:requestFaucetGas': () => ({ ok: true, data: { amountEth: '0.01' } }),
    }, 'Sent 0.01 ETH', ''],
    ['drip without amount', {
      'wallet:getNativeBalance': () => ({ ok: true, data: {} }),
      'wallet:requestFaucetGas': () => ({ ok: true, data: { amountEth: '' } }),
    }, 'Drip sent', ''],
    ['cooldown', {
      'wallet:getNativeBalance': () => ({ ok: true, data: {} }),
      'wallet:requestFaucetGas': () => ({ ok: false, code: 'FAUCET_002' }),
    }, 'Faucet cooldown (already used today)', ''],
    ['faucet refused', {
      'wallet:getNativeBalance': () => ({ ok: true, data: {} }),
      'wallet:requestFaucetGas': () => ({ ok: false, error: 'empty faucet' }),
    }, 'Skipped (will retry from Wallet page)', 'empty faucet'],
    ['faucet null', {
      'wallet:getNativeBalance': () => ({ ok: true, data: {} }),
    }, 'Skipped (will retry from Wallet page)', 'Faucet request failed'],
    ['balance call rejected', { 'wallet:getNativeBalance': () => Promise.reject('wallet locked') }, 'Skipped (will retry from Wallet page)', 'wallet locked'],
    ['balance call rejected without a reason', { 'wallet:getNativeBalance': () => Promise.reject('') }, 'Skipped (will retry from Wallet page)', 'Faucet step failed'],
  ])('funding step: %s', async (_n, wallet, detail, error) => {
    const h = harness({
      'onboarding:checkOllama': () => ({ ...running, models: [{ name: 'm' }] }),
      'onboarding:recommendModels': () => [{ name: 'm', recommended: true }],
      ...wallet,
    });
    expect(await h.wizard.start()).toBe(5);
    expect(h.state.steps[3]).toMatchObject({ status: 'done', detail, error });
    expect(h.wentHome()).toBe(1);
  });

  it.each([
    ['its reason', 'config not saved', 'config not saved'],
    ['its default text when it gives no reason', { message: 'not a command error' }, 'Failed to finalize'],
  ])('a failed finish stops with %s and does not leave the page', async (_n, rejection, text) => {
    const h = harness({
      'onboarding:checkOllama': () => ({ ...running, models: [{ name: 'm' }] }),
      'onboarding:recommendModels': () => [{ name: 'm', recommended: true }],
      'onboarding:complete': () => Promise.reject(rejection),
    });
    expect(await h.wizard.start()).toBe(4);
    expect(h.state.steps[4]).toMatchObject({ status: 'error', error: text });
    expect(h.wentHome()).toBe(0);
  });

  it('ignores empty progress payloads', () => {
    const h = harness({});
    h.wizard.onPullProgress({});
    h.wizard.onPullProgress(null);
    h.wizard.onInstallProgress({});
    expect(h.state.pull).toEqual({ status: '', total: 0, completed: 0, percent: 0 });
    expect(h.state.install).toEqual({ stage: '', percent: 0 });
  });

  it('Retry while an earlier run still waits leaves only one run going', async () => {
    let engine: any = { installed: false, running: false, models: [] };
    const h = harness({
      'onboarding:checkOllama': () => engine,
      'onboarding:installEngine': () => ({ success: false, error: 'failed to unzip Ollama' }),
      'onboarding:recommendModels': () => [{ name: 'm', recommended: true }],
    });
    const first = h.wizard.start();
    await h.flush();
    await h.wizard.installEngine();
    expect(h.state.steps[2]).toMatchObject({ status: 'error', error: 'failed to unzip Ollama' });
    // The first run still waits for the engine; Retry starts a second one.
    const second = h.wizard.retry(2);
    await h.flush();
    expect(h.pollCount()).toBe(1);
    engine = { installed: true, running: true, models: [{ name: 'm:latest' }] };
    await h.tick();
    expect(await second).toBe(5);
    expect(h.channels().filter((c) => c === 'onboarding:complete')).toHaveLength(1);
    expect(h.wentHome()).toBe(1);
    void first;
  });

  it('after the page is left nothing more runs', async () => {
    const h = harness({
      'onboarding:checkOllama': () => ({ installed: true, running: true, models: [] }),
      'onboarding:recommendModels': () => [{ name: 'm', recommended: true }],
    });
    void h.wizard.start();
    await h.flush();
    expect(h.state.awaitingGoAhead).toBe(true);
    h.wizard.dispose();
    h.wizard.giveGoAhead();
    await h.flush();
    expect(h.channels()).not.toContain('onboarding:pullModel');
    expect(h.wentHome()).toBe(0);
  });
});


describe('engine install', () => {
  const MB = 1024 * 1024;
  const stopped = { installed: false, running: false, models: [] };
  const dl = (percent: number, completed?: number, total?: number) => ({
    stage: 'downloading', percent, detail: 'Downloading Ollama...',
    ...(completed === undefined ? {} : { completed }),
    ...(total === undefined ? {} : { total }),
  });
  const unpacking = { stage: 'downloading', percent: 75, detail: 'Unpacking Ollama...' };

  /** A wizard waiting at the model step with an install whose answer the test gives. */
  async function installing(answers: Record<string, (arg: unknown) => unknown> = {}) {
    const finish: ((v: unknown) => void)[] = [];
    const h = harness({
      'onboarding:checkOllama': () => stopped,
      'onboarding:installEngine': () => new Promise((r) => finish.push(r)),
      ...answers,
    });
    void h.wizard.start();
    await h.flush();
    const install = h.wizard.installEngine();
    await h.flush();
    return { h, install, finish };
  }

  it.each([
    {
      name: 'with a total: bytes, and a speed once a second has passed',
      events: [[0, dl(10)], [100, dl(10, 0, 100 * MB)], [600, dl(26, 25 * MB, 100 * MB)], [1600, dl(49, 60 * MB, 100 * MB)]],
      // The sample at 600 comes too soon; the speed is measured from 100 to 1600.
      download: { completed: 60 * MB, total: 100 * MB }, speed: '40.0 MB/s', percent: 49,
    },
    {
      name: 'total 0 (size not said): bytes and speed, the bar stays at 10',
      events: [[0, dl(10, 0, 0)], [2000, dl(10, 8 * MB, 0)]],
      download: { completed: 8 * MB, total: 0 }, speed: '4.0 MB/s', percent: 10,
    },
    {
      name: 'a resumed download: what was there before is no speed',
      events: [[0, dl(10)], [50, dl(36, 40 * MB, 100 * MB)], [1050, dl(37, 42 * MB, 100 * MB)]],
      download: { completed: 42 * MB, total: 100 * MB }, speed: '2.0 MB/s', percent: 37,
    },
    {
      name: 'a resumed download, first sample: figures but no speed yet',
      events: [[0, dl(10)], [50, dl(36, 40 * MB, 100 * MB)]],
      download: { completed: 40 * MB, total: 100 * MB }, speed: '', percent: 36,
    },
    {
      name: 'unpacking clears the figures and the speed',
      events: [[0, dl(10, 0, 100 * MB)], [1000, dl(75, 100 * MB, 100 * MB)], [1100, unpacking]],
      download: undefined, speed: '', percent: 75,
    },
    {
      name: 'starting after unpacking shows only its detail',
      events: [[0, dl(10, 0, 100 * MB)], [1000, dl(75, 100 * MB, 100 * MB)], [1100, unpacking],
        [1200, { stage: 'starting', percent: 80, detail: 'Starting Ollama server...' }]],
      download: undefined, speed: '', percent: 80,
    },
  ])('progress: $name', async ({ events, download, speed, percent }) => {
    const { h } = await installing();
    for (const [t, payload] of events as [number, Record<string, unknown>][]) {
      h.setNow(t);
      h.wizard.onInstallProgress(payload);
    }
    const last = (events[events.length - 1] as [number, { detail: string }])[1];
    expect(h.state.install).toEqual({ stage: h.state.install.stage, percent, detail: last.detail, download });
    expect('download' in h.state.install).toBe(download !== undefined);
    expect(h.state.installSpeedText).toBe(speed);
    h.wizard.dispose();
  });

  it.each([
    ['completed and total', { completed: 5, total: 10 }, { completed: 5, total: 10 }],
    ['only completed', { completed: 5 }, { completed: 5, total: 0 }],
    ['total 0', { completed: 0, total: 0 }, { completed: 0, total: 0 }],
    ['odd counts read 0', { completed: 'x', total: -3 }, { completed: 0, total: 0 }],
    ['neither', { percent: 75 }, null],
    ['both null', { completed: null, total: null }, null],
  ])('download figures of an event: %s', (_n, payload, out) => {
    expect(installDownloadOf(payload)).toEqual(out);
  });

  it('two quick clicks send one install; the buttons stay disabled until the engine check has ended', async () => {
    let engine: any = stopped;
    let answerCheck: ((v: unknown) => void) | null = null;
    const { h, install, finish } = await installing({
      'onboarding:checkOllama': () => (answerCheck ? new Promise((r) => (answerCheck = r)) : engine),
      'onboarding:recommendModels': () => [{ name: 'm', recommended: true }],
    });
    const second = h.wizard.installEngine();
    expect(second).toBe(install);
    expect(h.state.installing).toBe(true);
    expect(h.channels().filter((c) => c === 'onboarding:installEngine')).toHaveLength(1);

    h.wizard.onInstallProgress({ stage: 'done', percent: 100, detail: 'Ollama installed' });
    answerCheck = () => undefined; // the check after the install hangs until answered below
    finish[0]({ success: true });
    await h.flush();
    // Answered, not yet checked: the bar stays, and a click now still joins.
    expect(h.state.install).toMatchObject({ stage: 'done', percent: 100 });
    expect(h.state.installing).toBe(true);
    void h.wizard.installEngine();
    engine = { installed: true, running: true, models: [] };
    (answerCheck as (v: unknown) => void)(engine);
    await install;
    await h.flush();
    expect(h.state.installing).toBe(false);
    expect(h.state.install).toEqual({ stage: '', percent: 0 });
    expect(h.channels().filter((c) => c === 'onboarding:installEngine')).toHaveLength(1);
    expect(h.state.steps[2].message).toBe('Select a model to download');
    expect(h.state.awaitingGoAhead).toBe(true);
    h.wizard.dispose();
  });

  it('a success whose engine does not answer leaves the step waiting with its buttons, not a stale install text', async () => {
    const { h, install, finish } = await installing({ 'onboarding:checkOllama': () => ({ installed: true, running: false, models: [] }) });
    expect(h.state.steps[2].message).toBe('Downloading and installing AI engine…');
    finish[0]({ success: true });
    await install;
    expect(h.state.steps[2]).toMatchObject({ status: 'active', error: '', message: 'AI engine installed but not running — click Start engine' });
    expect(h.state.install).toEqual({ stage: '', percent: 0 });
    expect(h.state.installing).toBe(false);
    expect(h.pollCount()).toBe(1);
    h.wizard.dispose();
  });

  it.each([
    ['answer with its text', () => ({ success: false, error: 'checksum mismatch for ollama-linux-amd64.tgz' }), 'checksum mismatch for ollama-linux-amd64.tgz'],
    ['answer without a text', () => ({ success: false }), 'Installation failed'],
    ['rejected call (plain text, like every command error)', () => Promise.reject('bridge closed'), 'bridge closed'],
    ['rejected call without a reason', () => Promise.reject(undefined), 'Installation failed'],
  ])('a failed install (%s) shows its text; Retry and Install start from an empty bar', async (_n, failure, text) => {
    let engine: any = stopped;
    const finish: ((v: unknown) => void)[] = [];
    let attempt = 0;
    const h = harness({
      'onboarding:checkOllama': () => engine,
      'onboarding:installEngine': () => (++attempt === 1 ? new Promise((r) => finish.push(r)).then(failure) : new Promise((r) => finish.push(r))),
      'onboarding:recommendModels': () => [{ name: 'm', recommended: true }],
    });
    void h.wizard.start();
    await h.flush();
    const first = h.wizard.installEngine();
    await h.flush();
    h.setNow(0);
    h.wizard.onInstallProgress(dl(10, 10 * MB, 100 * MB));
    h.setNow(1000);
    h.wizard.onInstallProgress(dl(23, 30 * MB, 100 * MB));
    expect(h.state.installSpeedText).toBe('20.0 MB/s');
    finish[0](undefined);
    await first;
    expect(h.state.steps[2]).toMatchObject({ status: 'error', error: text });
    expect(h.state.install).toEqual({ stage: '', percent: 0 });
    expect(h.state.installSpeedText).toBe('');
    expect(h.state.installing).toBe(false);
    // A late event of the failed install brings nothing back.
    h.wizard.onInstallProgress(dl(24, 31 * MB, 100 * MB));
    expect(h.state.install).toEqual({ stage: '', percent: 0 });

    const again = h.wizard.retry(2);
    await h.flush();
    expect(h.state.steps[2]).toMatchObject({ status: 'active', error: '', message: 'AI engine not detected — click Install to set up' });
    const second = h.wizard.installEngine();
    await h.flush();
    expect(h.state.install).toEqual({ stage: 'starting', percent: 0, detail: 'Preparing…' });
    // The second download measures its speed from its own first sample, not the failed one's.
    h.setNow(1500);
    h.wizard.onInstallProgress(dl(10, 0, 100 * MB));
    expect(h.state.install.download).toEqual({ completed: 0, total: 100 * MB });
    expect(h.state.installSpeedText).toBe('');
    h.setNow(2500);
    h.wizard.onInstallProgress(dl(17, 10 * MB, 100 * MB));
    expect(h.state.installSpeedText).toBe('10.0 MB/s');
    h.wizard.onInstallProgress(unpacking);
    engine = { installed: true, running: true, models: [{ name: 'm:latest' }] };
    finish[1]({ success: true });
    await second;
    expect(await again).toBe(5);
    expect(attempt).toBe(2);
    expect(h.state.steps[2]).toMatchObject({ status: 'done', detail: 'm ready' });
  });
});
