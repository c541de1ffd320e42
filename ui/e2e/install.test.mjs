// The wizard's engine install, walked as a person would: one install for a double click, the
// download's own figures under the bar, unpacking, the installed engine; and a failed install
// whose retry starts from an empty bar.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { NORMAL, docShot, openPage, serveBundle, texts, waitText, waitVisible } from './helpers.mjs';

const server = serveBundle();
const MB = 1024 * 1024;
const PROGRESS = '[data-test=install-progress]';

/** A new user whose computer has no engine; installs wait for the test between their events. */
function newUserWithoutEngine(plans) {
  const f = window.__fakeNative;
  let completed = false;
  f.handlers.onboarding_get_state = () => ({ completed });
  f.handlers.onboarding_complete = () => {
    completed = true;
    return null;
  };
  f.engine = { installed: false, running: false };
  // A fresh engine holds no model yet: the wizard offers one once the engine runs.
  f.installed = [];
  f.install.hold = true;
  f.installPlans = plans;
}

/** The width the install bar is drawn at ("34%"). */
const barWidth = (page) => page.$eval(`${PROGRESS} .bar span`, (el) => el.style.width);

/**
 * Lets the held install send its next event and waits until it holds again, so that the event
 * has reached the page before the test moves the clock. `answer`: the install answers instead.
 */
async function nextEvent(fake, { answer = false } = {}) {
  assert.ok(await fake.release('install'), 'the install holds');
  if (!answer) await fake.waitHold('install');
}

test('engine install: a double click installs once; the download shows percent, speed and bytes, then unpacking, then the engine runs', async () => {
  const s = await openPage(server, { scenario: newUserWithoutEngine, scenarioArg: [], clock: true, hash: '#/onboarding' });
  const { page, fake } = s;
  try {
    await waitText(page, '[data-step=aiModel] [data-test=message]', 'AI engine not detected — click Install to set up');
    // From here page time moves only with the test: the download's events come 250 ms apart.
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));

    await page.locator('[data-test=install-engine]').dblclick();
    await fake.waitHold('install');
    await waitText(page, `${PROGRESS} [data-test=install-detail]`, 'Downloading Ollama...');
    assert.equal(await page.locator('[data-test=install-figures]').count(), 0, 'no figures before the first bytes');
    assert.equal(await page.locator('[data-test=install-engine]').count(), 0, 'no Install button while installing');
    await waitText(page, '[data-step=aiModel] [data-test=message]', 'Downloading and installing AI engine…');

    // 0, 7.5, 15, 22.5, 30, 37.5, 45 MB of 118 MB, a quarter second apart.
    for (let i = 0; i < 7; i++) {
      if (i > 0) await page.clock.fastForward(250);
      await nextEvent(fake);
    }
    await waitText(page, '[data-test=install-bytes]', '45.0 MB / 118.0 MB');
    await waitText(page, '[data-test=install-percent]', '38%');
    // Measured over the first full second: 30 MB from 0 to 1000 ms.
    await waitText(page, '[data-test=install-speed]', '30.0 MB/s');
    assert.deepEqual(await texts(page, '[data-test=install-figures] span'), ['38%', '30.0 MB/s', '45.0 MB / 118.0 MB']);
    assert.equal(await barWidth(page), '34%', 'the bar shows the install, 10 to 75 % for the download');
    assert.equal((await fake.calls('onboarding_install_engine')).length, 1, 'a double click sends one install');
    // The double click selected the word under the pointer; the picture shows the page alone.
    await page.evaluate(() => window.getSelection()?.removeAllRanges());
    await docShot(page, 'onboarding-engine-download');
    await page.setViewportSize(NORMAL);

    // The rest of the download, then the archive is unpacked: its figures go.
    const left = (await page.evaluate(() => window.__fakeNative.install.received.length)) - 7;
    for (let i = 0; i < left; i++) {
      await page.clock.fastForward(250);
      await nextEvent(fake);
    }
    await waitText(page, '[data-test=install-bytes]', '118.0 MB / 118.0 MB');
    await waitText(page, '[data-test=install-percent]', '100%');
    await nextEvent(fake);
    await waitText(page, `${PROGRESS} [data-test=install-detail]`, 'Unpacking Ollama...');
    assert.equal(await page.locator('[data-test=install-figures]').count(), 0, 'unpacking shows only its text');
    assert.equal(await barWidth(page), '75%');

    // Started: the bar goes and the wizard offers the model for the new engine.
    await page.clock.resume();
    await nextEvent(fake, { answer: true });
    await page.locator('[data-test=model-offer]').waitFor({ timeout: 10_000 });
    await waitText(page, '[data-step=aiModel] [data-test=message]', 'Select a model to download');
    assert.equal(await page.locator(PROGRESS).count(), 0);
    assert.equal((await fake.calls('onboarding_install_engine')).length, 1);
    s.assertClean();
  } finally {
    await s.close();
  }
});

