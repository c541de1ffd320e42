// A new operator's first launches in the real window: the onboarding wizard driven by clicks,
// the dashboard once the agent runs, tasks handed out by the development network, and a
// relaunch that starts the agent by itself. The steps share one program, one development
// network and one configuration directory, and run in order.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import { totalmem } from 'node:os';
import path from 'node:path';
import { Driver, artifactsDir, pageSettled, programPids, startDesktopEnv, waitFor } from './harness.mjs';

let env;
let driver;
let backendUrl;
let engineUrl;
let configFile;

const shot = (name) => driver.screenshot(path.join(artifactsDir, `new-operator-${name}.png`));

/** A screenshot of the page on screen, and a second one scrolled to its end when it scrolls. */
async function shotPage(name) {
  await shot(name);
  const scrolls = await driver.exec(`const c = document.querySelector('main.content');
    if (!c || c.scrollHeight <= c.clientHeight) return false;
    c.scrollTop = c.scrollHeight;
    return true;`);
  if (!scrolls) return;
  await driver.execAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
  await shot(`${name}-end`);
  await driver.exec(`document.querySelector('main.content').scrollTop = 0`);
}

function readConfig() {
  return JSON.parse(readFileSync(configFile, 'utf8'));
}

async function getJson(url, init) {
  const res = await fetch(url, init);
  assert.ok(res.ok, `${init?.method ?? 'GET'} ${url}: HTTP ${res.status}`);
  return res.json();
}

async function engineModels() {
  return (await getJson(`${engineUrl}/api/tags`)).models.map((m) => m.name);
}

/** Starts the program under the driver and records every event pushed to the page from then on. */
async function launch() {
  driver = await Driver.start(env.env);
  await driver.timeouts(20000);
  await driver.exec(`window.__events = [];
    document.addEventListener('native:event', (ev) => window.__events.push(JSON.parse(ev.detail)));`);
}

/** The names of the agent events the page has received since launch(). */
function agentEvents() {
  return driver.exec(`return window.__events.filter((e) => e.name === 'agent:event').map((e) => e.payload.event)`);
}

/** The wizard's steps as the page shows them. */
function wizardSteps() {
  return driver.exec(`return [...document.querySelectorAll('li.step')].map((li) => ({
    key: li.dataset.step,
    status: li.dataset.status,
    detail: li.querySelector('[data-test=detail]')?.textContent.trim() ?? '',
    message: li.querySelector('[data-test=message]')?.textContent.trim() ?? '',
    error: li.querySelector('[data-test=step-error]')?.textContent.trim() ?? '',
  }))`);
}

/** Waits for a step to reach `status`; a step in error ends the wait with its message. */
function waitForStep(key, status) {
  return waitFor(`wizard step ${key} ${status}`, async () => {
    const steps = await wizardSteps();
    const failed = steps.find((s) => s.status === 'error');
    if (failed) throw new Error(`step ${failed.key} failed: ${failed.error}`);
    const step = steps.find((s) => s.key === key);
    return step?.status === status ? step : false;
  });
}

/** Waits until `route` shows its page, faded in and painted. */
function settled(route, heading) {
  return pageSettled(driver, route, heading);
}

/** Clicks a sidebar entry and waits for its page. */
async function open(label, route, heading) {
  await driver.click(await driver.find(`[data-test="nav-${label}"]`));
  await settled(route, heading);
}

/** What the dashboard shows about the node's connection and identity. */
function dashboardView() {
  return driver.exec(`const q = (s) => document.querySelector(s);
    const status = [...document.querySelectorAll('[data-test=node-card] .kv-row')]
      .find((r) => r.querySelector('.kv-key')?.textContent.trim() === 'Status');
    return {
      banner: !!q('[data-test=offline-banner]'),
      badge: q('[data-test=conn-badge]')?.textContent.trim() ?? null,
      status: status?.querySelector('.pill')?.textContent.trim() ?? null,
      nodeId: q('[data-test=node-id]')?.textContent.trim() ?? null,
      nodeName: q('[data-test=node-name]')?.textContent.trim() ?? null,
    };`);
}

/** Waits for the dashboard to show the node online; `ms` counts from a connection the backend already has. */
async function assertOnline(ms) {
  const { nodeId, nodeName } = readConfig();
  const expected = { banner: false, badge: 'Connected', status: 'Online', nodeId, nodeName };
  let last;
  try {
    await waitFor('the dashboard to show the node online', async () => {
      last = await dashboardView();
      return JSON.stringify(last) === JSON.stringify(expected);
    }, ms);
  } catch {
    assert.deepEqual(last, expected);
  }
}

