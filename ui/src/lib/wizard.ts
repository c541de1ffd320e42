import { START_NOT_CONFIRMED, requestEngineStart } from './engine';
import { formatBytes } from './format';
import { graphicsCardsOf, type GraphicsCard } from './hardware';
import { isRecord } from './ipc';
import { reasonOf } from './failure';
import { startPoller, type Poller } from './poller';

export type StepStatus = 'pending' | 'active' | 'done' | 'error';

export interface WizardStep {
  key: 'welcome' | 'hardware' | 'aiModel' | 'fundWallet' | 'complete';
  title: string;
  message: string;
  status: StepStatus;
  detail: string;
  error: string;
}

export interface Hardware {
  cpu: string;
  memory: number;
  /** The first graphics card that is not a processor's ("None" without one), and its GB. */
  gpu: string;
  gpuMemory: number;
  /** Every graphics card; empty when the answer lists none (or none readable). */
  cards: GraphicsCard[];
  platform: string;
  arch: string;
  hostname: string;
  [key: string]: unknown;
}

export interface EngineModel {
  name: string;
  size: number;
}

export interface Recommendation {
  name: string;
  size: string;
  reason: string;
  recommended: boolean;
}

export interface PullProgress {
  status: string;
  total: number;
  completed: number;
  percent: number;
}

export interface InstallProgress {
  stage: string;
  /** The install's own progress (the bar), not the download's. */
  percent: number;
  detail?: string;
  /** The engine archive's bytes while it downloads (`total` 0: size not known); absent otherwise. */
  download?: { completed: number; total: number };
}

export interface WizardState {
  steps: WizardStep[];
  current: number;
  hardware: Hardware;
  engine: { installed: boolean; running: boolean; models: EngineModel[] };
  recommendations: Recommendation[];
  chosenModel: string;
  pull: PullProgress;
  speedText: string;
  install: InstallProgress;
  /** The speed of the engine's download, measured like the model pull's. */
  installSpeedText: string;
  /** True from the click on Install until the install has ended and the engine was checked. */
  installing: boolean;
  /** A start of the installed engine: in flight, and the last one's failure text. */
  engineStart: { busy: boolean; error: string };
  awaitingGoAhead: boolean;
}

export function initialSteps(): WizardStep[] {
  const s = (key: WizardStep['key'], title: string, message: string): WizardStep => ({
    key, title, message, status: 'pending', detail: '', error: '',
  });
  return [
    s('welcome', 'Welcome', 'Preparing your node setup'),
    s('hardware', 'Detecting hardware', 'Reading CPU, RAM and GPU specs'),
    s('aiModel', 'AI Model', 'Installing AI engine and downloading model'),
    s('fundWallet', 'Funding operator wallet', 'Sending a tiny gas drip so you can stake'),
    s('complete', 'Finishing up', 'Saving config and starting the agent'),
  ];
}

export function initialWizardState(): WizardState {
  return {
    steps: initialSteps(),
    current: 0,
    hardware: { cpu: '', memory: 0, gpu: '', gpuMemory: 0, cards: [], platform: '', arch: '', hostname: '' },
    engine: { installed: false, running: false, models: [] },
    recommendations: [],
    chosenModel: '',
    pull: { status: '', total: 0, completed: 0, percent: 0 },
    speedText: '',
    install: { stage: '', percent: 0 },
    installSpeedText: '',
    installing: false,
    engineStart: { busy: false, error: '' },
    awaitingGoAhead: false,
  };
}

/** The page's own one-entry recommendation when the native list is unusable. */
export function fallbackRecommendation(hw: { memory?: unknown; gpuMemory?: unknown }): Recommendation {
  const g = Number(hw.gpuMemory) || 0;
  const m = Number(hw.memory) || 8;
  const q = g > 0 ? Math.max(g, m) : m;
  const row = (name: string, size: string, reason: string) => ({ name, size, reason, recommended: true });
  if (q >= 32) return row('qwen2.5:14b', '9.0 GB', 'Top-tier 14B model for high-spec machines');
  if (q >= 16) return row('qwen2.5:7b', '4.7 GB', 'Most popular 7B model');
  if (q >= 8) return row('qwen2.5:3b', '1.9 GB', 'Best quality-to-size ratio');
  if (q >= 4) return row('qwen2.5:1.5b', '986 MB', 'Compact but capable');
  return row('qwen2.5:0.5b', '397 MB', 'Ultra-light');
}

