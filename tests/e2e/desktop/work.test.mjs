// The work gate in the real window: the operator pauses from the top bar, every page says so,
// the development network sees the node refuse new tasks while it goes on sending heartbeats,
// and Resume lets tasks in again. Conditions saved in Settings reach the configuration file.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Driver, artifactsDir, pageSettled, startDesktopEnv, waitFor } from './harness.mjs';

let env;
let driver;
let configFile;

// Every page with the top bar: route and heading.
const PAGES = [
  ['/', 'Dashboard'],
  ['/wallet', 'Wallet'],
  ['/metrics', 'System Metrics'],
  ['/tasks', 'Tasks'],
  ['/logs', 'Logs'],
  ['/settings', 'Settings'],
];

/** The top bar's work parts as the page shows them. */
function bar() {
  return driver.exec(`const text = (el) => (el ? el.innerText.replace(/\\s+/g, ' ').trim() : null);
    const button = document.querySelector('[data-test=work-toggle]');
    return {
      button: text(button),
      pressable: Boolean(button) && !button.disabled,
      badge: text(document.querySelector('[data-test=work-badge]')),
      error: text(document.querySelector('[data-test=work-error]')),
    };`);
}

/** Waits until the bar's button reads `button` and can be pressed, and its badge matches `badge` (null: none). */
async function waitBar(button, badge) {
  let seen;
  try {
    await waitFor(`top bar "${button}" ${badge}`, async () => {
      seen = await bar();
      if (seen.button !== button || !seen.pressable) return false;
      return badge === null ? seen.badge === null : seen.badge !== null && badge.test(seen.badge);
    });
  } catch {
    assert.fail(`top bar: expected ${button} / ${badge}, saw ${JSON.stringify(seen)}`);
  }
  return seen;
}

const PAUSED_BY_OPERATOR = /^Paused · paused by the operator since \d{2}:\d{2}$/;

async function getJson(url, init) {
  const res = await fetch(url, init);
  assert.ok(res.ok, `${init?.method ?? 'GET'} ${url}: HTTP ${res.status}`);
  return res.json();
}

/** Submits a task to the development network; resolves with its id. */
async function submitTask() {
  const { taskId } = await getJson(`${env.env.BACKEND_URL}/devnet/tasks`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ taskType: 'completion', modelName: 'qwen2.5:0.5b', requestData: { prompt: 'hello' } }),
  });
  return taskId;
}

