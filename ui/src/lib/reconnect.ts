import { isRecord } from './ipc';
import { printableText } from './state';

const FALLBACK = 'Reconnect failed';

/**
 * Why a "Reconnect now" request failed, or null when the native side began a new attempt.
 * Only an answer with `ok` true is a success; null (no native side behind the channel) and
 * any other answer count as a failure, with the answer's `error` text when it has one.
 */
export function reconnectAnswerError(answer: unknown): string | null {
  if (isRecord(answer) && answer.ok === true) return null;
  return `${FALLBACK}: ${printableText(isRecord(answer) ? answer.error : undefined, 'no answer')}`;
}

/** The text for a rejected "Reconnect now" request; the bridge rejects with plain text. */
export function reconnectRejectionText(err: unknown): string {
  const text = typeof err === 'string' ? err : err instanceof Error ? err.message : undefined;
  return `${FALLBACK}: ${printableText(text, 'unknown error')}`;
}
