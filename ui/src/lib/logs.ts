import { isRecord } from './ipc';
import { isGiveUpMessage, printableText, problemText } from './state';

export type LogLevel = 'INFO' | 'WARN' | 'ERROR' | 'DEBUG';

export interface LogLine {
  id: number;
  time: string;
  level: LogLevel;
  message: string;
}

export const MAX_LOG_LINES = 500;

/** Appends a line and keeps only the newest 500. */
export function appendLog(lines: readonly LogLine[], line: LogLine): LogLine[] {
  const next = [...lines, line];
  return next.length > MAX_LOG_LINES ? next.slice(next.length - MAX_LOG_LINES) : next;
}

/**
 * The line an "agent:event" envelope adds to the log by itself, or null when the event is
 * logged through the shared state (connection and task changes) or not at all.
 * Received texts are made printable and bounded before they reach a line.
 */
export function logLineForEvent(envelope: unknown): { level: LogLevel; message: string } | null {
  if (!isRecord(envelope)) return null;
  const payload = isRecord(envelope.payload) ? envelope.payload : {};
  switch (envelope.event) {
    case 'agent:error':
      return { level: 'ERROR', message: problemText({ kind: 'startFailed', message: printableText(payload.error, 'unknown error') }) };
    case 'ws:error': {
      const text = printableText(payload.message, 'unknown');
      return isGiveUpMessage(payload.message)
        ? { level: 'ERROR', message: `${text}, still retrying` }
        : { level: 'WARN', message: `Backend error: ${text}` };
    }
    default:
      return null;
  }
}
