// The work gate: pausing and resuming from the top bar on every page, a pause the desktop
// reports by itself (a condition), failures, and the Settings section of conditions.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { ARTIFACTS, DOCS, NARROW, NORMAL, openPage, serveBundle, settle, shot, texts, waitText } from './helpers.mjs';

const server = serveBundle();

// Every page with the top bar, by its side bar entry.
const PAGES = [
  ['Dashboard', 'dashboard'],
  ['Wallet', 'wallet'],
  ['System Metrics', 'metrics'],
  ['Tasks', 'tasks'],
  ['Logs', 'logs'],
  ['Settings', 'settings'],
];

/** The bar's work parts: the button's words and whether it can be pressed, and the badge's text. */
function bar(page) {
  return page.evaluate(() => {
    const button = document.querySelector('[data-test=work-toggle]');
    const badge = document.querySelector('[data-test=work-badge]');
    const error = document.querySelector('[data-test=work-error]');
    const text = (el) => (el ? el.innerText.replace(/\s+/g, ' ').trim() : null);
    return { button: text(button), pressable: Boolean(button) && !button.disabled, badge: text(badge), error: text(error) };
  });
}

async function waitBar(page, expected) {
  try {
    await page.waitForFunction(
      (exp) => {
        const button = document.querySelector('[data-test=work-toggle]');
        const badge = document.querySelector('[data-test=work-badge]');
        const text = (el) => (el ? el.innerText.replace(/\s+/g, ' ').trim() : null);
        if (!button || text(button) !== exp.button || button.disabled === exp.pressable) return false;
        if (exp.badge === null) return badge === null;
        return badge !== null && new RegExp(exp.badge).test(text(badge));
      },
      { button: expected.button, pressable: expected.pressable, badge: expected.badge?.source ?? null },
      { timeout: 10_000 },
    );
  } catch {
    assert.fail(`top bar: expected ${JSON.stringify({ ...expected, badge: String(expected.badge) })}, saw ${JSON.stringify(await bar(page))}`);
  }
}

/** The badge's words: "Paused · <reason>" over "since HH:MM", today's time. */
const pausedBadge = (reason) => new RegExp(`^Paused · ${reason.replace(/[.*+?^${}()|[\]\\%]/g, '\\$&')} since \\d{2}:\\d{2}$`);

/** True when a line of the badge is cut short for want of room. */
function badgeCut(page) {
  return page.$$eval('[data-test=work-badge] .work-line, [data-test=work-badge] .work-when', (els) => els.some((e) => e.scrollWidth > e.clientWidth));
}

/**
 * A picture of an element (`target`) or of the window (`options`, e.g. a clip) in e2e/artifacts;
 * with `doc`, also over docs/<name>.png when UPDATE_DOCS_SCREENSHOTS=1.
 */
async function picture(page, name, target, options = {}, doc = false) {
  await settle(page);
  const shoot = (path) => (target ? page.locator(target).screenshot({ path }) : page.screenshot({ path, ...options }));
  await shoot(join(ARTIFACTS, `${name}.png`));
  if (doc && process.env.UPDATE_DOCS_SCREENSHOTS === '1') await shoot(join(DOCS, `${name}.png`));
}

