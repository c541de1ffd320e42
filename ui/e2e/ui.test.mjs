// End-to-end checks of the built bundle in Chromium, against the fake native side.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  NARROW, NORMAL, openPage, serveBundle, shot, texts, waitText, waitVisible,
} from './helpers.mjs';

const server = serveBundle();

test('bundle is one page, one script, one style sheet with fonts inlined', async () => {
  const res = await fetch(server.url);
  const html = await res.text();
  assert.match(html, /<title>Node Agent Desktop<\/title>/);
  assert.equal(html.match(/<div id="app"><\/div>/g)?.length, 1);
  assert.deepEqual([...html.matchAll(/(?:src|href)="([^"]+)"/g)].map((m) => m[1]).sort(), ['./app.css', './app.js']);
  const css = await (await fetch(server.url + 'app.css')).text();
  assert.ok((css.match(/url\(data:font\/woff2;base64,/g) ?? []).length >= 4, 'fonts are inlined');
  assert.doesNotMatch(css, /url\((?!data:)/, 'no url() outside data URLs');
  const js = await (await fetch(server.url + 'app.js')).text();
  // Inline style attributes would need 'unsafe-inline' under the desktop program's CSP.
  assert.ok(!/style=\\?"/.test(js) && !/style="/.test(html), 'no inline style attributes');
  assert.ok(!js.includes('__fakeNative'), 'the fake native side is not in the bundle');
});

test('plain browser: every page renders its initial values', async () => {
  const s = await openPage(server, { native: false });
  const { page } = s;
  try {
    assert.equal(await page.evaluate(() => typeof window.nodeBridge + typeof window.agentAPI), 'undefinedundefined');
    // Dashboard: no bridge and no engine.
    await waitVisible(page, 'Not connected to the network');
    await waitVisible(page, 'Not Detected');
    assert.equal(await page.locator('[data-test=reconnect-now]').count(), 0, 'nothing to reconnect without a native side');
    await waitText(page, '[data-test=hw-cpu]', 'Unavailable');
    assert.deepEqual(await texts(page, '[data-test=hw-ram], [data-test=hw-gpu], [data-test=hw-vram]'), ['—', 'N/A', 'N/A']);
    await waitText(page, '[data-test=conn-badge]', 'Disconnected');
    await waitText(page, '[data-test=reward]', '0 ZVK');
    assert.equal(await page.locator('[data-test=version]').count(), 0);
    await waitVisible(page, 'No tasks yet');
    await waitText(page, '[data-test=node-id]', 'Waiting for server...');
    await shot(page, 'dashboard-plain', NORMAL);

    await page.goto(server.url + '#/wallet');
    await waitVisible(page, 'No wallet found. It will be created automatically when the agent starts.');
    await waitText(page, '[data-test=gas-value]', '0');
    await waitText(page, '[data-test=total-earned]', '0');
    await waitVisible(page, 'Blockchain is disabled (FREE_MODE).');
    await waitVisible(page, 'No node registered yet');

    await page.goto(server.url + '#/metrics');
    await waitText(page, '[data-test=cpu-percent]', '0%');
    await waitText(page, '[data-test=cpu-cores]', '0 cores available');
    await waitText(page, '[data-test=engine-state]', 'Offline');
    await waitText(page, '[data-test=engine-models]', 'N/A');

    await page.goto(server.url + '#/tasks');
    await waitText(page, '[data-test=count-total]', '0');
    await waitVisible(page, 'Tasks will appear here once they are assigned to this node');

    await page.goto(server.url + '#/logs');
    await waitText(page, '[data-test=log-line]', /Log viewer initialized$/);
    await waitText(page, '[data-test=log-line]', /Agent status: Disconnected$/);

    await page.goto(server.url + '#/settings');
    await waitVisible(page, 'AI engine is not running. Start the AI engine, then refresh.');
    await waitVisible(page, 'Not registered');
    await waitText(page, '[data-test=agent-version]', 'v0.1.0');

    await page.goto(server.url + '#/onboarding');
    await waitVisible(page, 'Setting up your node…');
    await page.locator('[data-test=install-engine]').waitFor({ timeout: 10_000 });
    assert.ok(s.consoleLines.some((l) => l.text === '[Onboarding] IPC not available: onboarding:getHardwareSpecs'));
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('new user: wizard installs the engine, pulls the recommended model and reaches the dashboard', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    let completed = false;
    let engineUp = false;
    let hasModel = false;
    const MB = 1024 * 1024;
    f.handlers.onboarding_get_state = () => ({ completed });
    f.handlers.onboarding_complete = () => {
      completed = true;
      return null;
    };
    f.handlers.onboarding_get_hardware = () => ({ cpu: 'Intel Core i7-12700 (16 cores)', memory: 16, gpu: 'None', gpuMemory: 0 });
    f.handlers.onboarding_check_ollama = () =>
      engineUp ? { installed: true, running: true, models: hasModel ? [{ name: 'qwen2.5:7b', size: 0 }] : [] } : { installed: false, running: false, models: [] };
    f.handlers.onboarding_install_engine = async () => {
      f.emit('onboarding:installProgress', { stage: 'downloading', percent: 10, detail: 'Downloading Ollama...' });
      await f.hold('install');
      f.emit('onboarding:installProgress', { stage: 'starting', percent: 80, detail: 'Starting Ollama server...' });
      engineUp = true;
      f.emit('onboarding:installProgress', { stage: 'done', percent: 100, detail: 'Ollama installed' });
      return { success: true };
    };
    f.handlers.onboarding_pull_model = async () => {
      f.emit('onboarding:pullProgress', { status: 'pulling manifest', total: 0, completed: 0, percent: 0 });
      await f.hold('pull-sample');
      f.emit('onboarding:pullProgress', { status: 'pulling', total: 200 * MB, completed: 50 * MB, percent: 25 });
      await f.hold('pull-done');
      f.emit('onboarding:pullProgress', { status: 'success', total: 200 * MB, completed: 200 * MB, percent: 100 });
      hasModel = true;
      return { success: true };
    };
  };
  const s = await openPage(server, { scenario, clock: true, hash: '#/wallet' });
  const { page, fake } = s;
  try {
    // The guard sends a new user from any page to the wizard.
    await page.waitForURL(/#\/onboarding$/, { timeout: 10_000 });
    await waitVisible(page, 'Setting up your node…');
    await waitText(page, '[data-step=hardware] [data-test=detail]', '16 GB RAM');
    await waitText(page, '[data-step=aiModel] [data-test=message]', 'AI engine not detected — click Install to set up');
    await waitVisible(page, 'Ollama (required)');
    await shot(page, 'onboarding-install', NARROW);
    await page.setViewportSize(NORMAL);

    await page.click('[data-test=install-engine]');
    await waitText(page, '[data-test=install-progress] .bar-label', 'Downloading Ollama...');
    await fake.waitHold('install');
    await fake.release('install');

    // Engine up: the recommended model is offered.
    await page.locator('[data-test=model-offer]').waitFor({ timeout: 10_000 });
    await waitText(page, '[data-test=model-offer] .offer-name', 'qwen2.5:7b');
    await waitText(page, '[data-test=model-offer] .small', /^4\.7 GB · Most popular 7B model/);
    assert.deepEqual(await fake.calls('onboarding_pull_model'), [], 'nothing is pulled before the go-ahead');
    await shot(page, 'onboarding-offer', NORMAL);

    // Hold the page's clock so that the two speed samples are exactly 1.5 s apart.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.click('[data-test=install-model]');
    await fake.waitHold('pull-sample');
    await page.clock.fastForward(1500);
    await fake.release('pull-sample');
    await waitText(page, '[data-test=pull-percent]', '25%');
    await waitText(page, '[data-test=pull-speed]', '33.3 MB/s');
    await waitText(page, '[data-test=pull-bytes]', '50.0 MB / 200.0 MB');
    await fake.waitHold('pull-done');
    await shot(page, 'onboarding', NORMAL);
    await shot(page, 'onboarding', NARROW);
    await page.setViewportSize(NORMAL);
    await page.clock.resume();
    await fake.release('pull-done');

    await waitText(page, '[data-step=aiModel] [data-test=detail]', 'qwen2.5:7b ready');
    await waitText(page, '[data-step=fundWallet] [data-test=detail]', 'Skipped (FREE_MODE)');
    await waitText(page, '[data-step=complete] [data-test=detail]', 'Done');
    await page.waitForURL(/#\/$/, { timeout: 10_000 });
    await waitVisible(page, 'Monitor your node performance and task execution');

    assert.deepEqual(await fake.calls('onboarding_pull_model'), [{ model: 'qwen2.5:7b' }]);
    assert.deepEqual(await fake.calls('onboarding_complete'), [{ selectedModel: 'qwen2.5:7b' }]);
    assert.deepEqual(await fake.calls('wallet_request_faucet_gas'), []);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('wizard: a failed pull shows its error and Retry runs the remaining steps again', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    let completed = false;
    let attempts = 0;
    f.handlers.onboarding_get_state = () => ({ completed });
    f.handlers.onboarding_complete = () => {
      completed = true;
      return null;
    };
    f.handlers.onboarding_check_ollama = () => ({ installed: true, running: true, models: [] });
    f.handlers.onboarding_pull_model = () => (++attempts === 1 ? { success: false, error: 'pull returned non-2xx' } : { success: true });
  };
  const s = await openPage(server, { scenario, hash: '#/onboarding' });
  const { page, fake } = s;
  try {
    await page.click('[data-test=install-model]', { timeout: 10_000 });
    await waitText(page, '[data-step=aiModel] [data-test=step-error] span', 'pull returned non-2xx');
    assert.equal(await page.getAttribute('[data-step=fundWallet]', 'data-status'), 'pending');
    await shot(page, 'onboarding-error', NARROW);
    await page.click('[data-step=aiModel] [data-test=retry]');
    await page.click('[data-test=install-model]', { timeout: 10_000 });
    await page.waitForURL(/#\/$/, { timeout: 10_000 });
    assert.equal((await fake.calls('onboarding_pull_model')).length, 2);
    assert.equal((await fake.calls('onboarding_complete')).length, 1);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('onboarding can be entered directly once completed', async () => {
  const s = await openPage(server, { hash: '#/onboarding' });
  try {
    await waitVisible(s.page, 'Setting up your node…');
    assert.match(s.page.url(), /#\/onboarding$/);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('dashboard shows counters, engine models, hardware and the node', async () => {
  const s = await openPage(server);
  const { page } = s;
  try {
    await waitText(page, '[data-test=conn-badge]', 'Connected');
    await waitText(page, '[data-test=version]', 'v0.2.2');
    assert.equal(await page.evaluate(() => window.agentAPI.ping()), 'pong');
    assert.equal(await page.evaluate(() => window.nodeBridge.invoke('wallet:stake', '5')), null);
    assert.deepEqual(await s.fake.calls('wallet_stake'), []);
    await waitText(page, '[data-test=reward]', '12.3457 ZVK');
    assert.equal(await page.locator('[data-test=offline-banner]').count(), 0);

    await waitText(page, '[data-test=completed-tasks] [data-test=value]', '2');
    await waitText(page, '[data-test=completed-tasks] [data-test=change]', '+2');
    await waitText(page, '[data-test=active-tasks] [data-test=value]', '1');
    await waitText(page, '[data-test=avg-time] [data-test=value]', '1.6s');

    await waitText(page, '[data-test=engine-card] .row', 'qwen2.5:7b 4.4 GB');
    assert.deepEqual((await texts(page, '[data-test=engine-card] .row-title')), ['qwen2.5:7b', 'llama2:latest', 'nomic-embed-text:latest']);
    await waitText(page, '[data-test=hw-cpu]', 'Apple M2 Pro (12 cores)');
    assert.deepEqual(await texts(page, '[data-test=hw-ram], [data-test=hw-gpu], [data-test=hw-vram]'), ['32 GB', 'None', 'N/A']);

    await waitText(page, '[data-test=node-id]', 'node-macos-7f3a9c21');
    await waitText(page, '[data-test=node-name]', 'studio-workstation');
    await waitVisible(page, 'Waiting for registration');

    const rows = await texts(page, '[data-test=recent-tasks] [data-test=task-row]');
    assert.equal(rows.length, 4);
    assert.match(rows[0], /^task-9f21c7 Type: chat .* Running$/);
    assert.match(rows[1], /^task-8e10b2 Type: completion Duration: 800ms \+0\.05 ZVK .* Completed$/);
    assert.match(rows[2], /^task-7d09a1 Type: qwen2\.5:7b Duration: 2\.4s \+0\.12 ZVK .* Completed$/);
    assert.match(rows[3], /^task-6c98f0 Type: embedding .* Failed$/);

    // The Tasks page writes every row as the Dashboard does, date included (a listed task may be
    // days old); only the badge is the page's own. The times are set aside because a poll in
    // between answers with fresh ones.
    const WHEN = / \d{1,2}\/\d{1,2}\/\d{4}, \d{1,2}:\d{2}:\d{2} [AP]M /;
    const sameRow = (r) => {
      assert.match(r, WHEN, `${r}: a date and a time`);
      return r.replace(WHEN, ' <when> ');
    };
    await page.click('[data-test="nav-Tasks"]');
    await waitText(page, '[data-test=count-total]', '4');
    const history = await texts(page, '[data-page=tasks] [data-test=task-row]');
    assert.deepEqual(history.map(sameRow), rows.map(sameRow).map((r) => r.replace(/ Failed$/, ' Rejected')));
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('dashboard falls back to the direct engine probe', async () => {
  const scenario = () => {
    window.__fakeNative.handlers.dashboard_get_ollama_status = () => Promise.reject('engine status unavailable');
    window.__fakeNative.handlers.dashboard_get_hardware_specs = () => Promise.reject('no');
  };
  const probe = (route) =>
    route.fulfill({
      status: 200,
      headers: { 'access-control-allow-origin': '*', 'content-type': 'application/json' },
      body: JSON.stringify({ models: [{ name: 'phi3:mini', size: 2 * 2 ** 30 }, { name: 'empty:1', size: 0 }] }),
    });
  const s = await openPage(server, { scenario, probe });
  const { page } = s;
  try {
    await waitText(page, '[data-test=engine-card] .row', 'phi3:mini 2.0 GB');
    await waitText(page, '[data-test=engine-card] .row', 'empty:1 —');
    // The hardware falls back to the onboarding channel.
    await waitText(page, '[data-test=hw-cpu]', 'Apple M2 Pro (12 cores)');
    const errors = s.consoleLines.filter((l) => l.type === 'error').map((l) => l.text);
    assert.ok(errors.some((t) => t.startsWith('[Dashboard] IPC getOllamaStatus failed:')));
    // The adapter reports the rejected commands; nothing else.
    assert.deepEqual(
      s.problems.filter((p) => !/invoke dashboard_get_(ollama_status|hardware_specs) failed|IPC getOllamaStatus failed/.test(p)),
      [],
    );
  } finally {
    await s.close();
  }
});

test('hardware: the dashboard and the wizard show every graphics card, and the GPU and VRAM without one', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    f.cards = [
      { vendor: 'AMD', name: 'AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M', pciSlot: '0000:03:00.0', driver: 'amdgpu',
        integrated: false, memoryGb: 24.0, freeMemoryGb: 23.0, temperatureC: 45.0 },
      // Not a card the page can show: left out, the others stay.
      { vendor: 'NVIDIA', name: 'NVIDIA GeForce RTX 4090', integrated: 'no', memoryGb: '24' },
      { vendor: 'Intel', name: 'Intel Iris Xe Graphics', pciSlot: '0000:00:02.0', driver: 'i915',
        integrated: true, memoryGb: 0, freeMemoryGb: null, temperatureC: null },
    ];
    const answer = () => ({
      cpu: 'AMD Ryzen 9 7950X (32 cores)', memory: 64, gpu: 'AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M', gpuMemory: 24, cards: f.cards,
    });
    f.handlers.dashboard_get_hardware_specs = answer;
    f.handlers.onboarding_get_hardware = answer;
    // The wizard stays on its model step, below the hardware it found.
    f.handlers.onboarding_recommend_models = () => f.hold('recommend');
  };
  const s = await openPage(server, { scenario });
  const { page, fake } = s;
  const names = ['AMD Radeon RX 7900 XT/7900 XTX/7900 GRE/7900M', 'Intel Iris Xe Graphics'];
  const memory = ['24 GB · 23 GB free · 45 °C', 'integrated, shares system memory'];
  try {
    await waitText(page, '[data-test=hw-cpu]', 'AMD Ryzen 9 7950X (32 cores)');
    await waitText(page, '[data-test=hw-card-name]', names[1]);
    assert.deepEqual(await texts(page, '[data-test=hw-card-name]'), names);
    assert.deepEqual(await texts(page, '[data-test=hw-card-memory]'), memory);
    assert.equal(await page.locator('[data-test=hw-gpu], [data-test=hw-vram]').count(), 0);
    await shot(page, 'dashboard-graphics-cards', NORMAL, '[data-test=hardware-card]');
    await shot(page, 'dashboard-graphics-cards', NARROW, '[data-test=hardware-card]');

    await page.goto(server.url + '#/onboarding');
    await fake.waitHold('recommend');
    await waitText(page, '[data-step=hardware] [data-test=detail]', '64 GB RAM');
    assert.deepEqual(await texts(page, '[data-step=hardware] [data-test=hw-card-name]'), names);
    assert.deepEqual(await texts(page, '[data-step=hardware] [data-test=hw-card-memory]'), memory);
    await shot(page, 'onboarding-graphics-cards', NARROW);

    // A machine without a graphics card lists none: the tiles say so as they always did.
    await page.evaluate(() => {
      const f = window.__fakeNative;
      f.cards = [];
      f.handlers.dashboard_get_hardware_specs = () => ({ cpu: 'Intel Core i5-1135G7 (8 cores)', memory: 16, gpu: 'None', gpuMemory: 0, cards: [] });
    });
    await page.goto(server.url + '#/');
    await waitText(page, '[data-test=hw-cpu]', 'Intel Core i5-1135G7 (8 cores)');
    assert.deepEqual(await texts(page, '[data-test=hw-ram], [data-test=hw-gpu], [data-test=hw-vram]'), ['16 GB', 'None', 'N/A']);
    assert.equal(await page.locator('[data-test=hw-cards]').count(), 0);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('task events and the 10 s poll update the task lists', async () => {
  const scenario = () => {
    window.__fakeNative.handlers.dashboard_get_recent_tasks = () => ({ tasks: [], stats: {} });
  };
  const s = await openPage(server, { scenario, clock: true });
  const { page, fake } = s;
  try {
    await page.waitForFunction(() => window.__fakeNative.callsOf('dashboard_get_recent_tasks').length >= 1, null, { timeout: 10_000 });
    await waitVisible(page, 'No tasks yet');
    await waitText(page, '[data-test=conn-badge]', 'Connected');

    await fake.agentEvent('task:started', { taskId: 'evt-1', task: { id: 'evt-1', type: 'chat' } });
    await waitText(page, '[data-test=recent-tasks] [data-test=task-row]', /^evt-1 Type: chat .* Running$/);
    await waitText(page, '[data-test=active-tasks] [data-test=value]', '1');

    await fake.agentEvent('task:completed', { taskId: 'evt-1', durationMs: 1500 });
    await waitText(page, '[data-test=recent-tasks] [data-test=task-row]', /^evt-1 Type: unknown Duration: 1\.5s .* Completed$/);
    assert.equal((await texts(page, '[data-test=recent-tasks] [data-test=task-row]')).length, 1, 'no duplicate entry');
    await waitText(page, '[data-test=avg-time] [data-test=value]', '1.5s');

    // Connection events drive the badge and the banner.
    await fake.agentEvent('ws:disconnected', { code: 1006, reason: null });
    await waitText(page, '[data-test=conn-badge]', 'Disconnected');
    await page.locator('[data-test=offline-banner]').waitFor({ timeout: 10_000 });
    await fake.agentEvent('ws:connected', {});
    await waitText(page, '[data-test=conn-badge]', 'Connected');
    await fake.agentEvent('agent:status', { nodeId: 'node-new-42', nodeName: '' });
    await waitText(page, '[data-test=node-id]', 'node-new-42');
    await waitText(page, '[data-test=node-name]', 'studio-workstation');

    // The next poll replaces what the events built.
    await page.evaluate(() => {
      window.__fakeNative.handlers.dashboard_get_recent_tasks = () => ({
        tasks: [
          { id: 'poll-a', taskType: 'chat', status: 'completed', processingTimeMs: 900, completedAt: '2026-12-01T10:00:00Z' },
          { id: 'poll-b', modelName: 'llama2', status: 'processing', createdAt: '2026-12-01T10:01:00Z' },
          { _id: 'poll-c', status: 'failed' },
        ],
      });
    });
    const before = (await fake.calls('dashboard_get_recent_tasks')).length;
    await page.clock.fastForward(10_000);
    await page.waitForFunction((n) => window.__fakeNative.callsOf('dashboard_get_recent_tasks').length > n, before, { timeout: 10_000 });
    await waitText(page, '[data-test=recent-tasks] [data-test=task-row]', /^poll-a Type: chat Duration: 900ms .* Completed$/);
    const rows = await texts(page, '[data-test=recent-tasks] [data-test=task-row]');
    assert.equal(rows.length, 3);
    assert.ok(!rows.some((r) => r.startsWith('evt-1')), 'event entries are replaced by the poll');
    assert.match(rows[2], /^poll-c Type: inference .* Failed$/);

    // The Tasks page shows the same list with its own badges and counters.
    await page.click('[data-test="nav-Tasks"]');
    await waitText(page, '[data-test=count-total]', '3');
    assert.deepEqual(await texts(page, '[data-test=count-running], [data-test=count-completed], [data-test=count-failed]'), ['1', '1', '0']);
    await waitText(page, '[data-test=task-row]', /^poll-c Type: inference .* Rejected$/);
    await waitText(page, '[data-test=task-row]', /^poll-a Type: chat Duration: 900ms .* Completed$/);

    // A poll answer without a task list leaves the list alone.
    await page.evaluate(() => {
      window.__fakeNative.handlers.dashboard_get_recent_tasks = () => ({ stats: {} });
    });
    const before2 = (await fake.calls('dashboard_get_recent_tasks')).length;
    await page.clock.fastForward(10_000);
    await page.waitForFunction((n) => window.__fakeNative.callsOf('dashboard_get_recent_tasks').length > n, before2, { timeout: 10_000 });
    await waitText(page, '[data-test=count-total]', '3');

    // The top bar refreshes its reward every 60 s; tokenBalance wins over totalEarned.
    await waitText(page, '[data-test=reward]', '12.3457 ZVK');
    await page.evaluate(() => {
      window.__fakeNative.handlers.wallet_get_reward_stats = () => ({ ok: true, data: { tokenBalance: 1.5, totalEarned: 99 } });
    });
    await page.clock.fastForward(60_000);
    await waitText(page, '[data-test=reward]', '1.5 ZVK');
    await page.evaluate(() => {
      window.__fakeNative.handlers.wallet_get_reward_stats = () => Promise.reject('backend down');
    });
    await page.clock.fastForward(60_000);
    await page.waitForFunction(() => window.__fakeNative.callsOf('wallet_get_reward_stats').length >= 3, null, { timeout: 10_000 });
    await waitText(page, '[data-test=reward]', '1.5 ZVK');

    // Logs: a task event that grows the list adds a line.
    await page.click('[data-test="nav-Logs"]');
    await waitText(page, '[data-test=log-line]', /Agent status: Connected$/);
    await waitText(page, '[data-test=log-line]', /Node ID: node-new-42$/);
    await fake.agentEvent('task:started', { taskId: 'evt-2', type: 'embedding' });
    await waitText(page, '[data-test=log-line]', /Task started: evt-2 \(embedding\)$/);
    await fake.agentEvent('ws:disconnected', { code: null, reason: null });
    await waitText(page, '[data-test=log-line]', /WebSocket disconnected$/);
    // The failed reward refresh is reported by the adapter only.
    assert.deepEqual(s.problems.filter((p) => !p.includes('invoke wallet_get_reward_stats failed')), []);
    assert.deepEqual(s.foreignRequests, []);
  } finally {
    await s.close();
  }
});

test('agent:started: the page asks for the state again and shows the new node connected', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    f.handlers.agent_get_current_state = () => ({ wsConnected: false, meta: {}, nodeId: '', nodeName: '' });
    f.handlers.dashboard_get_recent_tasks = () => ({ tasks: [], stats: {} });
  };
  const s = await openPage(server, { scenario });
  const { page, fake } = s;
  try {
    await waitText(page, '[data-test=conn-badge]', 'Disconnected');
    await waitText(page, '[data-test=node-id]', 'Waiting for server...');
    const polls = await page.evaluate(() => window.__fakeNative.callsOf('dashboard_get_recent_tasks').length);
    await page.evaluate(() => {
      const f = window.__fakeNative;
      f.handlers.agent_get_current_state = () => ({ wsConnected: true, meta: {}, nodeId: 'node-fresh-1', nodeName: 'fresh' });
      f.handlers.dashboard_get_recent_tasks = () => ({
        tasks: [{ id: 'first-task', taskType: 'chat', status: 'completed', processingTimeMs: 20, createdAt: new Date().toISOString() }],
        stats: {},
      });
    });
    await fake.agentEvent('agent:started', {});
    await waitText(page, '[data-test=conn-badge]', 'Connected');
    await waitText(page, '[data-test=node-id]', 'node-fresh-1');
    await waitText(page, '[data-test=recent-tasks] [data-test=task-row]', /^first-task /);
    assert.equal(await page.evaluate(() => window.__fakeNative.callsOf('dashboard_get_recent_tasks').length), polls + 1);
    assert.deepEqual(s.problems, []);
  } finally {
    await s.close();
  }
});

test('recovery: the offline banner gives the reason, Reconnect now asks the native side, task errors keep the connection', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    f.handlers.agent_get_current_state = () => ({ wsConnected: false, meta: { version: '0.2.2' }, nodeId: '', nodeName: '' });
    f.handlers.dashboard_get_recent_tasks = () => ({ tasks: [], stats: {} });
    f.handlers.agent_reconnect = async () => {
      if ((await f.hold('reconnect')) === 'refuse') throw 'a start is already running';
      return { ok: true };
    };
  };
  const s = await openPage(server, { scenario });
  const { page, fake } = s;
  const button = page.locator('[data-test=reconnect-now]');
  const banner = page.locator('[data-test=offline-banner]');
  try {
    await waitText(page, '[data-test=conn-badge]', 'Disconnected');
    await waitText(page, '[data-test=reconnect-now]', 'Reconnect now');
    assert.equal(await page.locator('[data-test=offline-reason]').count(), 0, 'no reason before one is reported');

    await fake.agentEvent('agent:error', { error: 'registration failed: backend unreachable' });
    await waitText(page, '[data-test=offline-reason]', 'Agent start failed: registration failed: backend unreachable');
    await waitText(page, '[data-test=offline-banner] .banner-text', 'The node keeps trying to connect by itself.');
    await shot(page, 'dashboard-offline', NORMAL);
    await shot(page, 'dashboard-offline', NARROW);
    await page.setViewportSize(NORMAL);

    // While the call runs the button is disabled; a refusal is shown in the banner.
    await button.click();
    await fake.waitHold('reconnect');
    await waitText(page, '[data-test=reconnect-now]', 'Reconnecting…');
    assert.equal(await button.isDisabled(), true);
    await fake.release('reconnect', 'refuse');
    await waitText(page, '[data-test=reconnect-error]', 'Reconnect failed: a start is already running');
    await waitText(page, '[data-test=reconnect-now]', 'Reconnect now');
    assert.equal(await button.isEnabled(), true);
    await shot(page, 'dashboard-reconnect-failed', NARROW);
    await page.setViewportSize(NORMAL);

    await button.click();
    await fake.waitHold('reconnect');
    await fake.release('reconnect', 'ok');
    await waitText(page, '[data-test=reconnect-note]', 'New attempt started');
    assert.equal(await page.locator('[data-test=reconnect-error]').count(), 0);
    assert.deepEqual(await fake.calls('agent_reconnect'), [{}, {}]);

    // The connection's give-up notice replaces the reason.
    await fake.agentEvent('ws:error', { message: 'Max reconnect attempts (10) reached' });
    await waitText(page, '[data-test=offline-reason]', 'Max reconnect attempts (10) reached');
    assert.equal(await page.locator('[data-test=reconnect-note]').count(), 0, 'a new report makes the last outcome stale');

    await fake.agentEvent('ws:connected', {});
    await waitText(page, '[data-test=conn-badge]', 'Connected');
    await banner.waitFor({ state: 'detached', timeout: 10_000 });

    // A backend error message about a task leaves the connection alone. The status event
    // after it shows that the error was handled before the badge is read.
    await fake.agentEvent('ws:error', { message: 'task t-77 not found' });
    await fake.agentEvent('agent:status', { nodeId: 'node-after-error', nodeName: '' });
    await waitText(page, '[data-test=node-id]', 'node-after-error');
    await waitText(page, '[data-test=conn-badge]', 'Connected');
    assert.equal(await banner.count(), 0);

    // The Logs page writes one line per reported problem.
    await page.click('[data-test="nav-Logs"]');
    await waitText(page, '[data-test=log-line]', /Agent status: Connected$/);
    await fake.agentEvent('ws:error', { message: 'task t-78 timed out' });
    await fake.agentEvent('ws:disconnected', { code: 1006, reason: null });
    await fake.agentEvent('ws:error', { message: 'Max reconnect attempts (10) reached' });
    await fake.agentEvent('agent:error', { error: 'backend unreachable' });
    await waitText(page, '[data-test=log-line]', /ERROR Agent start failed: backend unreachable$/);
    const lines = (await texts(page, '[data-test=log-line]')).map((l) => l.replace(/^\S+( [AP]M)? /, ''));
    assert.deepEqual(lines.slice(-4), [
      'WARN Backend error: task t-78 timed out',
      'INFO WebSocket disconnected',
      'ERROR Max reconnect attempts (10) reached, still retrying',
      'ERROR Agent start failed: backend unreachable',
    ]);
    assert.deepEqual(s.problems.filter((p) => !p.includes('invoke agent_reconnect failed')), []);
    assert.deepEqual(s.foreignRequests, []);
  } finally {
    await s.close();
  }
});

test('wallet: FREE_MODE notice, earnings, and actions without a native command', async () => {
  const s = await openPage(server, { hash: '#/wallet' });
  const { page } = s;
  try {
    await waitVisible(page, 'Blockchain is disabled (FREE_MODE).');
    await waitVisible(page, 'All operators receive tasks without staking. Switch to BLOCKCHAIN_ENABLED on the backend to enable staking.');
    await waitVisible(page, 'No wallet found. It will be created automatically when the agent starts.');
    await waitText(page, '[data-test=total-earned]', '12.3457');
    await waitText(page, '[data-test=gas-value]', '0');
    await waitText(page, '[data-test=reward]', '12.3457 ZVK');
    await waitText(page, '[data-test=binding] .row', /^studio-workstation node-macos-7f3a9c21 Online$/);

    await page.click('[data-test=show-key]');
    await waitText(page, '[data-test=show-key]', 'Show Private Key');

    await page.click('[data-test=import-toggle]');
    await page.fill('[data-test=import-input]', '0xabc123');
    await page.click('[data-test=import-submit]');
    await waitText(page, '[data-test=import-error]', 'Import failed');
    assert.equal(await page.locator('[data-test=import-panel]').count(), 1, 'panel stays open');
    assert.ok(s.consoleLines.some((l) => l.type === 'warning' && l.text.includes('Unknown channel: wallet:importKey')));
    assert.ok(!s.consoleLines.some((l) => l.text.includes('0xabc123')), 'the key never reaches the console');
    await shot(page, 'wallet-keys', NARROW, '[data-test=keys]');
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('wallet: staking rules when the blockchain is enabled', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    f.stakeUnlockOffset = 86400 + 3600 + 60;
    f.handlers.wallet_get_stake_info = () => {
      const now = Math.floor(Date.now() / 1000);
      return {
        ok: true,
        data: {
          enabled: true, freeMode: false, amount: '10', unstakeAmount: '2', unstakeRequestTime: now - 100,
          unstakeUnlockAt: now + f.stakeUnlockOffset, isEligible: true, minimumStake: '5', unstakeCooldownSeconds: 172800,
          tokenBalance: '25', allowance: '0', walletAddress: null,
        },
      };
    };
  };
  const s = await openPage(server, { scenario, hash: '#/wallet' });
  const { page } = s;
  try {
    await waitText(page, '[data-test=unstake-pending] .small', '2 ZVK unlocks in 1d 1h.');
    await waitVisible(page, 'Cooling Down…');
    assert.equal(await page.getByRole('button', { name: 'Cooling Down…' }).isDisabled(), true);
    await waitVisible(page, '2d');
    await waitVisible(page, 'An unstake is already pending — claim or cancel it before requesting another.');

    const stakeInput = page.getByPlaceholder('Amount').first();
    const stakeBtn = page.getByRole('button', { name: 'Stake', exact: true });
    for (const [amount, enabled] of [['30', false], ['0', false], ['25.01', false], ['25', true], ['5', true]]) {
      await stakeInput.fill(amount);
      assert.equal(await stakeBtn.isEnabled(), enabled, `stake ${amount}`);
    }
    await page.getByPlaceholder('Amount').nth(1).fill('1');
    assert.equal(await page.getByRole('button', { name: 'Request', exact: true }).isDisabled(), true, 'request blocked while pending');

    // No native command stakes yet: the action ends with its default error.
    await stakeBtn.click();
    await waitText(page, '[data-test=stake-error]', 'Stake failed');
    await shot(page, 'wallet-staking', NORMAL, '[data-test=staking]');
    await shot(page, 'wallet-staking', NARROW, '[data-test=staking]');

    await page.evaluate(() => (window.__fakeNative.stakeUnlockOffset = -1));
    await page.click('[data-test=refresh-stake]');
    await waitText(page, '[data-test=unstake-pending] .small', '2 ZVK is ready to claim.');
    assert.equal(await page.getByRole('button', { name: 'Claim Unstake' }).isEnabled(), true);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('settings: model selection rules and saving', async () => {
  const s = await openPage(server, { hash: '#/settings' });
  const { page, fake } = s;
  const row = (name) => page.locator(`[data-test=model-row][data-model="${name}"]`);
  const save = page.locator('[data-test=save]');
  const checked = async () =>
    page.$$eval('[data-test=model-row]', (rows) => rows.filter((r) => r.querySelector('input').checked).map((r) => r.dataset.model));
  const defaultRow = async () =>
    page.$$eval('[data-test=model-row]', (rows) => rows.filter((r) => r.querySelector('[data-test=default-badge]')).map((r) => r.dataset.model));
  try {
    await waitText(page, '[data-test=model-row] .row-title', 'llama2');
    await waitText(page, '[data-model="qwen2.5:7b"] .row-meta', '4.4 GB · default');
    assert.deepEqual(await checked(), ['qwen2.5:7b']);
    assert.equal(await save.isDisabled(), true);
    await waitText(page, '[data-test=save-status]', 'Changes apply to future incoming tasks once saved.');

    // Checking and unchecking again returns to the saved state.
    await row('llama2:latest').locator('input').check();
    assert.equal(await save.isEnabled(), true);
    await row('llama2:latest').locator('input').uncheck();
    assert.equal(await save.isDisabled(), true);

    // Unchecking the default makes the first selected model the default.
    await row('llama2:latest').locator('input').check();
    await row('nomic-embed-text:latest').locator('input').check();
    await row('qwen2.5:7b').locator('input').uncheck();
    assert.deepEqual(await defaultRow(), ['llama2:latest']);
    await save.click();
    await waitText(page, '[data-test=save-status]', 'Saved · re-registered with the network.');
    assert.deepEqual(await fake.calls('models_save_supported'), [{ supportedModels: ['llama2', 'nomic-embed-text'], activeModel: 'llama2' }]);
    assert.equal(await save.isDisabled(), true);

    // The same selection in another order with the same default is not a change.
    await row('llama2:latest').locator('input').uncheck();
    assert.deepEqual(await defaultRow(), ['nomic-embed-text:latest']);
    await row('llama2:latest').locator('input').check();
    await row('llama2:latest').locator('[data-test=set-default]').click();
    assert.deepEqual(await defaultRow(), ['llama2:latest']);
    assert.equal(await save.isDisabled(), true);

    // Saved locally only, then failures that keep the change unsaved.
    const setHandler = (src) => page.evaluate((code) => (window.__fakeNative.handlers.models_save_supported = (0, eval)(code)), src);
    await setHandler('() => ({ ok: true, registered: false })');
    await row('nomic-embed-text:latest').locator('[data-test=set-default]').click();
    await save.click();
    await waitText(page, '[data-test=save-status]', 'Saved locally. Network re-registration pending.');

    await setHandler("() => ({ ok: false, error: 'backend refused the model list' })");
    await row('qwen2.5:7b').locator('input').check();
    await waitText(page, '[data-test=save-status]', 'Changes apply to future incoming tasks once saved.');
    await save.click();
    await waitText(page, '[data-test=save-status]', 'Save failed: backend refused the model list');
    assert.equal(await save.isEnabled(), true, 'a failed save keeps the change pending');

    await setHandler("() => Promise.reject('disk full')");
    await save.click();
    await waitText(page, '[data-test=save-status]', 'Save failed: disk full');
    assert.equal((await fake.calls('models_save_supported')).length, 4);
    assert.deepEqual(
      s.problems.filter((p) => !p.includes('invoke models_save_supported failed')),
      [],
    );
  } finally {
    await s.close();
  }
});

test('metrics page shows the load figures and the engine', async () => {
  const scenario = () => {
    window.__fakeNative.handlers.dashboard_get_system_metrics = () => ({ cpuPercent: 37.5, memoryTotalGb: 16, memoryUsedGb: 9.7, memoryPercent: 60.6 });
  };
  const s = await openPage(server, { scenario, hash: '#/metrics', clock: true });
  const { page } = s;
  try {
    await waitText(page, '[data-test=cpu-percent]', '37.5%');
    await page.evaluate(() => {
      window.__fakeNative.handlers.dashboard_get_system_metrics = () => ({ cpuPercent: 81.25, cpuCores: 4, memoryTotalGb: 16, memoryUsedGb: 9.7, memoryPercent: 60.6 });
    });
    await page.clock.fastForward(5000);
    await waitText(page, '[data-test=cpu-percent]', '81.25%');
    await waitText(page, '[data-test=cpu-cores]', '4 cores available');
    // A failing refresh keeps the last values.
    await page.evaluate(() => {
      window.__fakeNative.handlers.dashboard_get_system_metrics = () => Promise.reject('sampling failed');
    });
    await page.clock.fastForward(5000);
    await page.waitForFunction(() => window.__fakeNative.callsOf('dashboard_get_system_metrics').length >= 3, null, { timeout: 10_000 });
    await waitText(page, '[data-test=cpu-percent]', '81.25%');
    await page.evaluate(() => {
      window.__fakeNative.handlers.dashboard_get_system_metrics = () => ({ cpuPercent: 37.5, memoryTotalGb: 16, memoryUsedGb: 9.7, memoryPercent: 60.6 });
    });
    await page.clock.fastForward(5000);
    await waitText(page, '[data-test=cpu-percent]', '37.5%');
    const cores = await page.evaluate(() => navigator.hardwareConcurrency);
    await waitText(page, '[data-test=cpu-cores]', `${cores} cores available`);
    await waitText(page, '[data-test=mem-line]', '9.7 / 16 GB (60.6%)');
    await waitText(page, '[data-test=engine-state]', 'Online');
    await waitText(page, '[data-test=engine-models]', 'qwen2.5:7b, llama2:latest, nomic-embed-text:latest');
    assert.deepEqual(s.problems.filter((p) => !p.includes('invoke dashboard_get_system_metrics failed')), []);
  } finally {
    await s.close();
  }
});

test('logs: auto-scroll follows new lines, OFF keeps the position, Clear empties the list', async () => {
  const scenario = () => {
    window.__fakeNative.handlers.dashboard_get_recent_tasks = () => ({ tasks: [] });
  };
  const s = await openPage(server, { scenario, hash: '#/logs' });
  const { page, fake } = s;
  const push = async (from, count) => {
    for (let i = from; i < from + count; i++) await fake.agentEvent('task:started', { taskId: `log-${i}`, type: 'chat' });
  };
  const scroll = () => page.$eval('.log-list', (el) => ({ top: el.scrollTop, max: el.scrollHeight - el.clientHeight }));
  try {
    await page.waitForFunction(() => window.__fakeNative.callsOf('dashboard_get_recent_tasks').length >= 1, null, { timeout: 10_000 });
    await waitText(page, '[data-test=log-line]', /Log viewer initialized$/);
    await push(0, 40);
    await waitText(page, '[data-test=log-line]', /Task started: log-39 \(chat\)$/);
    await page.waitForFunction(() => {
      const el = document.querySelector('.log-list');
      return el.scrollHeight > el.clientHeight && el.scrollTop >= el.scrollHeight - el.clientHeight - 1;
    }, null, { timeout: 10_000 });

    await page.click('[data-test=autoscroll]');
    await waitText(page, '[data-test=autoscroll]', 'Auto-scroll OFF');
    await page.$eval('.log-list', (el) => (el.scrollTop = 0));
    await push(40, 5);
    await waitText(page, '[data-test=log-line]', /Task started: log-44 \(chat\)$/);
    assert.equal((await scroll()).top, 0, 'the list stays where the user put it');

    await page.click('[data-test=clear-logs]');
    await waitVisible(page, 'No logs yet');
    assert.equal(await page.locator('[data-test=log-line]').count(), 0);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('screenshots of every page at normal and narrow size', async () => {
  const s = await openPage(server);
  const { page } = s;
  try {
    const pages = [
      ['dashboard', '#/', 'Avg Response Time'],
      ['wallet', '#/wallet', 'Key Management'],
      ['metrics', '#/metrics', 'Memory Usage'],
      ['tasks', '#/tasks', 'Task History'],
      ['logs', '#/logs', 'Console Output'],
      ['settings', '#/settings', 'Save & Re-register'],
    ];
    for (const [name, hash, marker] of pages) {
      await page.goto(server.url + hash);
      await waitVisible(page, marker);
      await page.waitForFunction(() => !document.querySelector('.spinner'), null, { timeout: 10_000 });
      for (const size of [NORMAL, NARROW]) {
        await shot(page, name, size);
        // Pages taller than the window: also the bottom of the scrolled content.
        const scrolls = await page.evaluate(() => {
          const c = document.querySelector('.content');
          if (!c || c.scrollHeight <= c.clientHeight + 4) return false;
          c.scrollTop = c.scrollHeight;
          return true;
        });
        if (scrolls) await shot(page, `${name}-bottom`, size);
        await page.evaluate(() => document.querySelector('.content')?.scrollTo(0, 0));
      }
      await page.setViewportSize(NORMAL);
    }
    s.assertClean();
  } finally {
    await s.close();
  }
});
