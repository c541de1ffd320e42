#!/usr/bin/env node
// Desktop program figures in the real window under Xvfb:
//   launch to first page  - from asking for the program to the page's first contentful paint
//                           (driven launch), and to the end of the first page load (plain launch)
//   PSS                   - proportional set size of the program and every process under it
//                           (WebKit's web and network processes), once the dashboard has loaded
//   web engine floor      - the same two figures for bench/desktop_floor: the same window and web
//                           view settings showing a one-line page, i.e. what the engine itself
//                           costs on this machine before any of the program's work
// Usage: node bench/desktop_bench.mjs [runs]
//   (build first: scripts/build dev zorventis-agent-desktop zv-devnet desktop_floor)
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { Driver, launchProgram, programPids, repoRoot, startDesktopEnv, waitFor } from '../tests/e2e/desktop/harness.mjs';

const runs = Number(process.argv[2] || 3);
const floorBinary = path.join(repoRoot, 'build', process.env.ZV_PRESET || 'dev', 'bench', 'desktop_floor');

function children() {
  const byParent = new Map();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!byParent.has(ppid)) byParent.set(ppid, []);
      byParent.get(ppid).push(Number(name));
    } catch {
      /* gone */
    }
  }
  return byParent;
}

/** Sum of Pss (KiB) over `root` and all its descendants, with a per-process breakdown. */
function treePss(root) {
  const byParent = children();
  const out = [];
  const visit = (pid) => {
    try {
      const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const kib = Number(rollup.match(/^Pss:\s+(\d+) kB/m)[1]);
      const comm = readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      out.push({ pid, comm, kib });
    } catch {
      /* gone */
    }
    for (const c of byParent.get(pid) || []) visit(c);
  };
  visit(root);
  return { total: out.reduce((a, p) => a + p.kib, 0), processes: out };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

function configure(env) {
  // An operator whose onboarding is done, so the dashboard is the first page; the harness points
  // the agent at the development backend and engine (or at closed loopback ports).
  const dir = path.join(env.env.XDG_CONFIG_HOME, 'zorventis-agent');
  mkdirSync(dir, { recursive: true });
  writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ onboardingCompleted: true }));
}

const driven = { firstPaintMs: [], pssKiB: [] };
const plain = { coldMs: [], loadedMs: [], milestones: new Map() };
const floor = { loadedMs: [], pssKiB: [] };
let breakdown;
let floorBreakdown;

for (let i = 0; i < runs; i++) {
  const env = await startDesktopEnv();
  configure(env);
  try {
    // Plain launches until the shell reports the first page loaded: the first one in a fresh
    // session also pays for starting the session's desktop services (portal, accessibility).
    for (const cold of [true, false]) {
      const started = performance.now();
      const app = launchProgram(env.env);
      await app.err.waitFor(/\[shell\] first page loaded/, 30000);
      (cold ? plain.coldMs : plain.loadedMs).push(performance.now() - started);
      if (!cold) {
        for (const m of app.err.text.matchAll(/\[shell\] (.+) \(\+(\d+) ms\)/g)) {
          if (!plain.milestones.has(m[1])) plain.milestones.set(m[1], []);
          plain.milestones.get(m[1]).push(Number(m[2]));
        }
      }
      app.kill('SIGTERM');
      await app.exited;
    }

    // The web engine alone, launched the same way in the same session.
    {
      const started = performance.now();
      const app = launchProgram(env.env, [], floorBinary);
      await app.err.waitFor(/\[shell\] first page loaded/, 30000);
      floor.loadedMs.push(performance.now() - started);
      const pss = treePss(app.pid);
      floor.pssKiB.push(pss.total);
      floorBreakdown = pss.processes;
      app.kill('SIGTERM');
      await app.exited;
    }

    // Driven launch: first contentful paint, then the dashboard and its memory.
    const asked = Date.now();
    const d = await Driver.start(env.env);
    try {
      const paint = await waitFor('first contentful paint', () =>
        d.exec(`const p = performance.getEntriesByName('first-contentful-paint')[0];
                return p ? performance.timeOrigin + p.startTime : null;`),
      30000);
      driven.firstPaintMs.push(paint - asked);
      await d.exec(`location.hash = '/'`);
      await waitFor('dashboard', () =>
        d.exec(`const t = [...document.querySelectorAll('h1.page-title')];
                return t.length === 1 && t[0].textContent.trim() === 'Dashboard' &&
                  document.getAnimations().every((a) => a.effect?.getComputedTiming().iterations === Infinity || a.playState !== 'running');`),
      30000);
      const [pid] = programPids();
      const pss = treePss(pid);
      driven.pssKiB.push(pss.total);
      breakdown = pss.processes;
    } finally {
      await d.quit();
    }
  } finally {
    await env.stop();
  }
}

const mib = (kib) => (kib / 1024).toFixed(1);
console.log(`desktop bench (${runs} runs, medians; Xvfb, CPU painting)`);
console.log(`  launch to first page loaded, fresh session:      ${median(plain.coldMs).toFixed(0)} ms`);
console.log(`  launch to first page loaded (plain launch):      ${median(plain.loadedMs).toFixed(0)} ms`);
for (const [what, ms] of plain.milestones) console.log(`    ${what.padEnd(28)} +${median(ms)} ms after the shell started`);
console.log(`  launch to first contentful paint (driven):       ${median(driven.firstPaintMs).toFixed(0)} ms`);
console.log(`  PSS of the process tree, dashboard loaded:       ${mib(median(driven.pssKiB))} MiB`);
for (const p of breakdown) console.log(`    ${p.comm.padEnd(20)} ${mib(p.kib).padStart(7)} MiB`);
console.log(`  web engine floor (one-line page, same window and settings):`);
console.log(`    launch to first page loaded (plain launch):    ${median(floor.loadedMs).toFixed(0)} ms`);
console.log(`    PSS of the process tree, page loaded:          ${mib(median(floor.pssKiB))} MiB`);
for (const p of floorBreakdown) console.log(`      ${p.comm.padEnd(18)} ${mib(p.kib).padStart(7)} MiB`);
