// Start at login, as the Settings page shows and changes it. The switch shows what the native
// side last said; while a change is on its way it shows the change and cannot be moved again,
// and a change that failed puts it back and says why.
import type { NativeBridge } from '../bridge/adapter';
import { reasonOf } from './failure';
import { isRecord } from './ipc';

export interface AutostartView {
  /** What the switch shows. Off until the native side says otherwise. */
  enabled: boolean;
  /** A read or a change is on its way: the switch cannot be moved. */
  busy: boolean;
  /** Why the last read or change failed; empty when it did not. */
  error: string;
}

export function newAutostartView(): AutostartView {
  return { enabled: false, busy: false, error: '' };
}

/** The state an answer tells, or null for an answer that does not say. */
export function enabledOf(answer: unknown): boolean | null {
  return isRecord(answer) && typeof answer.enabled === 'boolean' ? answer.enabled : null;
}

/** Reads the state into `view`. Without a native side nothing is asked and the switch stays off. */
export async function loadAutostart(bridge: NativeBridge | null, view: AutostartView): Promise<void> {
  if (!bridge || view.busy) return;
  view.busy = true;
  view.error = '';
  try {
    const enabled = enabledOf(await bridge.invoke('agent:getAutostart'));
    if (enabled === null) view.error = 'Could not read whether the agent starts at login: the agent sent no answer';
    else view.enabled = enabled;
  } catch (err) {
    view.error = `Could not read whether the agent starts at login: ${reasonOf(err, 'unknown error')}`;
  } finally {
    view.busy = false;
  }
}

/**
 * The operator moved the switch to `wanted`. The switch shows `wanted` at once and ends as the
 * native side answers; a failed change puts it back and says why. A move while another change
 * is on its way is ignored (the switch is disabled meanwhile).
 */
export async function changeAutostart(bridge: NativeBridge | null, view: AutostartView, wanted: boolean): Promise<void> {
  if (!bridge || view.busy) return;
  const before = view.enabled;
  view.busy = true;
  view.enabled = wanted;
  view.error = '';
  const failed = (reason: string) => {
    view.enabled = before;
    view.error = `Could not turn start at login ${wanted ? 'on' : 'off'}: ${reason}`;
  };
  try {
    const enabled = enabledOf(await bridge.invoke('agent:setAutostart', { enabled: wanted }));
    if (enabled === null) {
      failed('the agent sent no answer');
    } else {
      view.enabled = enabled;
      if (enabled !== wanted) view.error = `Start at login is still ${enabled ? 'on' : 'off'}.`;
    }
  } catch (err) {
    failed(reasonOf(err, 'unknown error'));
  } finally {
    view.busy = false;
  }
}