function literal(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

async function click(css) {
  await driver.click(await driver.find(css));
}

before(async () => {
  env = await startDesktopEnv();
  // Heartbeats every 2 s instead of 30, so that one is seen while paused without a long wait.
  configFile = path.join(env.env.XDG_CONFIG_HOME, 'zorventis-agent', 'config.json');
  writeFileSync(configFile, JSON.stringify({ onboardingCompleted: true, heartbeatInterval: 2 }), { mode: 0o600 });
  driver = await Driver.start(env.env);
  await driver.timeouts(20000);
});

after(async () => {
  if (driver) await driver.quit();
  if (env) await env.stop();
});

describe('the work gate in the real window', () => {
  test('pause from the top bar: every page says why, the network sees tasks refused and heartbeats go on; resume', async (t) => {
    if (!env.devnet) return t.skip('no development network built');
    await pageSettled(driver, '/', 'Dashboard');
    await waitFor('the node connected', () =>
      driver.exec(`return document.querySelector('[data-test=conn-badge]')?.innerText.trim() === 'Connected'`), 30000);
    await waitBar('Pause', null);

    const fromPause = env.devnet.err.text.length;
    await click('[data-test=work-toggle]');
    await waitBar('Resume', PAUSED_BY_OPERATOR);
    for (const [route, heading] of PAGES) {
      await driver.exec('location.hash = arguments[0]', route);
      await pageSettled(driver, route, heading);
      await waitBar('Resume', PAUSED_BY_OPERATOR);
    }
    await driver.exec(`location.hash = '/'`);
    await pageSettled(driver, '/', 'Dashboard');
    await waitFor('the Dashboard status Paused', () =>
      driver.exec(`return document.querySelector('[data-test=node-status]')?.innerText.trim() === 'Paused'`));
    await driver.screenshot(path.join(artifactsDir, 'work-paused.png'));

    // The node stays connected and keeps beating, and refuses what it is offered.
    const nodeId = (await env.devnet.err.waitFor(/node (\S+) connected/))[1];
    await env.devnet.err.waitFor(new RegExp(`heartbeat from ${literal(nodeId)}`), 15000, fromPause);
    const refused = await submitTask();
    await env.devnet.err.waitFor(new RegExp(`task ${literal(refused)} rejected by ${literal(nodeId)}`), 15000, fromPause);
    const { tasks } = await getJson(`${env.env.BACKEND_URL}/devnet/tasks`);
    assert.equal(tasks.find((x) => x.taskId === refused)?.status, 'rejected');
    assert.equal((await bar()).badge !== null, true, 'still paused');

    const fromResume = env.devnet.err.text.length;
    await click('[data-test=work-toggle]');
    await waitBar('Pause', null);
    for (const [route, heading] of PAGES) {
      await driver.exec('location.hash = arguments[0]', route);
      await pageSettled(driver, route, heading);
      await waitBar('Pause', null);
      assert.equal(await driver.exec(`return /paused/i.test(document.querySelector('.topbar').innerText)`), false, `${heading}: no pause left in the bar`);
    }
    // Working again: the next task is taken.
    const taken = await submitTask();
    await env.devnet.err.waitFor(new RegExp(`task ${literal(taken)} accepted by ${literal(nodeId)}`), 15000, fromResume);
    await driver.exec(`location.hash = '/'`);
    await pageSettled(driver, '/', 'Dashboard');
    await waitFor('the Dashboard status Online', () =>
      driver.exec(`return document.querySelector('[data-test=node-status]')?.innerText.trim() === 'Online'`));
  });

  test('Settings: a condition saved in the window is written to the configuration, and removed again', async () => {
    const form = (css) => driver.exec(`return document.querySelector('[data-test=work-card] ' + arguments[0])?.checked ?? null`, css);
    await driver.exec(`location.hash = '/settings'`);
    await pageSettled(driver, '/settings', 'Settings');
    await waitFor('the conditions read', () =>
      driver.exec(`return document.querySelector('[data-test=work-save-status]')?.innerText.trim() === 'Each condition is off until you turn it on.'`));
    assert.equal(readConfig().workConditions, undefined, 'nothing set at first');

    // A processor limit of 100% never holds: the node keeps working while the test runs.
    await click('[data-test=cpu-on]');
    await driver.exec(`const input = document.querySelector('[data-test=cpu-limit]');
      input.value = '100';
      input.dispatchEvent(new Event('input', { bubbles: true }));`);
    await click('[data-test=work-save]');
    await waitFor('saved', () =>
      driver.exec(`return document.querySelector('[data-test=work-save-status]')?.innerText.trim() === 'Saved. The node follows these conditions from now on.'`));
    assert.deepEqual(readConfig().workConditions, {
      schedule: null, pauseOnBattery: false, userIdleMinutes: null, maxCpuLoad: 100, maxGpuTemperature: null,
    });
    await driver.exec(`document.querySelector('[data-test=work-card]').scrollIntoView()`);
    await driver.execAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
    await driver.screenshot(path.join(artifactsDir, 'work-settings.png'));
    await waitBar('Pause', null);

    await click('[data-test=cpu-on]');
    assert.equal(await form('[data-test=cpu-on]'), false);
    await click('[data-test=work-save]');
    await waitFor('saved without conditions', () =>
      driver.exec(`return document.querySelector('[data-test=work-save-status]')?.innerText.trim() === 'Saved. The node follows these conditions from now on.'`));
    assert.equal(readConfig().workConditions, undefined, 'no conditions: none written');
  });
});

function readConfig() {
  return JSON.parse(readFileSync(configFile, 'utf8'));
}
