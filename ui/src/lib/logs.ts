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
