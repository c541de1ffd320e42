// Failed loads, told apart from empty results: a page that cannot get a list or a figure says
// so, with the reason, instead of showing an empty list or 0.
import { isRecord } from './ipc';
import { printableText } from './text';

/**
 * The reason an answer gives for a failed load: its `error` text, or `fallback` when it only
 * says `ok: false`; null for an answer that does not report a failure.
 */
export function answerFailure(answer: unknown, fallback: string): string | null {
  if (!isRecord(answer)) return null;
  if (typeof answer.error === 'string' && answer.error.trim() !== '') return printableText(answer.error, fallback);
  return answer.ok === false ? fallback : null;
}

/**
 * The reason of a failure, for display, wherever one is shown. A command's error arrives as
 * plain text (the bridge rejects with the native side's text, a timeout with its own), a
 * failure inside the page as an Error; either is shown as one printable, bounded line. Anything
 * else (undefined, an object that only looks like an Error) and a text with nothing printable
 * give `fallback`.
 */
export function reasonOf(err: unknown, fallback: string): string {
  if (typeof err === 'string') return printableText(err, fallback);
  if (err instanceof Error) return printableText(err.message, fallback);
  return fallback;
}