/** Recommendations from the native answer, or the fallback when it gives no usable list. */
export function recommendationsFrom(answer: unknown, hw: Hardware): Recommendation[] {
  if (Array.isArray(answer)) {
    const list = answer.filter(isRecord).map((r) => ({
      name: typeof r.name === 'string' ? r.name : '',
      size: r.size === undefined || r.size === null ? '' : String(r.size),
      reason: typeof r.reason === 'string' ? r.reason : '',
      recommended: r.recommended === true,
    }));
    if (list.length > 0) return list;
  }
  return [fallbackRecommendation(hw)];
}

/** True when the engine holds `name`, also under a tag ("llama2" matches "llama2:latest"). */
export function isModelInstalled(name: string, models: readonly { name: string }[]): boolean {
  if (!name) return false;
  return models.some((m) => m.name === name || m.name.startsWith(`${name}:`));
}

/** First installed recommendation, else the first recommended, else the first; "tinyllama" if unnamed. */
export function chooseModel(recs: readonly Recommendation[], models: readonly { name: string }[]): string {
  const pick =
    recs.find((r) => isModelInstalled(r.name, models)) ?? recs.find((r) => r.recommended) ?? recs[0];
  return pick && pick.name ? pick.name : 'tinyllama';
}

/** Download speed from successive pull samples, measured over at least one second. */
export class SpeedMeter {
  private last: { t: number; c: number } | null = null;

  /** Returns a new speed text ("12.3 MB/s") or null when the text stays as it was. */
  sample(completed: number, now: number): string | null {
    let text: string | null = null;
    const elapsed = this.last ? now - this.last.t : Infinity;
    if (this.last && elapsed >= 1000) {
      const rate = (completed - this.last.c) / (elapsed / 1000);
      if (rate > 0) text = `${formatBytes(rate)}/s`;
    }
    if (!this.last || elapsed >= 1000) this.last = { t: now, c: completed };
    return text;
  }

  reset(): void {
    this.last = null;
  }
}

/**
 * The bytes an install progress event gives of the engine's download, or null when it gives
 * none (the stages before and after the download). A count that is missing, negative or not a
 * number reads 0; `total` 0 means the size is not known.
 */
export function installDownloadOf(payload: Record<string, unknown>): { completed: number; total: number } | null {
  const given = (v: unknown) => v !== undefined && v !== null;
  if (!given(payload.completed) && !given(payload.total)) return null;
  const count = (v: unknown) => {
    const n = Number(v);
    return Number.isFinite(n) && n > 0 ? n : 0;
  };
  return { completed: count(payload.completed), total: count(payload.total) };
}

/**
 * Runs steps from `start` in order until one throws or the run is superseded
 * (`stillCurrent` turns false). Returns the index it stopped at, or the step count.
 */
export async function runSteps(
  start: number,
  count: number,
  runStep: (index: number) => Promise<void>,
  stillCurrent: () => boolean,
): Promise<number> {
  for (let i = start; i < count; i++) {
    if (!stillCurrent()) return i;
    try {
      await runStep(i);
    } catch {
      return i;
    }
  }
  return count;
}

export interface WizardDeps {
  /** Calls a channel; resolves null when there is no bridge. */
  call(channel: string, arg?: unknown): Promise<any>;
  /** Direct engine probe; throws when the engine does not answer. */
  probe(): Promise<EngineModel[]>;
  sleep(ms: number): Promise<void>;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  now(): number;
  goHome(): void;
}

/** Thrown by a step to stop the runner once it has recorded its error. */
class StepFailed extends Error {}

export const ENGINE_POLL_MS = 3000;
export const STEP_PAUSE_MS = 800;

/** What the model step says while it waits for an engine, by what is known of it. */
export function engineWaitMessage(engine: { installed: boolean }): string {
  return engine.installed
    ? 'AI engine installed but not running — click Start engine'
    : 'AI engine not detected — click Install to set up';
}

/**
 * The onboarding wizard's behaviour, independent of the page. `state` is mutated in
 * place (the page passes a reactive object).
 */
