import { actionFailure, rejectionFailure } from './outcome';

const FALLBACK = 'Reconnect failed';

/**
 * Why a "Reconnect now" request failed, or null when the native side began a new attempt
 * (an answer with `ok` true).
 */
export function reconnectAnswerError(answer: unknown): string | null {
  return actionFailure(answer, 'ok', FALLBACK);
}

/** The text for a rejected "Reconnect now" request. */
export function reconnectRejectionText(err: unknown): string {
  return rejectionFailure(err, FALLBACK);
}
