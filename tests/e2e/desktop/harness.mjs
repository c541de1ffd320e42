// Runs the desktop program in a private X display and D-Bus session and drives its real window
// through WebKitWebDriver. Every wait is for an event, bounded by a deadline.
import { spawn } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, readlinkSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, '../../..');
export const artifactsDir = path.join(here, 'artifacts');
export const binary =
  process.env.ZV_DESKTOP_BIN || path.join(repoRoot, 'build', process.env.ZV_PRESET || 'dev', 'desktop', 'zorventis-agent-desktop');

const devnetBinary = path.join(repoRoot, 'build', process.env.ZV_PRESET || 'dev', 'devnet', 'zv-devnet');

/** Resolves with `fn()`'s first truthy value; rejects with `what` once `ms` have passed. */
export async function waitFor(what, fn, ms = 15000, every = 50) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (err) {
      last = err;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await new Promise((r) => setTimeout(r, every));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/** Collects a child's output and lets tests wait for a line matching a pattern. */
class OutputLog {
  constructor(stream) {
    this.text = '';
    this.waiters = [];
    stream.setEncoding('utf8');
    stream.on('data', (chunk) => {
      this.text += chunk;
      this.waiters = this.waiters.filter((w) => !w.check());
    });
  }
  waitFor(pattern, ms = 15000, from = 0) {
    return new Promise((resolve, reject) => {
      const w = {
        check: () => {
          const m = this.text.slice(from).match(pattern);
          if (!m) return false;
          clearTimeout(w.timer);
          resolve(m);
          return true;
        },
      };
      if (w.check()) return;
      w.timer = setTimeout(() => {
        this.waiters = this.waiters.filter((x) => x !== w);
        reject(new Error(`timed out waiting for ${pattern} in output`));
      }, ms);
      this.waiters.push(w);
    });
  }
}

function startProcess(cmd, args, options) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe', ...(options.extraFds || [])], ...options });
  child.out = new OutputLog(child.stdout);
  child.err = new OutputLog(child.stderr);
  child.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  return child;
}

async function stopProcess(child, ms = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), ms);
  await child.exited;
  clearTimeout(t);
}

/**
 * A private X server (display number chosen by Xvfb itself) and D-Bus session.
 * `onboarded: false` leaves the configuration directory empty, as on a new operator's first
 * launch; the default is an operator who finished onboarding earlier.
 */
