import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startStaticServer } from './server.mjs';

export const UI_DIR = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const DIST = join(UI_DIR, 'dist');
export const ARTIFACTS = join(UI_DIR, 'e2e', 'artifacts');
export const DOCS = resolve(UI_DIR, '..', 'docs');
export const FAKE_NATIVE = join(UI_DIR, 'e2e', 'fake-native.js');
export const CHROMIUM = process.env.CHROMIUM_PATH || '/usr/bin/chromium';
export const PROBE = 'http://127.0.0.1:11434/';
export const NORMAL = { width: 1400, height: 900 };
export const NARROW = { width: 1000, height: 700 };

const ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

/**
 * Serves the built bundle for the tests of one file: started before the first test, closed
 * after the last. The returned object's `url` is the served address.
 */
export function serveBundle() {
  let server;
  before(async () => {
    assert.ok(existsSync(join(DIST, 'index.html')), 'build the bundle first (npm run build)');
    assert.ok(existsSync(CHROMIUM), `no Chromium at ${CHROMIUM} (set CHROMIUM_PATH)`);
    mkdirSync(ARTIFACTS, { recursive: true });
    server = await startStaticServer(DIST);
  });
  after(async () => {
    await server?.close();
  });
  return {
    get url() {
      return server.url;
    },
  };
}

/** Screenshot of the settled page at `viewport`, after scrolling `reveal` into view. */
export async function shot(page, name, viewport, reveal) {
  await page.setViewportSize(viewport);
  if (reveal) await page.locator(reveal).scrollIntoViewIfNeeded();
  await settle(page);
  await page.screenshot({ path: join(ARTIFACTS, `${name}-${viewport.width}x${viewport.height}.png`) });
}

/**
 * A picture of the project's documentation (docs/<name>.png, 1000×700 unless told): written to
 * e2e/artifacts like every screenshot, and over the committed picture only when
 * UPDATE_DOCS_SCREENSHOTS=1, so that a plain test run leaves the checkout as it was.
 */
export async function docShot(page, name, viewport = NARROW, reveal) {
  await shot(page, name, viewport, reveal);
  if (process.env.UPDATE_DOCS_SCREENSHOTS === '1') await page.screenshot({ path: join(DOCS, `${name}.png`) });
}

/**
 * Opens a fresh browser profile on the served bundle.
 * - native: inject the fake native side before the page's scripts.
 * - scenario: a function run in the page after the fake is installed (adjusts answers).
 * - probe: how the direct engine probe is answered ('refuse' or a route handler).
 * - clock: install Playwright's controllable clock before the page loads; 'paused' also stops
 *   it there, so that page time moves only when the test moves it.
 */
export async function openPage(server, { native = true, scenario, scenarioArg, viewport = NORMAL, clock = false, probe = 'refuse', hash = '#/' } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'ui-e2e-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ARGS,
    viewport,
    // Numbers are written in the user's locale; the expected texts are those of en-US.
    locale: 'en-US',
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const problems = [];
  const consoleLines = [];
  const foreignRequests = [];
  page.on('console', (msg) => {
    consoleLines.push({ type: msg.type(), text: msg.text() });
    // The only error the page may cause on its own is the failed direct probe of an engine
    // that is not running; the browser reports that as a resource load error.
    const fromProbe = (msg.location()?.url ?? '').startsWith(PROBE) || msg.text().includes('127.0.0.1:11434');
    if (msg.type() === 'error' && !fromProbe) problems.push(`console error: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));

  await page.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith(server.url) || url.startsWith('data:')) return route.continue();
    if (url.startsWith(PROBE)) {
      return probe === 'refuse' ? route.abort('connectionrefused') : probe(route);
    }
    foreignRequests.push(url);
    return route.abort('blockedbyclient');
  });
  if (native) await page.addInitScript({ path: FAKE_NATIVE });
  if (scenario) await page.addInitScript(scenario, scenarioArg);
  if (clock) await page.clock.install();
  if (clock === 'paused') await page.clock.pauseAt(Date.now() + 1000);
  await page.goto(server.url + hash);

  return {
    page,
    problems,
    consoleLines,
    foreignRequests,
    fake: {
      calls: (command) => page.evaluate((c) => window.__fakeNative.callsOf(c).map((x) => x.args), command),
      release: (name, value) => page.evaluate(([n, v]) => window.__fakeNative.release(n, v), [name, value]),
      waitHold: (name) => page.waitForFunction((n) => Boolean(window.__fakeNative.holds[n]), name, { timeout: 10_000 }),
      agentEvent: (event, payload) => page.evaluate(([e, p]) => window.__fakeNative.agentEvent(e, p), [event, payload]),
      emit: (name, payload) => page.evaluate(([n, p]) => window.__fakeNative.emit(n, p), [name, payload]),
      /** Moves the page's clock by `ms` and waits until `command` has been called once more. */
      async advanceUntilCalled(command, ms) {
        const before = await page.evaluate((c) => window.__fakeNative.callsOf(c).length, command);
        await page.clock.fastForward(ms);
        await page.waitForFunction(([c, n]) => window.__fakeNative.callsOf(c).length > n, [command, before], { timeout: 10_000 });
      },
    },
    async close() {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
    /** Fails the test when anything unexpected reached the console or the network. */
    assertClean() {
      assert.deepEqual(problems, [], 'unexpected console errors or page errors');
      assert.deepEqual(foreignRequests, [], 'the page reached for the network');
    },
  };
}

/** Waits until some element matching `selector` has exactly `expected` (or matches a RegExp). */
export async function waitText(page, selector, expected, timeout = 10_000) {
  const isRe = expected instanceof RegExp;
  const src = isRe ? expected.source : expected;
  try {
    await page.waitForFunction(
      ([sel, exp, re]) => {
        for (const el of document.querySelectorAll(sel)) {
          const t = el.innerText.replace(/\s+/g, ' ').trim();
          if (re ? new RegExp(exp).test(t) : t === exp) return true;
        }
        return false;
      },
      [selector, src, isRe],
      { timeout },
    );
  } catch {
    const seen = await page.$$eval(selector, (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim())).catch(() => []);
    assert.fail(`${selector}: expected ${isRe ? expected : JSON.stringify(expected)}, saw ${JSON.stringify(seen)}`);
  }
}

/** Waits for visible text anywhere on the page. */
export async function waitVisible(page, text, timeout = 10_000) {
  await page.getByText(text, { exact: true }).first().waitFor({ state: 'visible', timeout });
}

/** Texts of all elements matching a selector. */
export function texts(page, selector) {
  return page.$$eval(selector, (els) => els.map((e) => e.innerText.replace(/\s+/g, ' ').trim()));
}

/** Waits until page transitions are over, so screenshots show one settled page. */
export async function settle(page) {
  await page.waitForFunction(
    () => {
      if (document.querySelector('.fade-enter-active, .fade-leave-active')) return false;
      const root = document.querySelector('.page, .onb');
      return Boolean(root) && getComputedStyle(root).opacity === '1';
    },
    null,
    { timeout: 10_000 },
  );
  await page.evaluate(() => document.fonts.ready);
}
