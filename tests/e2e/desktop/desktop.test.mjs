// The desktop program's real window under Xvfb, driven through WebKitWebDriver.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, realpathSync } from 'node:fs';
import { createServer } from 'node:http';
import path from 'node:path';
import {
  Driver, artifactsDir, binary, launchProgram, pageSettled, programPids, startDesktopEnv, stopStarted, waitFor, watchNotifications,
} from './harness.mjs';
import { dropInputFocus, windows } from './x11.mjs';

// The greeting is held back until the test listens for it; waits below are for events.
const kMetaDelayMs = 6000;
// The node's "offline" notice comes after this long without a connection (a minute outside tests).
const kOfflineNoticeMs = 3000;

let env;
let driver;

// Calls a command with a raw page event, as the page's adapter does, and returns the reply.
async function rawInvoke(detail) {
  return driver.execAsync(
    `const [detail, done] = arguments;
     const id = JSON.parse(detail).id;
     const onReply = (ev) => {
       const msg = JSON.parse(ev.detail);
       if (msg.id !== id) return;
       document.removeEventListener('native:reply', onReply);
       done(msg);
     };
     document.addEventListener('native:reply', onReply);
     document.dispatchEvent(new CustomEvent('native:invoke', { detail }));`,
    detail,
  );
}

before(async () => {
  env = await startDesktopEnv();
  driver = await Driver.start(env.env, { metaDelayMs: kMetaDelayMs, offlineNoticeMs: kOfflineNoticeMs });
  await driver.timeouts(20000);
  // Record every pushed event from now on.
  await driver.exec(`window.__events = [];
    document.addEventListener('native:event', (ev) => window.__events.push(JSON.parse(ev.detail)));`);
});

after(async () => {
  if (driver) await driver.quit();
  if (env) await env.stop();
});

