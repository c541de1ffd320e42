import { describe, expect, it } from 'vitest';
import { engineInstalled, engineStartAnswerError, engineStartRejectionText, requestEngineStart } from '../src/lib/engine';

describe('engine start outcome', () => {
  it.each([
    ['started', { success: true }, null],
    ['refused with the native text', { success: false, error: 'failed to start the engine' }, 'Could not start the AI engine: failed to start the engine'],
    ['refused without a text', { success: false }, 'Could not start the AI engine: no answer'],
    ['success that is not true', { success: 'true' }, 'Could not start the AI engine: no answer'],
    // The bridge resolves null when no native command is behind the channel.
    ['null', null, 'Could not start the AI engine: no answer'],
    ['control characters in the text', { success: false, error: 'did not\nanswer' }, 'Could not start the AI engine: did not answer'],
  ])('answer: %s', (_n, answer, expected) => {
    expect(engineStartAnswerError(answer)).toBe(expected);
  });

  it.each([
    ['plain text from the native side', 'No answer to dashboard_start_engine within 60 s', 'Could not start the AI engine: No answer to dashboard_start_engine within 60 s'],
    ['an Error', new Error('bridge gone'), 'Could not start the AI engine: bridge gone'],
    ['something else', { code: 1 }, 'Could not start the AI engine: unknown error'],
  ])('rejection: %s', (_n, err, expected) => {
    expect(engineStartRejectionText(err)).toBe(expected);
  });

  it('asks the given channel and turns a rejection into its text', async () => {
    const asked: string[] = [];
    expect(await requestEngineStart(async (c) => (asked.push(c), { success: true }), 'dashboard:startEngine')).toBeNull();
    expect(await requestEngineStart(() => Promise.reject('the engine is not installed'), 'dashboard:startEngine')).toBe(
      'Could not start the AI engine: the engine is not installed',
    );
    expect(asked).toEqual(['dashboard:startEngine']);
  });
});

describe('engine installed', () => {
  it.each([
    ['installed, not running', async () => ({ installed: true, running: false, models: [] }), true],
    ['not installed', async () => ({ installed: false, running: false, models: [] }), false],
    ['no native side', async () => null, false],
    ['check rejected', () => Promise.reject('engine check failed'), false],
  ])('%s', async (_n, answer, expected) => {
    expect(await engineInstalled(answer)).toBe(expected);
  });
});