export async function startDesktopEnv({ onboarded = true } = {}) {
  const home = mkdtempSync(path.join(tmpdir(), 'zv-desktop-e2e-'));
  const xvfb = startProcess('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    extraFds: ['pipe'],
  });
  const display = await new Promise((resolve, reject) => {
    let buf = '';
    const t = setTimeout(() => reject(new Error('Xvfb did not report a display')), 15000);
    xvfb.stdio[3].setEncoding('utf8');
    xvfb.stdio[3].on('data', (c) => {
      buf += c;
      if (buf.includes('\n')) {
        clearTimeout(t);
        resolve(`:${buf.trim()}`);
      }
    });
    xvfb.once('exit', () => reject(new Error(`Xvfb ended: ${xvfb.err.text}`)));
  });
  const dbus = startProcess('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {});
  const [address] = await dbus.out.waitFor(/^unix:\S+/m);

  // A private configuration directory, and a stand-in "system handler" for web links that
  // records the address it was asked to open.
  const config = path.join(home, 'config');
  const data = path.join(home, 'data');
  const opened = path.join(home, 'opened.txt');
  mkdirSync(path.join(data, 'applications'), { recursive: true });
  mkdirSync(config, { recursive: true });
  // An operator who finished onboarding earlier: the window opens on the dashboard and the agent
  // starts by itself (against the development network below).
  if (onboarded) {
    mkdirSync(path.join(config, 'zorventis-agent'), { recursive: true, mode: 0o700 });
    writeFileSync(path.join(config, 'zorventis-agent', 'config.json'), JSON.stringify({ onboardingCompleted: true }),
                  { mode: 0o600 });
  }
  const recorder = path.join(home, 'record-open.sh');
  writeFileSync(recorder, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  writeFileSync(
    path.join(data, 'applications', 'zv-test-opener.desktop'),
    `[Desktop Entry]\nType=Application\nName=Test opener\nExec=${recorder} %u\n` +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;x-scheme-handler/tel;\n',
  );
  writeFileSync(
    path.join(config, 'mimeapps.list'),
    '[Default Applications]\n' +
      ['http', 'https', 'mailto', 'tel'].map((s) => `x-scheme-handler/${s}=zv-test-opener.desktop`).join('\n') +
      '\n',
  );

  // The agent's outside services: the development backend and engine when they are built, else
  // closed loopback ports. Nothing the program does in a test leaves this machine, and an engine
  // that happens to run on the standard local port is never the one the window manages
  // (ZV_LOCAL_ENGINE_URL), nor the agent's (OLLAMA_URL).
  let devnet = null;
  let services = {
    BACKEND_URL: 'http://127.0.0.1:9',
    WS_URL: 'ws://127.0.0.1:9',
    OLLAMA_URL: 'http://127.0.0.1:9',
    ZV_LOCAL_ENGINE_URL: 'http://127.0.0.1:9',
  };
  if (existsSync(devnetBinary)) {
    devnet = startProcess(devnetBinary, ['--backend-port', '0', '--engine-port', '0'], {});
    const [, backend, ws] = await devnet.err.waitFor(/backend listening on (\S+) \(node WebSocket (\S+)\)/);
    // The address ends before the colon that follows it in the line.
    const [, engine] = await devnet.err.waitFor(/engine .*listening on (http:\/\/[\d.]+:\d+)/);
    // The agent adds the node path itself; WS_URL is the base address.
    services = {
      BACKEND_URL: backend,
      WS_URL: ws.replace(/\/api\/v1\/ws\/node$/, ''),
      OLLAMA_URL: engine,
      ZV_LOCAL_ENGINE_URL: engine,
    };
  }

  const env = {
    ...process.env,
    ...services,
    DISPLAY: display,
    DBUS_SESSION_BUS_ADDRESS: address,
    XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: data,
    XDG_CACHE_HOME: path.join(home, 'cache'),
    HOME: home,
    NO_AT_BRIDGE: '1',
    ZV_DESKTOP_TRACE: '1',
  };
  return {
    home,
    display,
    env,
    openedFile: opened,
    opened() {
      try {
        return readFileSync(opened, 'utf8').split('\n').filter(Boolean);
      } catch {
        return [];
      }
    },
    devnet,
    async stop() {
      await stopProcess(devnet);
      await stopProcess(dbus);
      await stopProcess(xvfb);
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/** PIDs whose executable is the desktop program. */
export function programPids() {
  const pids = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      if (readlinkSync(`/proc/${name}/exe`) === binary) pids.push(Number(name));
    } catch {
      /* gone, or not ours to read */
    }
  }
  return pids;
}

/**
 * Watches the desktop notifications sent on the private session bus (dbus-monitor): `out.text`
 * holds every notification call seen so far. Resolves once the monitor listens.
 */
export async function watchNotifications(env) {
  const monitor = startProcess(
    'dbus-monitor',
    [
      '--address',
      env.DBUS_SESSION_BUS_ADDRESS,
      "type='method_call',interface='org.freedesktop.Notifications'",
      "type='method_call',interface='org.gtk.Notifications'",
    ],
    { env },
  );
  // A monitor gives up its bus name when it starts monitoring.
  await monitor.out.waitFor(/member=NameLost/);
  return { out: monitor.out, stop: () => stopProcess(monitor) };
}

/** Ends a process the harness started (the development network, say) and waits for it. */
export const stopStarted = stopProcess;

/** Launches the program (or another one, `program`) without a driver: a second instance, the benchmark. */
export function launchProgram(env, args = [], program = binary) {
  return startProcess(program, args, { env });
}

/** A small WebDriver client over fetch. */
export class Driver {
  static async start(env, { metaDelayMs, offlineNoticeMs } = {}) {
    const port = await freePort();
    const driverEnv = { ...env };
    if (metaDelayMs !== undefined) driverEnv.ZV_DESKTOP_META_DELAY_MS = String(metaDelayMs);
    // How long the node may be without a connection before the program's "offline" notice.
    if (offlineNoticeMs !== undefined) driverEnv.ZV_DESKTOP_OFFLINE_NOTICE_MS = String(offlineNoticeMs);
    const proc = startProcess('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], { env: driverEnv });
    const base = `http://127.0.0.1:${port}`;
    await waitFor('WebKitWebDriver to listen', async () => (await fetch(`${base}/status`)).ok, 15000);
    const d = new Driver(base, proc);
    const started = Date.now();
    const res = await d.cmd('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary, args: ['--automation'] },
        },
      },
    });
    d.sessionId = res.sessionId;
    d.sessionMs = Date.now() - started;
    return d;
  }

  constructor(base, proc) {
    this.base = base;
    this.proc = proc;
  }

  async cmd(method, url, body) {
    const res = await fetch(this.base + url, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const json = await res.json();
    if (!res.ok) throw new Error(`${method} ${url}: ${json.value?.error}: ${json.value?.message}`);
    return json.value;
  }

  s(url) {
    return `/session/${this.sessionId}${url}`;
  }
  exec(script, ...args) {
    return this.cmd('POST', this.s('/execute/sync'), { script, args });
  }
  execAsync(script, ...args) {
    return this.cmd('POST', this.s('/execute/async'), { script, args });
  }
  url() {
    return this.cmd('GET', this.s('/url'));
  }
  title() {
    return this.cmd('GET', this.s('/title'));
  }
  async find(css) {
    const v = await this.cmd('POST', this.s('/element'), { using: 'css selector', value: css });
    return Object.values(v)[0];
  }
  click(elementId) {
    return this.cmd('POST', this.s(`/element/${elementId}/click`), {});
  }
  async frame(css) {
    const id = css === null ? null : { 'element-6066-11e4-a52e-4f735466cecf': await this.find(css) };
    return this.cmd('POST', this.s('/frame'), { id });
  }
  async screenshot(file) {
    const b64 = await this.cmd('GET', this.s('/screenshot'));
    mkdirSync(path.dirname(file), { recursive: true });
    writeFileSync(file, Buffer.from(b64, 'base64'));
  }
  async timeouts(script) {
    return this.cmd('POST', this.s('/timeouts'), { script });
  }
  async quit() {
    try {
      if (this.sessionId) await this.cmd('DELETE', this.s(''));
    } catch {
      /* the program may already be gone */
    }
    await stopProcess(this.proc);
  }
}

/** Waits until `route` shows its page (titled `heading` unless null), faded in and painted. */
export async function pageSettled(driver, route, heading) {
  await waitFor(`page ${route}`, () =>
    driver.exec(
      `const [route, heading] = arguments;
       if (location.hash !== '#' + route) return false;
       const titles = [...document.querySelectorAll('h1.page-title')];
       if (titles.length !== 1) return false;  // cross-fade still running
       if (heading !== null && titles[0].textContent.trim() !== heading) return false;
       // Fully faded in: every box from the heading up is opaque.
       for (let el = titles[0]; el; el = el.parentElement) {
         if (getComputedStyle(el).opacity !== '1') return false;
       }
       return document.getAnimations().every((a) => a.effect?.getComputedTiming().iterations === Infinity || a.playState !== 'running');`,
      route,
      heading,
    ),
  );
  // Two frames later the settled page has been painted.
  await driver.execAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)))');
}