describe('desktop window', () => {
  test('shows the embedded UI from app://localhost in the window "Zorventis Node Agent"', async () => {
    assert.match(await driver.url(), /^app:\/\/localhost\/index\.html/);
    assert.equal(await driver.title(), 'Node Agent Desktop');
    const page = await driver.exec(`return {
      native: document.documentElement.dataset.native,
      origin: location.origin,
      webkit: typeof window.webkit,
      bridge: typeof window.nodeBridge?.invoke,
    }`);
    // The mark is set, the adapter installed its bridge, and the page's own world has no
    // message handler: only the relay in the bridge's world talks to native code.
    assert.deepEqual(page, { native: '1', origin: 'app://localhost', webkit: 'undefined', bridge: 'function' });
    const main = (await windows(env.env)).filter((w) => w.title === 'Zorventis Node Agent');
    assert.equal(main.length, 1);
    assert.deepEqual([main[0].width, main[0].height], [1400, 900]);
  });

  test('the window keeps its minimum size of 1000×700', async () => {
    const cases = [
      [{ width: 800, height: 600 }, [1000, 700]],
      [{ width: 1200, height: 500 }, [1200, 700]],
      [{ width: 1200, height: 800 }, [1200, 800]],
      [{ width: 1400, height: 900 }, [1400, 900]],
    ];
    for (const [asked, size] of cases) {
      const rect = await driver.cmd('POST', driver.s('/window/rect'), asked);
      assert.deepEqual([rect.width, rect.height], size, JSON.stringify(asked));
      const main = (await windows(env.env)).find((w) => w.title === 'Zorventis Node Agent');
      assert.deepEqual([main.width, main.height], size);
    }
  });

  test('the Content-Security-Policy blocks inline script', async () => {
    const outcome = await driver.execAsync(`const done = arguments[0];
      document.addEventListener('securitypolicyviolation', (e) => done({ ran: window.__inline === 1, directive: e.effectiveDirective }), { once: true });
      const s = document.createElement('script');
      s.textContent = 'window.__inline = 1';
      document.head.appendChild(s);`);
    assert.deepEqual(outcome, { ran: false, directive: 'script-src-elem' });
  });

  test('the greeting "agent:meta" arrives once as a native event', async () => {
    await waitFor('agent:meta', () => driver.exec('return window.__events.length > 0'), kMetaDelayMs + 10000);
    const events = await driver.exec('return window.__events');
    const metas = events.filter((e) => e.name === 'agent:event' && e.payload?.event === 'agent:meta');
    assert.equal(metas.length, 1);
    assert.deepEqual(metas[0].payload.payload, { version: '0.2.2' });
    // The page took it in: the top bar shows the version.
    await waitFor('version chip', () => driver.exec(`return document.body.innerText.includes('v0.2.2')`));
  });

  test('commands answer through the real bridge', async () => {
    assert.equal(
      await driver.execAsync('const done = arguments[0]; window.nodeBridge.invoke("agent:ping").then(done, (e) => done("rejected: " + e))'),
      'pong',
    );
    const cases = [
      [{ id: 9001, command: 'agent_ping', args: {} }, { id: 9001, ok: true, result: 'pong' }],
      [{ id: 9002, command: 'agent_ping' }, { id: 9002, ok: true, result: 'pong' }],
      [{ id: 9003, command: 'zv_nope', args: {} }, { id: 9003, ok: false, error: 'unknown command: zv_nope' }],
      [{ id: 9004, command: 'agent_ping', args: 'x' }, { id: 9004, ok: false, error: 'invalid arguments' }],
    ];
    for (const [call, reply] of cases) {
      assert.deepEqual(await rawInvoke(JSON.stringify(call)), reply, JSON.stringify(call));
    }
  });

  test('a page of another origin cannot reach the bridge', async () => {
    // A sandboxed frame has an opaque origin: a foreign page inside the window.
    await driver.execAsync(`const done = arguments[0];
      const f = document.createElement('iframe');
      f.id = 'foreign';
      f.setAttribute('sandbox', 'allow-scripts');
      f.srcdoc = '<p>foreign</p>';
      f.addEventListener('load', () => done(true), { once: true });
      document.body.appendChild(f);`);
    await driver.frame('#foreign');
    const inside = await driver.exec(`
      window.__replies = [];
      document.addEventListener('native:reply', (ev) => window.__replies.push(ev.detail));
      let parentReachable = true;
      try { parent.document.title; } catch { parentReachable = false; }
      document.dispatchEvent(new CustomEvent('native:invoke', { detail: JSON.stringify({ id: 7001, command: 'zv_probe', args: {} }) }));
      return { origin: location.origin, native: document.documentElement.dataset.native ?? null, webkit: typeof window.webkit, parentReachable };`);
    assert.deepEqual(inside, { origin: 'null', native: null, webkit: 'undefined', parentReachable: false });
    // Calls are answered in order; once the app's own call after it has its answer, the
    // foreign call would have had one too.
    await driver.frame(null);
    assert.equal((await rawInvoke(JSON.stringify({ id: 7002, command: 'zv_probe' }))).error, 'unknown command: zv_probe');
    await driver.frame('#foreign');
    assert.deepEqual(await driver.exec('return window.__replies'), []);
    await driver.frame(null);
    await driver.exec(`document.getElementById('foreign').remove()`);
  });

  test('navigation away from the app origin is refused', async () => {
    let requests = 0;
    const server = createServer((req, res) => {
      requests += 1;
      res.end('<p>foreign</p>');
    });
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    try {
      const foreign = [
        `http://127.0.0.1:${server.address().port}/top`,
        'app://localhost.evil/index.html',
        'app://other/index.html',
      ];
      for (const url of foreign) {
        const from = driver.proc.err.text.length;
        await driver.exec('location.href = arguments[0]', url);
        const [line] = await driver.proc.err.waitFor(/\[shell\] navigation refused: (\S+)/, 15000, from);
        assert.ok(line.endsWith(url), line);
        assert.match(await driver.url(), /^app:\/\/localhost\/index\.html/);
      }
      assert.equal(requests, 0);
      // The page stayed alive and connected.
      assert.equal(await rawInvoke(JSON.stringify({ id: 9101, command: 'agent_ping' })).then((r) => r.result), 'pong');
    } finally {
      server.close();
    }
  });

  test('_blank links to the web, mail and phone open in the system handler, others nowhere', async () => {
    const links = [
      ['https://example.invalid/docs', true],
      ['mailto:ops@example.invalid', true],
      ['tel:+15550100', true],
      ['ftp://example.invalid/file', false],
    ];
    for (const [href, opens] of links) {
      await driver.exec(`const a = document.createElement('a');
        a.id = 'zv-link'; a.target = '_blank'; a.href = arguments[0]; a.textContent = 'link';
        a.style.position = 'fixed'; a.style.left = '600px'; a.style.top = '400px'; a.style.zIndex = '9999';
        document.body.appendChild(a);`, href);
      const from = driver.proc.err.text.length;
      await driver.click(await driver.find('#zv-link'));
      if (opens) {
        await waitFor(`system handler for ${href}`, () => env.opened().includes(href));
      } else {
        await driver.proc.err.waitFor(/\[shell\] new window refused: \S+/, 15000, from);
        assert.ok(!env.opened().includes(href));
      }
      await driver.exec(`document.getElementById('zv-link').remove()`);
      assert.match(await driver.url(), /^app:\/\/localhost\/index\.html/);
    }
  });

  test('screenshots of every page', async () => {
    const pages = [
      ['/', 'Dashboard', 'dashboard'],
      ['/wallet', 'Wallet', 'wallet'],
      ['/metrics', 'System Metrics', 'metrics'],
      ['/tasks', 'Tasks', 'tasks'],
      ['/logs', 'Logs', 'logs'],
      ['/settings', 'Settings', 'settings'],
      ['/onboarding', null, 'onboarding'],
    ];
    for (const [route, heading, name] of pages) {
      await driver.exec('location.hash = arguments[0]', route);
      await pageSettled(driver, route, heading);
      await driver.screenshot(path.join(artifactsDir, `${name}.png`));
    }
    await driver.exec(`location.hash = '/'`);
  });

  test('a second launch leaves one process and focuses the first window', async () => {
    // Take the keyboard away from the window, so that getting it back is visible.
    await dropInputFocus(env.env);
    await waitFor('window to lose focus', async () => !(await driver.exec('return document.hasFocus()')));
    assert.equal(programPids().length, 1);
    const second = launchProgram(env.env);
    const exit = await Promise.race([
      second.exited,
      new Promise((_, reject) => setTimeout(() => reject(new Error('second launch did not end')), 15000)),
    ]);
    assert.deepEqual(exit, { code: 0, signal: null });
    assert.equal(programPids().length, 1);
    await waitFor('window to take the focus', () => driver.exec('return document.hasFocus()'));
    assert.equal((await windows(env.env)).filter((w) => w.title === 'Zorventis Node Agent').length, 1);
  });

  test('Settings → "Start at login" writes an autostart entry that starts this program, and removes it', async () => {
    const entry = path.join(env.env.XDG_CONFIG_HOME, 'autostart', 'zorventis-agent-desktop.desktop');
    const switchIs = (on) =>
      driver.exec(
        `const e = document.querySelector('[data-test=autostart-switch]');
         return Boolean(e) && !e.disabled && e.checked === arguments[0];`,
        on,
      );
    await driver.exec(`location.hash = '/settings'`);
    await pageSettled(driver, '/settings', 'Settings');
    await waitFor('the switch off', () => switchIs(false));
    assert.ok(!existsSync(entry), 'no entry before the operator asks');

    await driver.click(await driver.find('[data-test=autostart-switch]'));
    await waitFor('the switch on', () => switchIs(true));
    const text = readFileSync(entry, 'utf8');
    const exec = text.split('\n').filter((l) => l.startsWith('Exec='));
    const program = realpathSync(binary);
    // The unit tests check the quoting of every kind of path; here the program's own path.
    if (/^[\w/.+-]+$/.test(program)) assert.deepEqual(exec, [`Exec=${program}`]);
    else assert.equal(exec.length, 1);
    await driver.exec(`document.querySelector('[data-test=startup-card]').scrollIntoView()`);
    await driver.execAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
    await driver.screenshot(path.join(artifactsDir, 'settings-autostart.png'));

    await driver.click(await driver.find('[data-test=autostart-switch]'));
    await waitFor('the switch off again', () => switchIs(false));
    assert.ok(!existsSync(entry), 'turning it off removes the entry');
    await driver.exec(`location.hash = '/'`);
  });

  // Last: the development network does not come back.
  test('the backend going away: a desktop notification says the node is offline once the limit has passed', async (t) => {
    if (!env.devnet) return t.skip('no development network built');
    await waitFor('the agent running', () =>
      driver.exec(`return window.__events.some((e) => e.name === 'agent:event' && e.payload?.event === 'agent:started')`),
    kMetaDelayMs + 20000);
    const notices = await watchNotifications(env.env);
    try {
      const downAt = Date.now();
      await stopStarted(env.devnet);
      await notices.out.waitFor(/string "Zorventis node offline"/, kOfflineNoticeMs + 20000);
      assert.ok(Date.now() - downAt >= kOfflineNoticeMs, 'not before the limit');
      // Sent by this application, to the session's notification service (the monitor may
      // still be printing the rest of the call).
      assert.match(notices.out.text, /member=(Notify|AddNotification)/);
      await notices.out.waitFor(/string "com\.zorventis\.nodeagent"/);
    } finally {
      await notices.stop();
    }
  });
});