/** Task rows inside `scope`: id, the texts of the meta line, and the badge. */
function taskRows(scope) {
  return driver.exec(
    `return [...document.querySelectorAll(arguments[0] + ' [data-test=task-row]')].map((r) => ({
       id: r.querySelector('.row-title').textContent.trim(),
       meta: [...r.querySelectorAll('.row-meta > span')].map((s) => s.textContent.trim()),
       badge: r.querySelector('.pill').textContent.trim(),
     }))`,
    scope,
  );
}

/** `text` as a pattern that matches only itself. */
const literal = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

/** Counts of "node <id> connected" and "node registered: <id>" lines in the backend's log. */
function backendLog(nodeId) {
  const text = env.devnet.err.text;
  const count = (s) => text.split('\n').filter((l) => l.includes(s)).length;
  return { connected: count(`node ${nodeId} connected`), registered: count(`node registered: ${nodeId} `) };
}

before(async () => {
  env = await startDesktopEnv({ onboarded: false });
  assert.ok(env.devnet, 'the development network (zv-devnet) is built');
  backendUrl = env.env.BACKEND_URL;
  engineUrl = env.env.OLLAMA_URL;
  configFile = path.join(env.env.XDG_CONFIG_HOME, 'zorventis-agent', 'config.json');
  await launch();
});

after(async () => {
  if (driver) await driver.quit();
  if (env) await env.stop();
});

