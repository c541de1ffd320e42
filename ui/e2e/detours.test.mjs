// Detours an operator takes off the happy path, walked in the page as a person would.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NARROW, NORMAL, docShot, openPage, serveBundle, shot, texts, waitText, waitVisible } from './helpers.mjs';

const server = serveBundle();

test('wizard: a download that fails after progress; Retry offers the model again and the second pull finishes', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    let completed = false;
    let attempts = 0;
    const MB = 1024 * 1024;
    f.handlers.onboarding_get_state = () => ({ completed });
    f.handlers.onboarding_complete = () => {
      completed = true;
      return null;
    };
    f.handlers.onboarding_check_ollama = () => ({ installed: true, running: true, models: [] });
    f.handlers.onboarding_pull_model = async () => {
      if (++attempts === 1) {
        f.emit('onboarding:pullProgress', { status: 'pulling', total: 400 * MB, completed: 160 * MB, percent: 40 });
        await f.hold('drop');
        return { success: false, error: 'error reading pull stream' };
      }
      f.emit('onboarding:pullProgress', { status: 'pulling', total: 400 * MB, completed: 200 * MB, percent: 50 });
      await f.hold('second');
      return { success: true };
    };
  };
  const s = await openPage(server, { scenario, hash: '#/onboarding' });
  const { page, fake } = s;
  try {
    await page.click('[data-test=install-model]', { timeout: 10_000 });
    await waitText(page, '[data-test=pull-percent]', '40%');
    await fake.waitHold('drop');
    await fake.release('drop');
    await waitText(page, '[data-step=aiModel] [data-test=step-error] span', 'error reading pull stream');

    await page.click('[data-step=aiModel] [data-test=retry]');
    await page.locator('[data-test=install-model]').waitFor({ timeout: 10_000 });
    // A late line of the dropped download does not bring its bar back.
    await fake.emit('onboarding:pullProgress', { status: 'pulling', total: 400 * 1024 * 1024, completed: 170 * 1024 * 1024, percent: 42 });
    await waitVisible(page, 'Install Model');
    assert.equal(await page.locator('[data-test=pull-progress]').count(), 0, 'no frozen bar');
    await shot(page, 'onboarding-retry', NARROW);
    await page.setViewportSize(NORMAL);

    await page.click('[data-test=install-model]');
    await waitText(page, '[data-test=pull-percent]', '50%');
    await fake.waitHold('second');
    await fake.release('second');
    await page.waitForURL(/#\/$/, { timeout: 10_000 });
    assert.equal((await fake.calls('onboarding_pull_model')).length, 2);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('a lost reply: the window still opens and navigates, and the lost call ends with a clear error', async () => {
  const scenario = () => {
    // The native side never answers the onboarding state (a reply lost on the way).
    window.__fakeNative.handlers.onboarding_get_state = () => new Promise(() => {});
  };
  const s = await openPage(server, { scenario, clock: 'paused' });
  const { page } = s;
  const asked = () => page.evaluate(() => window.__fakeNative.callsOf('onboarding_get_state').length);
  try {
    await page.waitForFunction(() => window.__fakeNative.callsOf('onboarding_get_state').length === 1, null, { timeout: 10_000 });
    assert.equal(await page.locator('[data-page]').count(), 0, 'the first page waits for the guard');
    await page.clock.fastForward(3000);
    // Page transitions run on the page's timers: let them flow from here.
    await page.clock.resume();
    await waitVisible(page, 'Monitor your node performance and task execution');

    const before = await asked();
    await page.click('[data-test="nav-Settings"]');
    await page.waitForFunction((n) => window.__fakeNative.callsOf('onboarding_get_state').length > n, before, { timeout: 10_000 });
    await page.clock.fastForward(3000);
    await waitVisible(page, 'Configure your node agent');
    await shot(page, 'lost-reply-settings', NORMAL);

    // The calls that never got their reply end with the bridge's own error.
    const timedOut = page.waitForEvent('console', {
      predicate: (m) => m.text().includes('invoke onboarding_get_state failed: No answer to onboarding_get_state within 60 s'),
      timeout: 10_000,
    });
    await page.clock.fastForward(60_000);
    await timedOut;
    assert.deepEqual(
      s.problems.filter((p) => !/invoke onboarding_get_state failed|Failed to check onboarding state/.test(p)),
      [],
    );
  } finally {
    await s.close();
  }
});

test('logs: a start that failed before the page was opened, and every task outcome of a full polled list, once each', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    const at = (min) => new Date(Date.now() - min * 60_000).toISOString();
    // Twenty older tasks keep the polled list full: its length never changes.
    const older = Array.from({ length: 19 }, (_, i) => ({ id: `old-${i}`, taskType: 'chat', status: 'completed', completedAt: at(30 + i) }));
    f.taskList = [{ id: 'run-1', taskType: 'chat', status: 'processing', createdAt: at(2) }, ...older];
    f.handlers.dashboard_get_recent_tasks = () => ({ tasks: f.taskList, stats: {} });
  };
  const s = await openPage(server, { scenario, clock: true });
  const { page, fake } = s;
  const poll = () => fake.advanceUntilCalled('dashboard_get_recent_tasks', 10_000);
  const logLines = async () => (await texts(page, '[data-test=log-line]'));
  try {
    await waitVisible(page, 'Monitor your node performance and task execution');
    // While the Dashboard is shown: the start fails, run-1 finishes, a new task fails, the
    // backend reports another task as completed through an event and then in the list.
    await fake.agentEvent('agent:error', { error: 'backend unreachable' });
    await page.evaluate(() => {
      window.__fakeNative.taskList = [
        { id: 'run-2', taskType: 'embedding', status: 'failed', createdAt: new Date().toISOString() },
        { id: 'run-1', taskType: 'chat', status: 'completed', completedAt: new Date().toISOString() },
        ...window.__fakeNative.taskList.slice(1, 19),
      ];
    });
    await poll();
    await fake.agentEvent('task:completed', { taskId: 'run-3', task: { id: 'run-3', type: 'chat' } });
    await page.evaluate(() => {
      const list = window.__fakeNative.taskList;
      window.__fakeNative.taskList = [{ id: 'run-3', taskType: 'chat', status: 'completed', completedAt: new Date().toISOString() }, ...list.slice(0, 19)];
    });
    await poll();
    await poll(); // the same list again

    await page.click('[data-test="nav-Logs"]');
    await waitText(page, '[data-test=log-line]', /Agent status: Disconnected$/);
    const lines = await logLines();
    const only = (re) => lines.filter((l) => re.test(l));
    // Every line carries its time of day (a task of another day carries its date too).
    for (const l of lines) assert.match(l, /^(\d{1,2}\/\d{1,2}\/\d{4}, )?\d{1,2}:\d{2}:\d{2} [AP]M (INFO|WARN|ERROR) /, l);
    assert.equal(only(/ERROR Agent start failed: backend unreachable$/).length, 1);
    for (const outcome of ['started: run-1 \\(chat\\)', 'completed: run-1 \\(chat\\)', 'failed: run-2 \\(embedding\\)', 'completed: run-3 \\(chat\\)', 'completed: old-0 \\(chat\\)']) {
      assert.equal(only(new RegExp(`INFO Task ${outcome}$`)).length, 1, outcome);
    }
    assert.equal(only(/INFO Task /).length, 19 + 4, 'each outcome once');
    await shot(page, 'logs-history', NORMAL);

    // A later outcome while the page is open: one more line, not repeated by the next poll.
    await page.evaluate(() => {
      const list = window.__fakeNative.taskList; // run-3, run-2, run-1, ...
      window.__fakeNative.taskList = [{ ...list[1], status: 'completed' }, list[0], ...list.slice(2)];
    });
    await poll();
    await waitText(page, '[data-test=log-line]', /INFO Task completed: run-2 \(embedding\)$/);
    await poll();
    assert.equal((await logLines()).filter((l) => / Task completed: run-2 /.test(l)).length, 1);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('failed loads say so: the model list with its reason, the task poll and the earnings instead of an empty list or 0', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    // The engine answers, but its model list is broken; the backend refuses the node's key.
    f.handlers.models_overview = () => ({ ok: false, installed: [], supportedModels: [], activeModel: null, ollamaRunning: true, error: 'list_models non-2xx' });
    f.handlers.dashboard_get_recent_tasks = () => ({ tasks: [], stats: {}, error: 'HTTP 401' });
    f.handlers.wallet_get_reward_stats = () => ({ ok: false, error: 'HTTP 401' });
  };
  const s = await openPage(server, { scenario, clock: true });
  const { page, fake } = s;
  const nextPoll = () => fake.advanceUntilCalled('dashboard_get_recent_tasks', 10_000);
  try {
    // Dashboard: the task list and the top bar's earnings say that they failed.
    await waitText(page, '[data-test=recent-tasks] [data-test=tasks-error]', 'Could not load the task list: HTTP 401');
    assert.equal(await page.getByText('No tasks yet').count(), 0, 'a failed poll is not an empty list');
    await waitText(page, '[data-test=reward]', '— ZVK');
    assert.equal(await page.getAttribute('[data-test=reward]', 'title'), 'Earnings could not be loaded: HTTP 401');
    await shot(page, 'failed-loads-dashboard', NORMAL);

    await page.click('[data-test="nav-Tasks"]');
    await waitText(page, '[data-test=tasks-error]', 'Could not load the task list: HTTP 401');

    await page.click('[data-test="nav-Wallet"]');
    await waitText(page, '[data-test=earnings-error]', 'Could not load earnings: HTTP 401');
    await waitText(page, '[data-test=total-earned]', '—');
    await shot(page, 'failed-loads-wallet', NORMAL);
    // The backend takes the key again: Refresh Earnings shows the figure.
    await page.evaluate(() => {
      window.__fakeNative.handlers.wallet_get_reward_stats = () => ({ ok: true, data: { totalEarned: 0.3 } });
    });
    await page.click('text=Refresh Earnings');
    await waitText(page, '[data-test=total-earned]', '0.3');
    assert.equal(await page.locator('[data-test=earnings-error]').count(), 0);

    await page.click('[data-test="nav-Settings"]');
    await waitText(page, '[data-test=models-error]', /^Could not load the installed models: list_models non-2xx Refresh$/);
    assert.equal(await page.getByText('AI engine is not running. Start the AI engine, then refresh.').count(), 0);
    await shot(page, 'failed-loads-settings', NORMAL, '[data-test=models-card]');
    // A reply that never comes ends with the bridge's text; then the engine recovers.
    await page.evaluate(() => {
      window.__fakeNative.handlers.models_overview = () => new Promise(() => {});
    });
    await page.click('[data-test=models-error] button');
    await waitVisible(page, 'Loading installed models…');
    await page.clock.fastForward(60_000);
    await waitText(page, '[data-test=models-error] .bad-text', 'Could not load the installed models: No answer to models_overview within 60 s');
    await page.evaluate(() => {
      window.__fakeNative.handlers.models_overview = () => ({
        ok: true, installed: [{ name: 'qwen2.5:7b', size: 4683087332 }], supportedModels: ['qwen2.5:7b'], activeModel: 'qwen2.5:7b', ollamaRunning: true,
      });
    });
    await page.click('[data-test=models-error] button');
    await page.locator('[data-test=model-row]').waitFor({ timeout: 10_000 });

    // The poll recovers, then fails again: the last list stays, marked as such.
    await page.evaluate(() => {
      window.__fakeNative.handlers.dashboard_get_recent_tasks = () => ({ tasks: [{ id: 'task-1', taskType: 'chat', status: 'completed' }], stats: {} });
    });
    await nextPoll();
    await page.click('[data-test="nav-Tasks"]');
    await waitText(page, '[data-test=task-row]', /^task-1 /);
    assert.equal(await page.locator('[data-test=tasks-error]').count(), 0);
    await page.evaluate(() => {
      window.__fakeNative.handlers.dashboard_get_recent_tasks = () => Promise.reject('backend timed out');
    });
    await nextPoll();
    await waitText(page, '[data-test=tasks-error]', 'Could not load the task list: backend timed out. Showing the list as last loaded.');
    await waitText(page, '[data-test=task-row]', /^task-1 /);
    await shot(page, 'failed-loads-tasks', NORMAL);
    assert.deepEqual(
      s.problems.filter((p) => !/invoke (models_overview|dashboard_get_recent_tasks) failed|Failed to fetch recent tasks/.test(p)),
      [],
    );
  } finally {
    await s.close();
  }
});

test('settings and metrics show the values the agent runs with, and say when they cannot be read', async () => {
  const s = await openPage(server, { hash: '#/settings' });
  const { page, fake } = s;
  try {
    await waitText(page, '[data-test=max-tasks]', '2');
    await waitText(page, '[data-test=task-timeout]', '300 seconds');
    await waitText(page, '[data-test=heartbeat]', '15 seconds');
    await waitText(page, '[data-test=backend-url]', 'http://192.168.1.20:6000');
    await shot(page, 'settings-runtime', NORMAL);
    await page.click('[data-test="nav-System Metrics"]');
    await waitText(page, '[data-test=backend-host]', '192.168.1.20:6000');

    // Before the agent runs the values are those it will start with.
    await page.evaluate(() => {
      const f = window.__fakeNative;
      const running = f.handlers.agent_get_runtime_config;
      f.handlers.agent_get_runtime_config = () => ({ ...running(), maxConcurrentTasks: 1, agentRunning: false });
    });
    await page.click('[data-test="nav-Settings"]');
    await waitText(page, '[data-test=max-tasks]', '1');
    await waitText(page, '[data-test=runtime-note]', 'The agent is not running; it starts with these values.');

    // A native side that cannot answer: no made-up figure, and the reason.
    await page.evaluate(() => {
      window.__fakeNative.handlers.agent_get_runtime_config = () => Promise.reject('unknown command agent_get_runtime_config');
    });
    await page.click('[data-test="nav-System Metrics"]');
    await page.waitForFunction(
      () => document.querySelector('[data-test=backend-host]')?.title === "Could not read the agent's settings: unknown command agent_get_runtime_config",
      null,
      { timeout: 10_000 },
    );
    await waitText(page, '[data-test=backend-host]', '—');
    await page.click('[data-test="nav-Settings"]');
    await waitText(page, '[data-test=runtime-error]', "Could not read the agent's settings: unknown command agent_get_runtime_config");
    assert.deepEqual(await texts(page, '[data-test=max-tasks], [data-test=task-timeout], [data-test=heartbeat], [data-test=backend-url]'), ['—', '—', '—', '—']);
    await shot(page, 'settings-runtime-failed', NORMAL);
    assert.equal((await fake.calls('agent_get_runtime_config')).length, 5, 'asked once per page visit');
    assert.deepEqual(s.problems.filter((p) => !p.includes('invoke agent_get_runtime_config failed')), []);
  } finally {
    await s.close();
  }
});

test('settings: two tags of one model are two rows; unchecking one is kept, and a pending registration says why', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    f.installed = [
      { name: 'qwen2.5:7b', size: 4683087332, modified_at: '2026-11-30T10:00:00Z' },
      { name: 'qwen2.5:3b', size: 1929912432, modified_at: '2026-11-29T10:00:00Z' },
      { name: 'llama2:latest', size: 3826793677, modified_at: '2026-11-28T10:00:00Z' },
    ];
    f.choice = { supportedModels: ['qwen2.5:7b', 'qwen2.5:3b'], activeModel: 'qwen2.5:7b' };
    const save = f.handlers.models_save_supported;
    // Saved, but the backend would not take the new registration.
    f.handlers.models_save_supported = (args) => ({ ...save(args), registered: false, error: 'registration failed: HTTP 503' });
  };
  const s = await openPage(server, { scenario, hash: '#/settings' });
  const { page, fake } = s;
  const checked = () =>
    page.$$eval('[data-test=model-row]', (rows) => rows.filter((r) => r.querySelector('input').checked).map((r) => r.dataset.model));
  try {
    await page.locator('[data-test=model-row]').first().waitFor({ timeout: 10_000 });
    assert.deepEqual(await checked(), ['qwen2.5:7b', 'qwen2.5:3b']);
    await page.locator('[data-test=model-row][data-model="qwen2.5:3b"] input').uncheck();
    await page.click('[data-test=save]');
    await waitText(page, '[data-test=save-status]', 'Saved locally. Network re-registration pending: registration failed: HTTP 503');
    assert.deepEqual(await fake.calls('models_save_supported'), [{ supportedModels: ['qwen2.5:7b'], activeModel: 'qwen2.5:7b' }]);
    await shot(page, 'settings-partial', NORMAL, '[data-test=models-card]');

    // Asked again, the choice comes back as it was saved: one tag, not the whole model.
    await page.click('[data-test=models-card] .models-footer button:has-text("Refresh")');
    await waitText(page, '[data-test=save-status]', 'Changes apply to future incoming tasks once saved.');
    assert.deepEqual(await checked(), ['qwen2.5:7b']);
    assert.equal(await page.locator('[data-test=save]').isDisabled(), true);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('wizard: an installed engine that does not run is started, not reinstalled, and the setup goes on', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    let completed = false;
    f.handlers.onboarding_get_state = () => ({ completed });
    f.handlers.onboarding_complete = () => {
      completed = true;
      return null;
    };
    // After a reboot: installed, not started; the recommended model is already there.
    f.engine = { installed: true, running: false };
    f.holdStart = true;
  };
  const s = await openPage(server, { scenario, hash: '#/onboarding' });
  const { page, fake } = s;
  const start = page.locator('[data-test=start-engine]');
  try {
    await waitText(page, '[data-step=aiModel] [data-test=message]', 'AI engine installed but not running — click Start engine');
    await waitText(page, '[data-test=start-engine]', 'Start engine');
    await waitText(page, '[data-step=aiModel] [data-test=install-engine]', 'Reinstall');
    await shot(page, 'onboarding-start-engine', NARROW);
    await page.setViewportSize(NORMAL);

    // A double click starts the engine once; the step shows that it is starting.
    await start.dblclick();
    await fake.waitHold('startEngine');
    await waitText(page, '[data-test=start-engine]', 'Starting…');
    assert.equal(await start.isDisabled(), true);
    assert.equal(await page.locator('[data-step=aiModel] [data-test=install-engine]').isDisabled(), true, 'no reinstall beside a start');
    await waitText(page, '[data-step=aiModel] [data-test=message]', 'Starting AI engine…');
    await shot(page, 'onboarding-starting-engine', NORMAL);
    await fake.release('startEngine');

    // Running: the model the engine holds finishes the step, and the wizard reaches the dashboard.
    await waitText(page, '[data-step=aiModel] [data-test=detail]', 'qwen2.5:7b ready');
    await page.waitForURL(/#\/$/, { timeout: 10_000 });
    await waitText(page, '[data-test=engine-card] .pill', 'Running');
    assert.equal((await fake.calls('onboarding_start_engine')).length, 1);
    assert.deepEqual(await fake.calls('onboarding_install_engine'), []);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('dashboard: Start engine on an engine that does not run; a failed start says why, a second one runs it', async () => {
  const scenario = () => {
    const f = window.__fakeNative;
    f.engine = { installed: true, running: false };
    f.startOutcomes = ['the engine did not answer after it was started', 'ok'];
    f.holdStart = true;
  };
  const s = await openPage(server, { scenario });
  const { page, fake } = s;
  const card = '[data-test=engine-card]';
  const start = page.locator(`${card} [data-test=start-engine]`);
  try {
    await waitText(page, `${card} [data-test=engine-stopped]`, 'Not Running');
    await waitText(page, `${card} [data-test=engine-start] p`, 'The AI engine is installed but not running. The node needs it to run tasks.');
    await shot(page, 'dashboard-engine-stopped', NORMAL);
    await docShot(page, 'dashboard-engine-stopped');
    await page.setViewportSize(NORMAL);

    await start.dblclick();
    await fake.waitHold('startEngine');
    await waitText(page, `${card} [data-test=start-engine]`, 'Starting…');
    assert.equal(await start.isDisabled(), true);
    await fake.release('startEngine');
    await waitText(page, `${card} [data-test=start-error]`, 'Could not start the AI engine: the engine did not answer after it was started');
    await waitText(page, `${card} [data-test=start-engine]`, 'Start engine');
    await shot(page, 'dashboard-engine-start-failed', NORMAL);

    await start.click();
    await fake.waitHold('startEngine');
    assert.equal(await page.locator(`${card} [data-test=start-error]`).count(), 0, 'a new start clears the old failure');
    await fake.release('startEngine');
    await waitText(page, `${card} .pill`, 'Running');
    await waitText(page, `${card} .row-title`, 'qwen2.5:7b');
    assert.equal(await page.locator(`${card} [data-test=start-engine]`).count(), 0);
    assert.equal((await fake.calls('dashboard_start_engine')).length, 2);
    await shot(page, 'dashboard-engine-started', NORMAL);

    // An engine that is not installed keeps the old advice and offers no start.
    await page.evaluate(() => {
      window.__fakeNative.engine = { installed: false, running: false };
    });
    await page.click(`${card} [title="Refresh status"]`);
    await waitText(page, `${card} .pill`, 'Not Detected');
    await waitText(page, `${card} p`, 'The AI engine is required for inference. Please ensure it is installed and running.');
    assert.equal(await page.locator(`${card} [data-test=start-engine]`).count(), 0);
    s.assertClean();
  } finally {
    await s.close();
  }
});
