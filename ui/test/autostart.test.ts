import { describe, expect, it } from 'vitest';
import { changeAutostart, enabledOf, loadAutostart, newAutostartView, type AutostartView } from '../src/lib/autostart';
import { scriptedBridge, type Answer } from './scripted_bridge';

const view = (v: Partial<AutostartView> = {}): AutostartView => ({ ...newAutostartView(), ...v });

describe('start at login: reading', () => {
  it.each([
    ['on', { value: { enabled: true } }, { enabled: true, busy: false, error: '' }],
    ['off', { value: { enabled: false } }, { enabled: false, busy: false, error: '' }],
    ['a rejected read says why and shows off', { error: 'cannot read /home/ann/.config/autostart/x.desktop: Permission denied' },
      { enabled: false, busy: false, error: 'Could not read whether the agent starts at login: cannot read /home/ann/.config/autostart/x.desktop: Permission denied' }],
    ['an answer without a yes or no', { value: { enabled: 'yes' } },
      { enabled: false, busy: false, error: 'Could not read whether the agent starts at login: the agent sent no answer' }],
    ['no answer at all', { value: null },
      { enabled: false, busy: false, error: 'Could not read whether the agent starts at login: the agent sent no answer' }],
  ])('%s', async (_name, answer, expected) => {
    const { bridge, calls, answerNext } = scriptedBridge([answer as Answer]);
    const v = view();
    const loading = loadAutostart(bridge, v);
    expect(v.busy).toBe(true);
    answerNext();
    await loading;
    expect(v).toEqual(expected);
    expect(calls).toEqual([['agent:getAutostart', undefined]]);
  });

  it('without a native side nothing is asked and the switch stays off', async () => {
    const v = view();
    await loadAutostart(null, v);
    expect(v).toEqual(newAutostartView());
  });
});

describe('start at login: changing', () => {
  it.each([
    ['turned on', false, true, { value: { enabled: true } }, { enabled: true, busy: false, error: '' }],
    ['turned off', true, false, { value: { enabled: false } }, { enabled: false, busy: false, error: '' }],
    ['a folder that cannot be written puts the switch back', false, true,
      { error: 'cannot write /home/ann/.config/autostart/zorventis-agent-desktop.desktop: creating the temporary file: Permission denied' },
      { enabled: false, busy: false, error: 'Could not turn start at login on: cannot write /home/ann/.config/autostart/zorventis-agent-desktop.desktop: creating the temporary file: Permission denied' }],
    ['a failed removal leaves it on', true, false, { error: 'cannot remove /x: Is a directory' },
      { enabled: true, busy: false, error: 'Could not turn start at login off: cannot remove /x: Is a directory' }],
    ['an error that is not text', false, true, { error: { code: 5 } },
      { enabled: false, busy: false, error: 'Could not turn start at login on: unknown error' }],
    ['an answer without a yes or no puts it back', false, true, { value: {} },
      { enabled: false, busy: false, error: 'Could not turn start at login on: the agent sent no answer' }],
    ['the answer, not the wish, is shown', false, true, { value: { enabled: false } },
      { enabled: false, busy: false, error: 'Start at login is still off.' }],
  ])('%s', async (_name, before, wanted, answer, expected) => {
    const { bridge, calls, answerNext } = scriptedBridge([answer as Answer]);
    const v = view({ enabled: before, error: 'an earlier failure' });
    const changing = changeAutostart(bridge, v, wanted);
    // The switch shows the change at once and cannot be moved until the answer.
    expect(v).toEqual({ enabled: wanted, busy: true, error: '' });
    answerNext();
    await changing;
    expect(v).toEqual(expected);
    expect(calls).toEqual([['agent:setAutostart', { enabled: wanted }]]);
  });

  it('a second move while a change is on its way is ignored', async () => {
    const { bridge, calls, answerNext } = scriptedBridge([{ value: { enabled: true } }]);
    const v = view();
    const first = changeAutostart(bridge, v, true);
    await changeAutostart(bridge, v, false);
    expect(calls).toHaveLength(1);
    answerNext();
    await first;
    expect(v.enabled).toBe(true);
  });

  it('without a native side nothing changes', async () => {
    const v = view();
    await changeAutostart(null, v, true);
    expect(v).toEqual(newAutostartView());
  });
});

describe('enabledOf', () => {
  it.each([
    [{ enabled: true }, true],
    [{ enabled: false }, false],
    [{ enabled: 1 }, null],
    [{}, null],
    [[true], null],
    ['true', null],
    [null, null],
  ])('%j → %j', (answer, expected) => {
    expect(enabledOf(answer)).toBe(expected);
  });
});