describe('a new operator', () => {
  let model;
  let taskIds;

  test('the first launch opens the onboarding wizard, which reads this machine\'s hardware', async () => {
    assert.ok(!existsSync(configFile));
    await waitFor('the wizard', () => driver.exec(`return location.hash === '#/onboarding' && !!document.querySelector('[data-page=onboarding]')`));
    assert.deepEqual(
      (await wizardSteps()).map((s) => s.key),
      ['welcome', 'hardware', 'aiModel', 'fundWallet', 'complete'],
    );
    await shot('wizard-start');
    const hardware = await waitForStep('hardware', 'done');
    // The RAM shown is this machine's, to a tenth of a GiB.
    const shownGb = Number(hardware.detail.match(/^([\d.]+) GB RAM$/)?.[1]);
    assert.ok(Math.abs(shownGb - totalmem() / 2 ** 30) <= 0.11, `${hardware.detail}; the machine has ${totalmem()} bytes`);
    await shot('wizard-hardware');
  });

  test('with the engine running, the wizard offers a model, and Install Model downloads it with its progress shown', async (t) => {
    // The recommendation follows this machine's memory; the development engine already holds the
    // two smallest models, which the wizard then takes without a download.
    const reached = await waitFor('the model offer', async () => {
      const offered = await driver.exec(`return document.querySelector('[data-test=model-offer] .offer-name')?.textContent.trim()`);
      if (offered) return { offered };
      const step = (await wizardSteps()).find((s) => s.key === 'aiModel');
      if (step.status === 'error') throw new Error(`AI Model step failed: ${step.error}`);
      return step.status === 'done' ? { ready: step.detail } : false;
    });
    // The engine was found running: there was no install button at any point.
    assert.equal(await driver.exec(`return !!document.querySelector('[data-test=install-engine]')`), false);
    if (reached.ready) {
      model = reached.ready.replace(/ ready$/, '');
      assert.ok((await engineModels()).includes(model), `${reached.ready}, but the engine does not hold it`);
      t.skip(`the model recommended for this machine (${model}) is already on the development engine`);
      return;
    }
    model = reached.offered;
    assert.ok(!(await engineModels()).includes(model), `${model} is offered but already on the engine`);
    assert.equal((await wizardSteps()).find((s) => s.key === 'aiModel').detail, model);
    await shot('wizard-model-offer');

    // Every state of the progress block the page paints while the download runs.
    await driver.exec(`window.__progress = [];
      const seen = () => {
        const p = document.querySelector('[data-test=pull-progress]');
        if (!p) return;
        const now = {
          percent: p.querySelector('[data-test=pull-percent]')?.textContent.trim(),
          bytes: p.querySelector('[data-test=pull-bytes]')?.textContent.trim(),
          bar: p.querySelector('.bar span')?.style.width,
        };
        const last = window.__progress[window.__progress.length - 1];
        if (!last || JSON.stringify(last) !== JSON.stringify(now)) window.__progress.push(now);
      };
      new MutationObserver(seen).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
    await driver.click(await driver.find('[data-test=install-model]'));
    await waitFor('download progress under way', () =>
      driver.exec(`return window.__progress.some((p) => { const n = parseInt(p.percent, 10); return n > 0 && n < 100; })`),
    );
    await shot('wizard-download');
    const done = await waitForStep('aiModel', 'done');
    assert.equal(done.detail, `${model} ready`);
    assert.ok((await engineModels()).includes(model), `${model} is not on the engine after the download`);

    const progress = await driver.exec('return window.__progress');
    for (const p of progress) {
      assert.match(p.percent, /^\d+%$/);
      assert.equal(p.bar, p.percent);
      assert.match(p.bytes, /^(0 |\d+\.\d [KMGT]?)B \/ \d+\.\d [KMGT]?B$/);
    }
    // The model's own data: rising steps up to 100 %, the bytes with them. (The engine reports
    // every layer on its own, so smaller layers after it restart from 0.)
    const percents = progress.map((p) => parseInt(p.percent, 10));
    const blob = percents.slice(0, percents.indexOf(100) + 1);
    assert.ok(blob.length >= 3 && blob.at(-1) === 100, `${percents}`);
    assert.ok(blob.every((p, i) => i === 0 || p > blob[i - 1]), `${percents}`);
  });

  test('onboarding completes, the dashboard opens and the agent starts against the network', async () => {
    const wallet = await waitForStep('fundWallet', 'done');
    assert.equal(wallet.detail, 'Skipped (FREE_MODE)');
    await waitForStep('complete', 'done');
    await shot('wizard-finished');
    await settled('/', 'Dashboard');

    await waitFor('agent:started', async () => (await agentEvents()).includes('agent:started'));
    const saved = readConfig();
    assert.equal(saved.onboardingCompleted, true);
    assert.equal(statSync(configFile).mode & 0o777, 0o600);
    assert.match(saved.nodeId ?? '', /\S/);
    assert.match(saved.apiKey ?? '', /\S/);
    // Registered once and connected with the key it saved.
    await env.devnet.err.waitFor(new RegExp(`node ${literal(saved.nodeId)} connected`));
    assert.deepEqual(backendLog(saved.nodeId), { connected: 1, registered: 1 });
    // The engine card lists the downloaded model.
    await waitFor('the engine card', () =>
      driver.exec(`return [...document.querySelectorAll('[data-test=engine-card] .row-title')].some((e) => e.textContent.trim() === arguments[0])`, model),
    );
    await shotPage('dashboard');
  });

  test('the dashboard shows the started agent online, with its node id', async () => {
    await assertOnline(15000);
  });

  test('tasks from the network show in Recent Tasks with their outcome', async () => {
    const orders = [
      { taskType: 'chat', modelName: model, requestData: { messages: [{ role: 'user', content: 'hello, network' }] } },
      { taskType: 'completion', modelName: model, requestData: { prompt: 'The quick brown fox', max_tokens: 16 } },
      { taskType: 'embedding', modelName: model, requestData: { input: 'a sentence to embed' } },
      // A model the engine does not hold: the node reports the failure.
      { taskType: 'chat', modelName: 'no-such-model:1b', requestData: { messages: [{ role: 'user', content: 'x' }] } },
    ];
    // One at a time: the node holds at most twice its limit of one task, and refuses a third
    // that arrives while two are unfinished, which the network then never offers it again.
    taskIds = [];
    const outcome = [];
    for (const order of orders) {
      const { taskId } = await getJson(`${backendUrl}/devnet/tasks`, {
        method: 'POST',
        headers: { 'content-type': 'application/json' },
        body: JSON.stringify(order),
      });
      taskIds.push(taskId);
      outcome.push(
        await waitFor(`task ${taskIds.length} to finish`, async () => {
          const { tasks } = await getJson(`${backendUrl}/devnet/tasks`);
          const task = tasks.find((t) => t.taskId === taskId);
          if (task && ['completed', 'failed', 'rejected'].includes(task.status)) return task;
          throw new Error(task?.status);
        }),
      );
    }
    assert.deepEqual(outcome.map((t) => t.status), ['completed', 'completed', 'completed', 'failed']);

    // Newest first, each with its type, its time on the node, the reward a completed task
    // earned, and its outcome. The page polls the node's task list (every 10 s): wait for it to
    // show them all settled, whatever the poll's phase.
    const wanted = [...outcome].reverse().map((t) => ({
      id: t.taskId,
      type: `Type: ${t.taskType}`,
      timed: t.processingTimeMs > 0,
      reward: t.status === 'completed' ? `+${t.rewardAmount} ZVK` : undefined,
      badge: t.status === 'completed' ? 'Completed' : 'Failed',
    }));
    let shown;
    try {
      await waitFor('the Recent Tasks rows', async () => {
        shown = (await taskRows('[data-test=recent-tasks]')).map((r) => ({
          id: r.id,
          type: r.meta.find((m) => m.startsWith('Type: ')),
          timed: r.meta.some((m) => /^Duration: \d+(ms|\.\ds)$/.test(m)),
          reward: r.badge === 'Completed' ? r.meta.find((m) => m.endsWith(' ZVK')) : undefined,
          badge: r.badge,
        }));
        return JSON.stringify(shown) === JSON.stringify(wanted);
      }, 20000);
    } catch {
      assert.deepEqual(shown, wanted);
    }
    const tiles = await driver.exec(`return ['active-tasks', 'completed-tasks', 'avg-time'].map((k) =>
      document.querySelector('[data-test=' + k + '] [data-test=value]').textContent.trim())`);
    assert.deepEqual(tiles.slice(0, 2), ['0', '3']);
    assert.match(tiles[2], /^\d+(ms|\.\ds)$/);
    await shotPage('dashboard-tasks');
  });

  test('the Tasks page lists the same tasks with their status', async () => {
    await open('Tasks', '/tasks', 'Tasks');
    const rows = await taskRows('[data-page=tasks]');
    assert.deepEqual(rows.map((r) => r.id), [...taskIds].reverse());
    assert.deepEqual(rows.slice(1).map((r) => r.badge), ['Completed', 'Completed', 'Completed']);
    const counts = await driver.exec(`return Object.fromEntries(['total', 'running', 'completed'].map((k) =>
      [k, document.querySelector('[data-test=count-' + k + ']').textContent.trim()]))`);
    assert.deepEqual(counts, { total: '4', running: '0', completed: '3' });
    await shotPage('tasks');
  });

  test('the Tasks page labels a task that failed on the node "Rejected" and counts it only in Total', async () => {
    // The history page names every outcome other than running or completed "Rejected"; its
    // Failed counter counts the network's rejections.
    const rows = await taskRows('[data-page=tasks]');
    assert.equal(rows.find((r) => r.id === taskIds[3])?.badge, 'Rejected');
    assert.equal(await driver.exec(`return document.querySelector('[data-test=count-failed]').textContent.trim()`), '0');
  });

  test('every other page opens from the sidebar', async () => {
    for (const [label, route, heading, name] of [
      ['System Metrics', '/metrics', 'System Metrics', 'metrics'],
      ['Logs', '/logs', 'Logs', 'logs'],
      ['Wallet', '/wallet', 'Wallet', 'wallet'],
      ['Settings', '/settings', 'Settings', 'settings'],
    ]) {
      await open(label, route, heading);
      await shotPage(name);
    }
  });

  test('a relaunch with the same configuration opens the dashboard and starts the agent by itself', async () => {
    const { nodeId, apiKey } = readConfig();
    await driver.quit();
    driver = null;
    await waitFor('the program to end', () => programPids().length === 0);
    await launch();
    await settled('/', 'Dashboard');
    // No click: the same node connects again with the key it was given on the first launch.
    const connectedLine = `node ${literal(nodeId)} connected`;
    await env.devnet.err.waitFor(new RegExp(`${connectedLine}[^]*${connectedLine}`));
    assert.deepEqual(backendLog(nodeId), { connected: 2, registered: 1 });
    assert.equal(readConfig().apiKey, apiKey);
    await shotPage('relaunch-dashboard');
  });

  test('after the relaunch the dashboard shows the agent online, with its node id', async () => {
    await assertOnline(15000);
  });
  test('Settings: unchecking every model and saving registers the node again with the new list', async () => {
    const { nodeId } = readConfig();
    await open('Settings', '/settings', 'Settings');
    await waitFor('the installed models', () => driver.exec(`return document.querySelectorAll('[data-test=model-row]').length >= 3`));
    // The models share one base name, which the node advertises once; every row shows it chosen.
    const checked = () => driver.exec(`return [...document.querySelectorAll('[data-test=model-row] input')].map((i) => i.checked)`);
    assert.ok((await checked()).every(Boolean));
    while ((await checked()).some(Boolean)) {
      const boxes = await driver.cmd('POST', driver.s('/elements'), { using: 'css selector', value: '[data-test=model-row] input' });
      const i = (await checked()).indexOf(true);
      await driver.click(Object.values(boxes[i])[0]);
    }
    await driver.click(await driver.find('[data-test=save]'));
    await waitFor('the save to finish', async () =>
      (await driver.exec(`return document.querySelector('[data-test=save-status]').textContent.trim()`)) ===
      'Saved · re-registered with the network.');
    await shotPage('settings-saved');
    assert.deepEqual(readConfig().supportedModels, []);
    assert.deepEqual(backendLog(nodeId).registered, 2);
  });
});
