// Texts for the outcome of an action the operator asked the native side for (reconnect, start
// the engine): the page shows "{what failed}: {reason}" on one line.
import { isRecord } from './ipc';
import { printableText } from './text';
import { reasonOf } from './failure';

/**
 * Why the action failed, or null when the answer's `okKey` member is true. Null (no native
 * side behind the channel) and any other answer count as a failure, with the answer's `error`
 * text when it has one.
 */
export function actionFailure(answer: unknown, okKey: string, failed: string): string | null {
  if (isRecord(answer) && answer[okKey] === true) return null;
  return `${failed}: ${printableText(isRecord(answer) ? answer.error : undefined, 'no answer')}`;
}

/** The text for a rejected call. */
export function rejectionFailure(err: unknown, failed: string): string {
  return `${failed}: ${reasonOf(err, 'unknown error')}`;
}