export function createWizard(state: WizardState, deps: WizardDeps) {
  let generation = 0;
  let disposed = false;
  let poll: { poller: Poller; resolve: () => void } | null = null;
  // The engine checks run one after another: the poll, the install and the model step all
  // check, and a check can take seconds when the engine does not answer.
  let checks: Promise<void> = Promise.resolve();
  let goAhead: (() => void) | null = null;
  // Progress events belong to the pull this wizard has in flight; one that arrives after its
  // answer (a late line of a failed pull) must not bring its bar back.
  let pulling = false;
  // The start in flight: a second click while it runs joins it instead of starting again.
  let starting: Promise<void> | null = null;
  // The install in flight, joined the same way: the native side must get one install at a time.
  let installing: Promise<void> | null = null;
  // Install progress events belong to the install whose answer is still awaited, like the
  // pull's; one that comes after it must not bring back the bar or figures of a failed attempt.
  let installEvents = false;
  const meter = new SpeedMeter();
  const installMeter = new SpeedMeter();

  const step = (i: number) => state.steps[i];

  function stopPoll() {
    if (poll) {
      poll.poller.stop();
      poll = null;
    }
  }

  /** One engine check, started once every earlier check has ended. */
  function checkEngine(): Promise<void> {
    checks = checks.then(checkEngineNow);
    return checks;
  }

  async function checkEngineNow(): Promise<void> {
    try {
      const a = await deps.call('onboarding:checkOllama');
      if (isRecord(a)) {
        state.engine = {
          installed: a.installed === true,
          running: a.running === true,
          models: Array.isArray(a.models)
            ? a.models.filter((m: any) => isRecord(m) && typeof m.name === 'string')
                .map((m: any) => ({ name: m.name, size: Number(m.size) || 0 }))
            : [],
        };
      }
    } catch {
      /* the direct probe below decides */
    }
    if (!state.engine.running) {
      try {
        const models = await deps.probe();
        state.engine = { installed: true, running: true, models };
      } catch {
        /* engine not reachable */
      }
    }
  }

  /**
   * Resolves once a check finds the engine running; a new wait replaces an older one. A check
   * starts 3 s after the previous one ended, never beside it.
   */
  function waitForEngine(): Promise<void> {
    stopPoll();
    return new Promise<void>((resolve) => {
      const p = {
        resolve,
        poller: startPoller(async () => {
          await checkEngine();
          if (state.engine.running && poll === p) {
            stopPoll();
            resolve();
          }
        }, ENGINE_POLL_MS, deps),
      };
      poll = p;
    });
  }

  /** Lets a step that waits for the engine go on once a check has found it running. */
  function endWaitIfRunning() {
    if (state.engine.running && poll) {
      const p = poll;
      stopPoll();
      p.resolve();
    }
  }

  async function welcome() {
    const s = step(0);
    s.status = 'active';
    await deps.sleep(STEP_PAUSE_MS);
    s.status = 'done';
    s.detail = 'Ready';
  }

  async function hardware() {
    const s = step(1);
    s.status = 'active';
    try {
      const a = await deps.call('onboarding:getHardwareSpecs');
      if (isRecord(a)) state.hardware = { ...(a as Hardware), cards: graphicsCardsOf(a.cards) };
      s.status = 'done';
      s.detail = `${Number(state.hardware.memory) || 0} GB RAM`;
    } catch (err) {
      s.status = 'error';
      s.error = reasonOf(err, 'Hardware detection failed');
      throw new StepFailed();
    }
  }

  /** Forgets the bar, figures and speed of an install, so that the next one starts empty. */
  function clearInstall() {
    state.install = { stage: '', percent: 0 };
    state.installSpeedText = '';
    installMeter.reset();
  }

  /** Forgets the progress of an earlier attempt, so that a retried step starts clean. */
  function clearProgress() {
    state.pull = { status: '', total: 0, completed: 0, percent: 0 };
    state.speedText = '';
    clearInstall();
    if (!state.engineStart.busy) state.engineStart = { busy: false, error: '' };
    meter.reset();
  }

  async function aiModel(gen: number) {
    const s = step(2);
    s.status = 'active';
    s.error = '';
    clearProgress();
    await checkEngine();
    if (!state.engine.running) {
      s.message = engineWaitMessage(state.engine);
      await waitForEngine();
      if (gen !== generation || disposed) throw new StepFailed();
      // A failed install attempt may have marked the step; the engine now runs.
      s.status = 'active';
      s.error = '';
    }
    try {
      s.message = 'Select a model to download';
      const recAnswer = await deps.call('onboarding:recommendModels', state.hardware);
      state.recommendations = recommendationsFrom(recAnswer, state.hardware);
      const chosen = chooseModel(state.recommendations, state.engine.models);
      state.chosenModel = chosen;
      s.detail = chosen;
      if (isModelInstalled(chosen, state.engine.models)) {
        s.status = 'done';
        s.detail = `${chosen} ready`;
        return;
      }
      await new Promise<void>((resolve) => {
        state.awaitingGoAhead = true;
        goAhead = resolve;
      });
      if (gen !== generation || disposed) throw new StepFailed();
      state.pull = { status: 'Preparing...', total: 0, completed: 0, percent: 0 };
      state.speedText = '';
      meter.reset();
      s.message = 'Downloading model…';
      let pull: unknown;
      pulling = true;
      try {
        pull = await deps.call('onboarding:pullModel', chosen);
      } finally {
        pulling = false;
      }
      if (isRecord(pull) && pull.success === true) {
        await checkEngine();
        s.status = 'done';
        s.detail = `${chosen} ready`;
        return;
      }
      throw new Error(isRecord(pull) && typeof pull.error === 'string' && pull.error ? pull.error : 'Model download failed');
    } catch (err) {
      if (err instanceof StepFailed) throw err;
      s.status = 'error';
      s.error = reasonOf(err, 'AI model setup failed');
      throw new StepFailed();
    }
  }

  async function fundWallet() {
    const s = step(3);
    s.status = 'active';
    s.error = '';
    let faucet: any = null;
    try {
      const bal = await deps.call('wallet:getNativeBalance');
      if (!isRecord(bal) || bal.ok !== true) {
        s.status = 'done';
        s.detail = 'Skipped (wallet not ready yet)';
        return;
      }
      const data = isRecord(bal.data) ? bal.data : {};
      if (data.freeMode === true) {
        s.status = 'done';
        s.detail = 'Skipped (FREE_MODE)';
        return;
      }
      const b = parseFloat(String(data.balance ?? '0'));
      if (b > 0) {
        s.status = 'done';
        s.detail = `Already funded (${b.toFixed(4)} ETH)`;
        return;
      }
      faucet = await deps.call('wallet:requestFaucetGas');
      if (isRecord(faucet) && faucet.ok === true) {
        const amount = isRecord(faucet.data) ? faucet.data.amountEth : undefined;
        s.status = 'done';
        s.detail = typeof amount === 'string' && amount !== '' ? `Sent ${amount} ETH` : 'Drip sent';
        return;
      }
      if (isRecord(faucet) && faucet.code === 'FAUCET_002') {
        s.status = 'done';
        s.detail = 'Faucet cooldown (already used today)';
        return;
      }
      s.error = isRecord(faucet) && typeof faucet.error === 'string' && faucet.error ? faucet.error : 'Faucet request failed';
    } catch (err) {
      s.error = reasonOf(err, 'Faucet step failed');
    }
    s.status = 'done';
    s.detail = 'Skipped (will retry from Wallet page)';
  }

  async function finish(gen: number) {
    const s = step(4);
    s.status = 'active';
    try {
      await deps.call('onboarding:complete', { selectedModel: state.chosenModel });
    } catch (err) {
      s.status = 'error';
      s.error = reasonOf(err, 'Failed to finalize');
      throw new StepFailed();
    }
    s.status = 'done';
    s.detail = 'Done';
    await deps.sleep(STEP_PAUSE_MS);
    if (gen === generation && !disposed) deps.goHome();
  }

  const stepFns = [welcome, hardware, aiModel, fundWallet, finish];

  /** Starts the runner at `start`; an older run stops at its next step boundary. */
  function run(start: number): Promise<number> {
    const gen = ++generation;
    goAhead = null;
    state.awaitingGoAhead = false;
    return runSteps(
      start,
      stepFns.length,
      async (i) => {
        state.current = i;
        await stepFns[i](gen);
      },
      () => gen === generation && !disposed,
    );
  }

  return {
    state,
    start: () => run(0),
    retry(index: number) {
      const s = step(index);
      s.status = 'pending';
      s.error = '';
      return run(index);
    },
    giveGoAhead() {
      const f = goAhead;
      goAhead = null;
      state.awaitingGoAhead = false;
      f?.();
    },
    /**
     * Installs the engine. Calls made while an install runs join it, so that two quick clicks
     * send one install. After a success the bar stays until the engine check has ended (the
     * buttons would otherwise come back in between); a failure is shown on the step, whose
     * Retry then offers the install again from an empty bar.
     */
    installEngine(): Promise<void> {
      if (installing) return installing;
      const s = step(2);
      clearInstall();
      state.install = { stage: 'starting', percent: 0, detail: 'Preparing…' };
      state.installing = true;
      s.message = 'Downloading and installing AI engine…';
      installEvents = true;
      installing = (async () => {
        let failure: string | null = null;
        try {
          const answer = await deps.call('onboarding:installEngine');
          if (!isRecord(answer) || answer.success !== true) {
            failure = isRecord(answer) && typeof answer.error === 'string' && answer.error ? answer.error : 'Installation failed';
          }
        } catch (err) {
          failure = reasonOf(err, 'Installation failed');
        }
        installEvents = false;
        if (failure !== null) {
          clearInstall();
          s.status = 'error';
          s.error = failure;
          return;
        }
        await checkEngine();
        clearInstall();
        // Installed but not answering: the step keeps waiting and says what can be done now.
        if (!state.engine.running) s.message = engineWaitMessage(state.engine);
        endWaitIfRunning();
      })().finally(() => {
        installEvents = false;
        installing = null;
        state.installing = false;
      });
      return installing;
    },
    /**
     * Starts the installed engine that is not running. The step's wait ends once the check
     * after a successful start finds the engine running; a failure is shown beside the button,
     * which then starts it again. Calls made while a start runs join it.
     */
    startEngine(): Promise<void> {
      if (starting) return starting;
      const s = step(2);
      state.engineStart = { busy: true, error: '' };
      s.message = 'Starting AI engine…';
      starting = (async () => {
        let failure = await requestEngineStart(deps.call, 'onboarding:startEngine');
        if (failure === null) {
          await checkEngine();
          if (!state.engine.running) failure = START_NOT_CONFIRMED;
          endWaitIfRunning();
        }
        state.engineStart = { busy: false, error: failure ?? '' };
        if (failure !== null) s.message = engineWaitMessage(state.engine);
      })().finally(() => {
        starting = null;
      });
      return starting;
    },
    onPullProgress(payload: unknown) {
      if (!pulling || !isRecord(payload) || Object.keys(payload).length === 0) return;
      const completed = Number(payload.completed) || 0;
      state.pull = {
        status: typeof payload.status === 'string' ? payload.status : '',
        total: Number(payload.total) || 0,
        completed,
        percent: Number(payload.percent) || 0,
      };
      const text = meter.sample(completed, deps.now());
      if (text !== null) state.speedText = text;
    },
    /**
     * One step of the install in flight. While the archive downloads the event carries its
     * bytes, shown with a speed measured like the pull's; an event without them (unpacking,
     * starting) clears the figures, and the next download measures its speed afresh.
     */
    onInstallProgress(payload: unknown) {
      if (!installEvents || !isRecord(payload) || Object.keys(payload).length === 0) return;
      const download = installDownloadOf(payload);
      state.install = {
        stage: typeof payload.stage === 'string' ? payload.stage : '',
        percent: Number(payload.percent) || 0,
        detail: typeof payload.detail === 'string' ? payload.detail : undefined,
        ...(download ? { download } : {}),
      };
      if (download) {
        const text = installMeter.sample(download.completed, deps.now());
        if (text !== null) state.installSpeedText = text;
      } else {
        state.installSpeedText = '';
        installMeter.reset();
      }
    },
    dispose() {
      disposed = true;
      stopPoll();
      goAhead = null;
    },
  };
}

export type Wizard = ReturnType<typeof createWizard>;