test('engine install: a failed download shows why; Retry and Install start from an empty bar and the resumed download finishes', async () => {
  const plans = [
    { received: [0, 7.5 * MB, 15 * MB, 22.5 * MB, 30 * MB], error: 'download of ollama-linux-amd64.tgz stopped: connection reset by peer' },
    // The second attempt resumes where the first stopped.
    { received: [30 * MB, 37.5 * MB, 45 * MB, 118 * MB] },
  ];
  const s = await openPage(server, { scenario: newUserWithoutEngine, scenarioArg: plans, clock: true, hash: '#/onboarding' });
  const { page, fake } = s;
  try {
    await waitText(page, '[data-step=aiModel] [data-test=message]', 'AI engine not detected — click Install to set up');
    await page.clock.pauseAt(await page.evaluate(() => Date.now() + 1000));
    await page.click('[data-test=install-engine]');
    await fake.waitHold('install');
    for (let i = 0; i < 5; i++) {
      if (i > 0) await page.clock.fastForward(250);
      await nextEvent(fake);
    }
    await waitText(page, '[data-test=install-bytes]', '30.0 MB / 118.0 MB');
    await waitText(page, '[data-test=install-speed]', '30.0 MB/s');

    // The download stops: the step says why, and nothing of the bar is left.
    await nextEvent(fake, { answer: true });
    await waitText(page, '[data-step=aiModel] [data-test=step-error] span', 'download of ollama-linux-amd64.tgz stopped: connection reset by peer');
    assert.equal(await page.locator(PROGRESS).count(), 0, 'no frozen bar');

    await page.click('[data-step=aiModel] [data-test=retry]');
    await waitText(page, '[data-step=aiModel] [data-test=message]', 'AI engine not detected — click Install to set up');
    // A late event of the failed install does not bring its bar back over the Install button.
    await fake.emit('onboarding:installProgress', { stage: 'downloading', percent: 27, detail: 'Downloading Ollama...', completed: 31 * MB, total: 118 * MB });
    await waitVisible(page, 'Install AI Engine');
    assert.equal(await page.locator(PROGRESS).count(), 0, 'a late event brings no bar back');
    // Two clicks that both land before the page redraws (the button is still enabled for the
    // second): the wizard itself starts one install.
    await page.$eval('[data-test=install-engine]', (button) => {
      button.click();
      button.click();
    });
    await fake.waitHold('install');
    assert.equal((await fake.calls('onboarding_install_engine')).length, 2, 'one install per attempt');
    await waitText(page, `${PROGRESS} [data-test=install-detail]`, 'Downloading Ollama...');
    assert.equal(await barWidth(page), '10%', 'the new install starts at its own first step');
    assert.equal(await page.locator('[data-test=install-figures]').count(), 0, 'no figures of the failed download');

    // Resumed above 0: the bytes already there are shown, but they are no speed.
    await nextEvent(fake);
    await waitText(page, '[data-test=install-bytes]', '30.0 MB / 118.0 MB');
    await waitText(page, '[data-test=install-percent]', '25%');
    assert.equal(await page.locator('[data-test=install-speed]').count(), 0, 'no speed from one sample');
    await page.clock.fastForward(1000);
    await nextEvent(fake);
    await waitText(page, '[data-test=install-speed]', '7.5 MB/s');
    await nextEvent(fake);
    await nextEvent(fake);
    await nextEvent(fake);
    await waitText(page, `${PROGRESS} [data-test=install-detail]`, 'Unpacking Ollama...');
    await page.clock.resume();
    await nextEvent(fake, { answer: true });
    await page.locator('[data-test=model-offer]').waitFor({ timeout: 10_000 });
    assert.equal((await fake.calls('onboarding_install_engine')).length, 2);
    s.assertClean();
  } finally {
    await s.close();
  }
});