test('pause from the top bar: every page says Paused with the reason; resume takes it away', async () => {
  const s = await openPage(server, { viewport: NARROW });
  const { page, fake } = s;
  try {
    await waitText(page, '[data-test=conn-badge]', 'Connected');
    await waitBar(page, { button: 'Pause', pressable: true, badge: null });
    await waitText(page, '[data-test=node-status]', 'Online');
    assert.equal((await fake.calls('agent_get_work_state')).length, 1, 'read once when the window opens');

    // While the call runs the button cannot be pressed again.
    await page.evaluate(() => (window.__fakeNative.work.hold = true));
    await page.click('[data-test=work-toggle]');
    await fake.waitHold('work');
    assert.deepEqual(await bar(page), { button: 'Pause', pressable: false, badge: null, error: null });
    await page.click('[data-test=work-toggle]', { force: true });
    await fake.release('work');
    await waitBar(page, { button: 'Resume', pressable: true, badge: pausedBadge('paused by the operator') });
    await page.evaluate(() => (window.__fakeNative.work.hold = false));
    assert.equal((await fake.calls('agent_pause')).length, 1, 'one pause for two presses');

    // The Dashboard's own status says it too.
    await waitText(page, '[data-test=node-status]', 'Paused');
    await waitText(page, '[data-test=node-paused]', /^paused by the operator \(since \d{2}:\d{2}\)$/);
    await picture(page, 'work-paused-topbar', null, { clip: { x: 0, y: 0, width: NARROW.width, height: 250 } }, true);
    await shot(page, 'work-paused-dashboard', NORMAL, '[data-test=node-card]');

    for (const [label, name] of PAGES) {
      await page.click(`[data-test="nav-${label}"]`);
      await page.locator(`[data-page=${name}]`).waitFor({ timeout: 10_000 });
      await waitBar(page, { button: 'Resume', pressable: true, badge: pausedBadge('paused by the operator') });
      // The words are on the page, not only in a tooltip.
      assert.ok(await page.getByText('Paused', { exact: true }).first().isVisible(), `${label}: "Paused" is visible`);
      assert.ok(await page.getByText('paused by the operator', { exact: true }).first().isVisible(), `${label}: the reason is visible`);
      assert.equal(await badgeCut(page), false, `${label}: the badge's words are whole`);
    }
    // The window's log keeps the change.
    await page.click('[data-test="nav-Logs"]');
    await waitText(page, '[data-test=log-line]', /Node paused: paused by the operator$/);
    await page.click('[data-test="nav-Wallet"]');
    await page.locator('[data-page=wallet]').waitFor({ timeout: 10_000 });

    await page.click('[data-test=work-toggle]');
    await waitBar(page, { button: 'Pause', pressable: true, badge: null });
    for (const [label, name] of PAGES) {
      await page.click(`[data-test="nav-${label}"]`);
      await page.locator(`[data-page=${name}]`).waitFor({ timeout: 10_000 });
      await waitBar(page, { button: 'Pause', pressable: true, badge: null });
    }
    await page.click('[data-test="nav-Logs"]');
    await waitText(page, '[data-test=log-line]', /Node working again$/);
    await page.click('[data-test="nav-Dashboard"]');
    await waitText(page, '[data-test=node-status]', 'Online');
    assert.equal(await page.locator('[data-test=node-paused]').count(), 0);
    assert.equal((await fake.calls('agent_resume')).length, 1);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('a condition the desktop reports pauses the open page; the operator can pause on top of it', async () => {
  const s = await openPage(server, { hash: '#/tasks' });
  const { page } = s;
  const condition = (reason) => page.evaluate((r) => window.__fakeNative.setWorkCondition(r), reason);
  try {
    await waitBar(page, { button: 'Pause', pressable: true, badge: null });
    await condition('on battery power');
    // Paused by the condition alone: the button still offers the operator's own pause.
    await waitBar(page, { button: 'Pause', pressable: true, badge: pausedBadge('on battery power') });
    assert.match(await page.getAttribute('[data-test=work-toggle]', 'title'), /paused by a condition/);
    assert.match(await page.getAttribute('[data-test=work-badge]', 'title'), /^Paused since \d{2}:\d{2} · on battery power$/);

    // A state that cannot be read is dropped; the last good one stays.
    await s.fake.agentEvent('work:state', { paused: 'no', manual: false });
    await s.fake.agentEvent('work:state', null);
    await page.click('[data-test=work-toggle]');
    await waitBar(page, { button: 'Resume', pressable: true, badge: pausedBadge('paused by the operator') });
    // Resumed while the condition still holds: paused by it again.
    await page.click('[data-test=work-toggle]');
    await waitBar(page, { button: 'Pause', pressable: true, badge: pausedBadge('on battery power') });
    await condition(null);
    await waitBar(page, { button: 'Pause', pressable: true, badge: null });

    // A pause that began on an earlier day says the day.
    const since = new Date(Date.now() - 36 * 3600_000);
    since.setSeconds(0, 0);
    await s.fake.agentEvent('work:state', {
      paused: true, manual: false, reason: 'GPU above 85 °C', since: since.toISOString(), unreadable: [],
      conditions: { schedule: null, pauseOnBattery: false, userIdleMinutes: null, maxCpuLoad: null, maxGpuTemperature: 85 },
    });
    const months = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];
    const two = (n) => String(n).padStart(2, '0');
    const year = since.getFullYear() === new Date().getFullYear() ? '' : `, ${since.getFullYear()}`;
    const day = `${months[since.getMonth()]} ${since.getDate()}${year}, ${two(since.getHours())}:${two(since.getMinutes())}`;
    await waitText(page, '[data-test=work-badge]', `Paused · GPU above 85 °C since ${day}`);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('a rejected pause shows its reason beside the button and keeps the state', async () => {
  const scenario = () => {
    window.__fakeNative.work.errors.pause = 'the agent is shutting down';
  };
  const s = await openPage(server, { scenario });
  const { page, fake } = s;
  try {
    await waitBar(page, { button: 'Pause', pressable: true, badge: null });
    await page.click('[data-test=work-toggle]');
    await waitText(page, '[data-test=work-error]', 'Could not pause: the agent is shutting down');
    await waitBar(page, { button: 'Pause', pressable: true, badge: null });
    await waitText(page, '[data-test=node-status]', 'Online');
    await page.click('[data-test=work-error] button[aria-label=Dismiss]');
    assert.equal(await page.locator('[data-test=work-error]').count(), 0);
    await page.click('[data-test=work-toggle]');
    await waitText(page, '[data-test=work-error]', 'Could not pause: the agent is shutting down');

    await page.evaluate(() => (window.__fakeNative.work.errors.pause = null));
    await page.click('[data-test=work-toggle]');
    await waitBar(page, { button: 'Resume', pressable: true, badge: pausedBadge('paused by the operator') });
    assert.equal(await page.locator('[data-test=work-error]').count(), 0);

    // A rejected resume leaves the node paused.
    await page.evaluate(() => (window.__fakeNative.work.errors.resume = 'no answer from the agent'));
    await page.click('[data-test=work-toggle]');
    await waitText(page, '[data-test=work-error]', 'Could not resume: no answer from the agent');
    await waitBar(page, { button: 'Resume', pressable: true, badge: pausedBadge('paused by the operator') });
    await page.setViewportSize(NARROW);
    await picture(page, 'work-resume-failed', null, { clip: { x: 0, y: 0, width: NARROW.width, height: 160 } });
    assert.equal(await badgeCut(page), false, 'the badge stays whole beside the error');
    assert.equal((await fake.calls('agent_pause')).length, 3);
    assert.deepEqual(s.problems.filter((p) => !/invoke agent_(pause|resume) failed/.test(p)), []);
    assert.deepEqual(s.foreignRequests, []);
  } finally {
    await s.close();
  }
});

test('without the desktop (a plain browser) the button cannot be pressed and nothing says paused', async () => {
  const s = await openPage(server, { native: false });
  try {
    await waitBar(s.page, { button: 'Pause', pressable: false, badge: null });
    s.assertClean();
  } finally {
    await s.close();
  }
});

/** The Settings form as the page shows it. */
function form(page) {
  return page.evaluate(() => {
    const q = (sel) => document.querySelector(`[data-test=work-card] [data-test=${sel}]`);
    const on = (sel) => q(sel)?.checked ?? null;
    const val = (sel) => q(sel)?.value ?? null;
    return {
      schedule: on('schedule-on'),
      windows: [...document.querySelectorAll('[data-test=window-row]')].map((row) => ({
        days: [...row.querySelectorAll('.day[aria-pressed=true]')].map((b) => b.dataset.day),
        start: row.querySelector('[data-test=window-start]').value,
        end: row.querySelector('[data-test=window-end]').value,
      })),
      battery: on('battery-on'),
      idle: on('idle-on') && val('idle-minutes'),
      gpu: on('gpu-on') && val('gpu-limit'),
      cpu: on('cpu-on') && val('cpu-limit'),
    };
  });
}

async function saveEnabled(page) {
  return page.locator('[data-test=work-save]').isEnabled();
}

test('Settings: conditions are checked while typed, saved, and read back', async () => {
  const s = await openPage(server, { hash: '#/settings' });
  const { page, fake } = s;
  const card = page.locator('[data-test=work-card]');
  try {
    await waitText(page, '[data-test=work-save-status]', 'Each condition is off until you turn it on.');
    assert.deepEqual(await form(page), { schedule: false, windows: [], battery: false, idle: false, gpu: false, cpu: false });
    assert.equal(await saveEnabled(page), false);

    // The schedule: a first window every night, 22:00 to 07:00 the next day.
    await card.locator('[data-test=schedule-on]').check();
    assert.deepEqual((await form(page)).windows, [{ days: ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'], start: '22:00', end: '07:00' }]);
    assert.ok(await card.locator('[data-test=window-next-day]').isVisible());
    const row = card.locator('[data-test=window-row]').first();
    await row.locator('[data-day=sat]').click();
    await row.locator('[data-day=sun]').click();

    // What is wrong is said before anything is sent.
    const problems = [
      ['22:00', 'Window 1: The start and the end must differ.'],
      ['24:30', 'Window 1: The end must be a time from 00:00 to 24:00 (HH:MM).'],
      ['7:00', 'Window 1: The end must be a time from 00:00 to 24:00 (HH:MM).'],
    ];
    for (const [end, text] of problems) {
      await row.locator('[data-test=window-end]').fill(end);
      await waitText(page, '[data-test=window-problem]', text);
      await waitText(page, '[data-test=work-save-status]', 'Correct the marked values to save.');
      assert.equal(await saveEnabled(page), false, `${end}: no save`);
    }
    await row.locator('[data-test=window-end]').fill('24:00');
    assert.equal(await card.locator('[data-test=window-problem]').count(), 0);
    assert.equal(await card.locator('[data-test=window-next-day]').isVisible(), false, 'up to midnight stays on the same day');
    await row.locator('[data-test=window-end]').fill('06:30');

    // A second window, with no day left: said; then taken away again.
    await card.locator('[data-test=window-add]').click();
    const second = card.locator('[data-test=window-row]').nth(1);
    for (const d of ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun']) await second.locator(`[data-day=${d}]`).click();
    await waitText(page, '[data-test=window-problem]', 'Window 2: Choose at least one day.');
    await second.locator('[data-test=window-remove]').click();
    assert.equal(await card.locator('[data-test=window-row]').count(), 1);

    await card.locator('[data-test=battery-on]').check();
    await card.locator('[data-test=idle-on]').check();
    await card.locator('[data-test=idle-minutes]').fill('15');
    await card.locator('[data-test=gpu-on]').check();
    await card.locator('[data-test=gpu-limit]').fill('85');
    await card.locator('[data-test=cpu-on]').check();
    await card.locator('[data-test=cpu-limit]').fill('5');
    await waitText(page, '[data-test=cpu-problem]', 'Enter a whole percent from 10 to 100.');
    assert.equal(await saveEnabled(page), false);
    await card.locator('[data-test=cpu-limit]').fill('90');
    await waitText(page, '[data-test=work-save-status]', 'Not saved yet.');
    assert.deepEqual(await fake.calls('agent_save_work_conditions'), [], 'nothing was sent while values were wrong');
    await picture(page, 'work-settings', '[data-test=work-card]', {}, true);

    await card.locator('[data-test=work-save]').click();
    await waitText(page, '[data-test=work-save-status]', 'Saved. The node follows these conditions from now on.');
    const saved = {
      schedule: [{ days: ['mon', 'tue', 'wed', 'thu', 'fri'], start: '22:00', end: '06:30' }],
      pauseOnBattery: true,
      userIdleMinutes: 15,
      maxCpuLoad: 90,
      maxGpuTemperature: 85,
    };
    assert.deepEqual(await fake.calls('agent_save_work_conditions'), [saved]);
    assert.deepEqual(await page.evaluate(() => window.__fakeNative.work.conditions), saved);
    assert.equal(await saveEnabled(page), false, 'nothing left to save');

    // Opened again, the page shows what the desktop now holds.
    await page.click('[data-test="nav-Dashboard"]');
    await page.click('[data-test="nav-Settings"]');
    await waitText(page, '[data-test=work-save-status]', 'These conditions are in effect.');
    const expected = {
      schedule: true, windows: [{ days: ['mon', 'tue', 'wed', 'thu', 'fri'], start: '22:00', end: '06:30' }],
      battery: true, idle: '15', gpu: '85', cpu: '90',
    };
    assert.deepEqual(await form(page), expected);

    // Undo puts back what is saved.
    await card.locator('[data-test=battery-on]').uncheck();
    await waitText(page, '[data-test=work-save-status]', 'Not saved yet.');
    await card.locator('[data-test=work-reset]').click();
    assert.deepEqual(await form(page), expected);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('Settings: a save the desktop refuses says why and keeps the form as edited', async () => {
  const s = await openPage(server, { hash: '#/settings' });
  const { page, fake } = s;
  const card = page.locator('[data-test=work-card]');
  const DISK_FULL = 'cannot write /home/ann/.config/zorventis/config.json: No space left on device';
  try {
    await waitText(page, '[data-test=work-save-status]', 'Each condition is off until you turn it on.');
    await page.evaluate((t) => (window.__fakeNative.work.errors.save = t), DISK_FULL);
    await card.locator('[data-test=battery-on]').check();
    await card.locator('[data-test=work-save]').click();
    await waitText(page, '[data-test=work-save-status]', `Could not save: ${DISK_FULL}`);
    assert.equal(await card.locator('[data-test=battery-on]').isChecked(), true, 'the edit stays');
    assert.equal(await page.evaluate(() => window.__fakeNative.work.conditions.pauseOnBattery), false);
    assert.equal(await saveEnabled(page), true, 'it can be tried again');

    // The desktop checks again and refuses with the member's name; the page shows that too.
    await page.evaluate(() => {
      window.__fakeNative.work.errors.save = null;
      const check = window.__fakeNative.handlers.agent_save_work_conditions;
      window.__fakeNative.handlers.agent_save_work_conditions = async (args) => check({ ...args, schedule: [{ days: ['mon'], start: '7:00', end: '08:00' }] });
    });
    await card.locator('[data-test=work-save]').click();
    await waitText(page, '[data-test=work-save-status]', 'Could not save: workConditions.schedule[0].start must be a time HH:MM');
    assert.equal((await fake.calls('agent_save_work_conditions')).length, 2);
    assert.deepEqual(s.problems.filter((p) => !p.includes('invoke agent_save_work_conditions failed')), []);
    assert.deepEqual(s.foreignRequests, []);
  } finally {
    await s.close();
  }
});

test('Settings: conditions this computer cannot read carry a note, which goes once they are off', async () => {
  const scenario = () => {
    const w = window.__fakeNative.work;
    w.cannotRead = ['pauseOnBattery', 'maxGpuTemperature', 'maxCpuLoad'];
    w.conditions = { schedule: null, pauseOnBattery: true, userIdleMinutes: 5, maxCpuLoad: null, maxGpuTemperature: 85 };
  };
  const t = await openPage(server, { hash: '#/settings', scenario });
  const { page } = t;
  const card = page.locator('[data-test=work-card]');
  try {
    await waitText(page, '[data-test=cond-battery] [data-test=unreadable-note]',
      'This computer does not report its battery; this condition has no effect here.');
    await waitText(page, '[data-test=cond-gpu] [data-test=unreadable-note]',
      'This computer does not report its GPU temperature; this condition has no effect here.');
    // The processor load is not set, and idleness can be read: no notes there.
    assert.equal(await card.locator('[data-test=cond-cpu] [data-test=unreadable-note]').count(), 0);
    assert.equal(await card.locator('[data-test=cond-idle] [data-test=unreadable-note]').count(), 0);
    await page.setViewportSize(NORMAL);
    await picture(page, 'work-settings-unreadable', '[data-test=work-card]');

    await card.locator('[data-test=battery-on]').uncheck();
    await card.locator('[data-test=work-save]').click();
    await waitText(page, '[data-test=work-save-status]', 'Saved. The node follows these conditions from now on.');
    assert.deepEqual(await texts(page, '[data-test=unreadable-note]'),
      ['This computer does not report its GPU temperature; this condition has no effect here.']);
    t.assertClean();
  } finally {
    await t.close();
  }
});
