#!/usr/bin/env node
// The headless agent's footprint: resident memory and processor use while idle, and its
// memory after many tasks against the development network. Usage:
//   node bench/daemon_bench.mjs [--idle-seconds 60] [--tasks 100000] [--preset dev|release]
//                               [--metrics on]
// It starts zv-devnet and zorventis-agentd on free loopback ports with a throw-away
// configuration and stops both when it ends. With --metrics on the daemon also serves its
// metrics (--metrics-listen on a free loopback port), which are scraped once before the idle
// measurement and once at the end.
import { spawn } from "node:child_process";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";
import { setTimeout as delay } from "node:timers/promises";

const args = Object.fromEntries(
  process.argv.slice(2).reduce((acc, a, i, all) => (a.startsWith("--") ? [...acc, [a.slice(2), all[i + 1]]] : acc), []));
const idleSeconds = Number(args["idle-seconds"] ?? 60);
const taskCount = Number(args.tasks ?? 100000);
const preset = args.preset ?? "dev";
const metrics = args.metrics === "on";
const root = join(dirname(fileURLToPath(import.meta.url)), "..");
const build = join(root, "build", preset);
const work = mkdtempSync(join(tmpdir(), "zv-daemon-bench-"));
const children = [];

function start(cmd, argv, env = {}) {
  const child = spawn(cmd, argv, { env: { ...process.env, ...env }, stdio: ["ignore", "ignore", "pipe"] });
  let log = "";
  child.stderr.on("data", (d) => { log += d; });
  children.push(child);
  return { child, log: () => log };
}

async function until(what, check, seconds) {
  const deadline = Date.now() + seconds * 1000;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await delay(20);
  }
}

const rssKiB = (pid) => Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
const cpuTicks = (pid) => {
  const f = readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return Number(f[11]) + Number(f[12]);  // utime + stime
};
const CLK_TCK = 100;

try {
  const devnet = start(join(build, "devnet", "zv-devnet"), ["--backend-port", "0", "--engine-port", "0"]);
  const backend = await until("the backend", () => /backend listening on (http:\/\/[^ ]+)/.exec(devnet.log())?.[1], 10);
  const engine = await until("the engine", () => /engine \(no model runs\) listening on (http:\/\/[^:]+:\d+)/.exec(devnet.log())?.[1], 10);
  const port = new URL(backend).port;
  writeFileSync(join(work, "config.json"), JSON.stringify({
    backendUrl: backend, wsUrl: `ws://127.0.0.1:${port}`,
    aiEngine: { provider: "ollama", ollamaUrl: engine }, maxConcurrentTasks: 32,
  }));
  const agentArgs = ["--config", join(work, "config.json")];
  if (metrics) agentArgs.push("--metrics-listen", "127.0.0.1:0");
  const agent = start(join(build, "daemon", "zorventis-agentd"), agentArgs, { XDG_CONFIG_HOME: work });
  await until("the agent", () => agent.log().includes("running as node"), 30);
  const pid = agent.child.pid;
  const metricsUrl = metrics ? /serving metrics at (http:\/\/\S+)/.exec(agent.log())[1] : null;
  const scrape = async () => (await (await fetch(metricsUrl)).text()).length;
  if (metrics) console.log(`metrics at ${metricsUrl}: ${await scrape()} bytes`);

  await delay(2000);  // let the start settle
  const rss0 = rssKiB(pid), ticks0 = cpuTicks(pid), t0 = Date.now();
  await delay(idleSeconds * 1000);
  const idleSecs = (Date.now() - t0) / 1000;
  const idleCpu = ((cpuTicks(pid) - ticks0) / CLK_TCK / idleSecs) * 100;
  const rssIdle = rssKiB(pid);
  console.log(`idle: RSS ${(rssIdle / 1024).toFixed(2)} MiB, CPU ${idleCpu.toFixed(3)} % over ${idleSecs.toFixed(0)} s`);

  const model = (await (await fetch(`${engine}/api/tags`)).json()).models[0].name;
  const stats = async () => {
    const s = (await (await fetch(`${backend}/devnet/stats`)).json()).byStatus;
    return (s.completed ?? 0) + (s.failed ?? 0) + (s.rejected ?? 0);
  };
  const window = 64;
  let submitted = 0, done = 0;
  const rssBefore = rssKiB(pid);
  const started = Date.now();
  while (done < taskCount) {
    while (submitted < taskCount && submitted - done < window) {
      await fetch(`${backend}/devnet/tasks`, { method: "POST", body: JSON.stringify({
        taskType: "completion", modelName: model, requestData: { prompt: `bench ${submitted}` } }) });
      submitted++;
    }
    done = await stats();
    if (submitted >= taskCount && done < taskCount) await delay(10);
  }
  const secs = (Date.now() - started) / 1000;
  const rssAfter = rssKiB(pid);
  console.log(`after ${taskCount} tasks (${(taskCount / secs).toFixed(0)} tasks/s through HTTP submission): ` +
              `RSS ${(rssAfter / 1024).toFixed(2)} MiB, growth ${((rssAfter - rssBefore) / 1024).toFixed(2)} MiB`);
  if (metrics) console.log(`metrics scrape after the tasks: ${await scrape()} bytes`);
} finally {
  for (const c of children) c.kill("SIGTERM");
  rmSync(work, { recursive: true, force: true });
}
