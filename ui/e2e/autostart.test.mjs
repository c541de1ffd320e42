// Settings → Startup: the "Start at login" switch, turned on and off with the mouse and the
// keyboard, and what the page shows when the desktop cannot make or read the change.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NORMAL, openPage, serveBundle, shot, waitText } from './helpers.mjs';

const server = serveBundle();

const DENIED = 'cannot write /home/ann/.config/autostart/zorventis-agent-desktop.desktop: creating the temporary file: Permission denied';

/** The switch as the page shows it: on or off, and whether it can be moved. */
function switchState(page) {
  return page.locator('[data-test=autostart-switch]').evaluate((el) => ({ on: el.checked, movable: !el.disabled }));
}

async function waitSwitch(page, expected) {
  await page.waitForFunction(
    ([on, movable]) => {
      const el = document.querySelector('[data-test=autostart-switch]');
      return Boolean(el) && el.checked === on && el.disabled === !movable;
    },
    [expected.on, expected.movable],
    { timeout: 10_000 },
  );
}

test('start at login: off at first, turned on with a click, off again by its label and back on with the keyboard', async () => {
  const s = await openPage(server, { hash: '#/settings' });
  const { page, fake } = s;
  const toggle = page.getByRole('switch', { name: /Start at login/ });
  try {
    await waitSwitch(page, { on: false, movable: true });
    assert.equal((await fake.calls('agent_get_autostart')).length, 1, 'read once when the page opens');
    assert.equal(await page.locator('[data-test=autostart-error]').count(), 0);

    // On: the switch moves at once and stays still until the desktop has answered.
    await page.evaluate(() => (window.__fakeNative.autostart.holdSet = true));
    await toggle.click();
    await fake.waitHold('autostart');
    assert.deepEqual(await switchState(page), { on: true, movable: false });
    await toggle.click({ force: true }); // a second click meanwhile does nothing
    await fake.release('autostart');
    await waitSwitch(page, { on: true, movable: true });
    assert.deepEqual(await fake.calls('agent_set_autostart'), [{ enabled: true }]);
    await page.evaluate(() => (window.__fakeNative.autostart.holdSet = false));
    await shot(page, 'settings-autostart-on', NORMAL, '[data-test=startup-card]');

    // Another page and back: the switch shows what the desktop says.
    await page.click('[data-test="nav-Dashboard"]');
    await page.click('[data-test="nav-Settings"]');
    await page.waitForFunction(() => window.__fakeNative.callsOf('agent_get_autostart').length === 2, null, { timeout: 10_000 });
    await waitSwitch(page, { on: true, movable: true });

    // Off by the words beside the switch.
    await page.getByText('Start at login', { exact: true }).click();
    await waitSwitch(page, { on: false, movable: true });
    // On again from the keyboard.
    await toggle.focus();
    await page.keyboard.press('Space');
    await waitSwitch(page, { on: true, movable: true });
    assert.deepEqual(await fake.calls('agent_set_autostart'), [{ enabled: true }, { enabled: false }, { enabled: true }]);
    assert.equal(await page.evaluate(() => window.__fakeNative.autostart.enabled), true);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('start at login: a folder that cannot be written puts the switch back and says why; the next try works', async () => {
  const scenario = (denied) => {
    window.__fakeNative.autostart.setError = denied;
  };
  const s = await openPage(server, { hash: '#/settings', scenario, scenarioArg: DENIED });
  const { page, fake } = s;
  const toggle = page.getByRole('switch', { name: /Start at login/ });
  try {
    await waitSwitch(page, { on: false, movable: true });
    await toggle.click();
    await waitText(page, '[data-test=autostart-error]', `Could not turn start at login on: ${DENIED}`);
    await waitSwitch(page, { on: false, movable: true });
    await shot(page, 'settings-autostart-failed', NORMAL, '[data-test=startup-card]');

    // The folder is fixed: the same click now turns it on, and the error goes.
    await page.evaluate(() => (window.__fakeNative.autostart.setError = null));
    await toggle.click();
    await waitSwitch(page, { on: true, movable: true });
    assert.equal(await page.locator('[data-test=autostart-error]').count(), 0);
    assert.deepEqual(await fake.calls('agent_set_autostart'), [{ enabled: true }, { enabled: true }]);
    assert.deepEqual(s.problems.filter((p) => !p.includes('invoke agent_set_autostart failed')), []);
    assert.deepEqual(s.foreignRequests, []);
  } finally {
    await s.close();
  }
});

test('start at login: a state that cannot be read is said, and the switch shows off', async () => {
  const scenario = () => {
    window.__fakeNative.autostart.enabled = true;
    window.__fakeNative.autostart.getError = 'cannot read /home/ann/.config/autostart/zorventis-agent-desktop.desktop: Permission denied';
  };
  const s = await openPage(server, { hash: '#/settings', scenario });
  const { page } = s;
  try {
    await waitText(
      page,
      '[data-test=autostart-error]',
      'Could not read whether the agent starts at login: cannot read /home/ann/.config/autostart/zorventis-agent-desktop.desktop: Permission denied',
    );
    await waitSwitch(page, { on: false, movable: true });
    assert.deepEqual(s.problems.filter((p) => !p.includes('invoke agent_get_autostart failed')), []);
  } finally {
    await s.close();
  }
});

test('start at login: without the desktop (a plain browser) the switch is off and still', async () => {
  const s = await openPage(server, { hash: '#/settings', native: false });
  const { page } = s;
  try {
    await waitSwitch(page, { on: false, movable: false });
    s.assertClean();
  } finally {
    await s.close();
  }
});
