// Starting the local AI engine when it is installed but not running (after a reboot nothing
// starts the per-user engine). The wizard and the Dashboard both offer it; the native side
// starts the engine and answers once it answers, within about 15 s, well inside the bridge's
// call time limit.
import { isRecord } from './ipc';
import { actionFailure, rejectionFailure } from './outcome';

const FALLBACK = 'Could not start the AI engine';

/** Shown when the native side reported a start but the next status check finds no engine. */
export const START_NOT_CONFIRMED = `${FALLBACK}: it was started but does not answer`;

/** Why a start failed, or null when the native side reports the engine running (`success` true). */
export function engineStartAnswerError(answer: unknown): string | null {
  return actionFailure(answer, 'success', FALLBACK);
}

/** The text for a rejected start. */
export function engineStartRejectionText(err: unknown): string {
  return rejectionFailure(err, FALLBACK);
}

/** Asks `channel` to start the engine; resolves with the failure text, or null on success. */
export async function requestEngineStart(call: (channel: string) => Promise<unknown>, channel: string): Promise<string | null> {
  try {
    return engineStartAnswerError(await call(channel));
  } catch (err) {
    return engineStartRejectionText(err);
  }
}

/**
 * Whether the engine check ("onboarding:checkOllama") finds the engine installed. The
 * Dashboard's own status answer reports every engine that does not run as not installed, so
 * it asks this one to tell "installed, not running" from "not installed". False when the check
 * fails or there is no native side.
 */
export async function engineInstalled(call: (channel: string) => Promise<unknown>): Promise<boolean> {
  try {
    const answer = await call('onboarding:checkOllama');
    return isRecord(answer) && answer.installed === true;
  } catch {
    return false;
  }
}
