import { describe, expect, it } from 'vitest';
import { runtimeViewOf } from '../src/lib/runtime';

describe("the agent's running values", () => {
  const U = '—';
  it.each([
    ['all values', { maxConcurrentTasks: 4, taskTimeoutSeconds: 120, heartbeatIntervalSeconds: 30, backendUrl: 'https://api.example.test:8443', agentRunning: true },
      ['4', '120 seconds', '30 seconds', 'https://api.example.test:8443', 'api.example.test:8443', true]],
    ['one second, thousands, no port', { maxConcurrentTasks: 1024, taskTimeoutSeconds: 1, heartbeatIntervalSeconds: 86400, backendUrl: 'http://10.0.0.2', agentRunning: false },
      ['1024', '1 second', '86,400 seconds', 'http://10.0.0.2', '10.0.0.2', false]],
    ['values that are no whole positive numbers are unknown', { maxConcurrentTasks: 0, taskTimeoutSeconds: 1.5, heartbeatIntervalSeconds: '30', backendUrl: '' },
      [U, U, U, U, U, null]],
    ['an address that does not parse is shown as it is, made printable', { backendUrl: 'not a url\n' },
      [U, U, U, 'not a url', 'not a url', null]],
    ['no answer', null, [U, U, U, U, U, null]],
  ])('%s', (_n, answer, expected) => {
    const v = runtimeViewOf(answer);
    expect([v.maxConcurrentTasks, v.taskTimeout, v.heartbeatInterval, v.backendUrl, v.backendHost, v.agentRunning]).toEqual(expected);
  });
});
