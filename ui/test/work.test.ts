import { describe, expect, it } from 'vitest';
import { applyAgentEvent, initialSharedState } from '../src/lib/state';
import {
  actionFor, checkDraft, draftOf, isOvernight, loadWorkState, momentText, newSaveControl, newWindow, newWorkControl, noConditions,
  nodeStatus, parseWorkState, pausedView, requestWork, saveWorkConditions, timeOf, toggleDay, windowProblem, workLogLine,
  type WorkConditions, type WorkDraft, type WorkHolder, type WorkState,
} from '../src/lib/work';
import { scriptedBridge, type Answer } from './scripted_bridge';

const CONDITIONS: WorkConditions = {
  schedule: [{ days: ['mon', 'tue', 'wed', 'thu', 'fri'], start: '22:00', end: '07:00' }, { days: ['sat', 'sun'], start: '00:00', end: '24:00' }],
  pauseOnBattery: true,
  userIdleMinutes: 10,
  maxCpuLoad: 80,
  maxGpuTemperature: 85,
};

/** A well-formed answer as the native side sends it, with `over` laid over it. */
function answer(over: Record<string, unknown> = {}): Record<string, unknown> {
  return {
    paused: true,
    manual: false,
    reason: 'on battery power',
    since: '2026-03-03T13:03:00Z',
    unreadable: [],
    conditions: JSON.parse(JSON.stringify(CONDITIONS)),
    ...over,
  };
}

function withConditions(over: Record<string, unknown>) {
  return answer({ conditions: { ...JSON.parse(JSON.stringify(CONDITIONS)), ...over } });
}

const WORKING: WorkState = {
  paused: false, manual: false, reason: null, since: null, unreadable: [], conditions: noConditions(),
};

describe('reading the work state', () => {
  it('reads a whole answer as it is', () => {
    expect(parseWorkState(answer())).toEqual({
      paused: true, manual: false, reason: 'on battery power', since: '2026-03-03T13:03:00Z', unreadable: [], conditions: CONDITIONS,
    });
    expect(parseWorkState({ ...WORKING })).toEqual(WORKING);
  });

  it.each([
    ['nothing', null],
    ['a text', 'paused'],
    ['a list', [answer()]],
    ['paused not a yes or no', answer({ paused: 'true' })],
    ['manual missing', answer({ manual: undefined })],
    ['reason a number', answer({ reason: 5 })],
    ['since not a time', answer({ since: 'yesterday' })],
    ['since without a zone', answer({ since: '2026-03-03T13:03:00' })],
    ['since a date that does not exist', answer({ since: '2026-13-45T13:03:00Z' })],
    ['since a number', answer({ since: 1700000000 })],
    ['unreadable not a list', answer({ unreadable: 'pauseOnBattery' })],
    ['unreadable holding a non-text', answer({ unreadable: [1] })],
    ['conditions missing', answer({ conditions: undefined })],
    ['a condition missing', answer({ conditions: { schedule: null, pauseOnBattery: false, userIdleMinutes: null, maxCpuLoad: null } })],
    ['schedule with no window', withConditions({ schedule: [] })],
    ['schedule not a list', withConditions({ schedule: {} })],
    ['a window without days', withConditions({ schedule: [{ days: [], start: '08:00', end: '09:00' }] })],
    ['a day twice', withConditions({ schedule: [{ days: ['mon', 'mon'], start: '08:00', end: '09:00' }] })],
    ['an unknown day', withConditions({ schedule: [{ days: ['Mon'], start: '08:00', end: '09:00' }] })],
    ['a time without its leading zero', withConditions({ schedule: [{ days: ['mon'], start: '8:00', end: '09:00' }] })],
    ['a time past 24:00', withConditions({ schedule: [{ days: ['mon'], start: '08:00', end: '24:01' }] })],
    ['a window that starts where it ends', withConditions({ schedule: [{ days: ['mon'], start: '08:00', end: '08:00' }] })],
    ['battery as a text', withConditions({ pauseOnBattery: 'yes' })],
    ['idle minutes 0', withConditions({ userIdleMinutes: 0 })],
    ['idle minutes above a day', withConditions({ userIdleMinutes: 1441 })],
    ['CPU load below 10', withConditions({ maxCpuLoad: 9 })],
    ['CPU load above 100', withConditions({ maxCpuLoad: 101 })],
    ['CPU load not whole', withConditions({ maxCpuLoad: 50.5 })],
    ['CPU load as a text', withConditions({ maxCpuLoad: '50' })],
    ['GPU limit below 40', withConditions({ maxGpuTemperature: 39 })],
    ['GPU limit above 110', withConditions({ maxGpuTemperature: 111 })],
  ])('%s: not a state', (_name, v) => {
    expect(parseWorkState(v)).toBeNull();
  });

  it.each([
    ['names it does not know are left out, duplicates once',
      answer({ unreadable: ['maxGpuTemperature', 'fanSpeed', 'pauseOnBattery', 'pauseOnBattery'] }), { unreadable: ['pauseOnBattery', 'maxGpuTemperature'] }],
    ['a reason while working is dropped', answer({ paused: false, reason: 'on battery power' }), { reason: null }],
    ['a reason is made one printable line', answer({ reason: 'on battery\n\u001b[31mpower' }), { reason: 'on battery [31mpower' }],
    ['an empty reason is none', answer({ reason: '  ' }), { reason: null }],
    ['a time with an offset and fractions', answer({ since: '2026-03-03T14:03:00.250+01:00' }), { since: '2026-03-03T14:03:00.250+01:00' }],
    ['a time with nine fraction digits', answer({ since: '2026-03-03T13:03:00.123456789Z' }), { since: '2026-03-03T13:03:00.123456789Z' }],
    ['the widest limits', withConditions({ userIdleMinutes: 1440, maxCpuLoad: 10, maxGpuTemperature: 110 }),
      { conditions: { ...CONDITIONS, userIdleMinutes: 1440, maxCpuLoad: 10, maxGpuTemperature: 110 } }],
  ])('%s', (_name, v, expected) => {
    expect(parseWorkState(v)).toMatchObject(expected);
  });
});

describe('schedule windows', () => {
  it.each([
    ['an ordinary day', ['mon'], '09:00', '17:00', null],
    ['overnight', ['fri', 'sat'], '22:00', '07:00', null],
    ['the whole day', ['sun'], '00:00', '24:00', null],
    ['until midnight', ['mon'], '18:00', '24:00', null],
    ['from the end of the day into the next', ['mon'], '24:00', '06:00', null],
    ['start equals end', ['mon'], '08:00', '08:00', 'the start and the end must differ'],
    ['start equals end at midnight', ['mon'], '24:00', '24:00', 'the start and the end must differ'],
    ['no days', [], '08:00', '09:00', 'choose at least one day'],
    ['a day twice', ['mon', 'tue', 'mon'], '08:00', '09:00', 'Mon is chosen twice'],
    ['not a day', ['monday'], '08:00', '09:00', 'a day must be one of mon, tue, wed, thu, fri, sat, sun'],
    ['past 24:00', ['mon'], '08:00', '24:01', 'the end must be a time from 00:00 to 24:00 (HH:MM)'],
    ['minute 60', ['mon'], '23:60', '08:00', 'the start must be a time from 00:00 to 24:00 (HH:MM)'],
    ['hour 25', ['mon'], '25:00', '08:00', 'the start must be a time from 00:00 to 24:00 (HH:MM)'],
    ['one hour digit', ['mon'], '7:00', '08:00', 'the start must be a time from 00:00 to 24:00 (HH:MM)'],
    ['seconds', ['mon'], '07:00:00', '08:00', 'the start must be a time from 00:00 to 24:00 (HH:MM)'],
    ['empty', ['mon'], '07:00', '', 'the end must be a time from 00:00 to 24:00 (HH:MM)'],
  ])('%s', (_name, days, start, end, problem) => {
    expect(windowProblem({ days, start, end })).toBe(problem);
  });

  it.each([
    ['22:00', '07:00', true],
    ['24:00', '06:00', true],
    ['09:00', '17:00', false],
    ['00:00', '24:00', false],
    ['09:00', 'x', false],
  ])('%s to %s runs into the next day: %s', (start, end, overnight) => {
    expect(isOvernight({ start, end })).toBe(overnight);
  });

  it('days stay in week order whichever is turned on first', () => {
    expect(toggleDay(['fri'], 'mon')).toEqual(['mon', 'fri']);
    expect(toggleDay(['mon', 'fri'], 'mon')).toEqual(['fri']);
    expect(toggleDay([], 'sun')).toEqual(['sun']);
  });
});

describe('what the bar says', () => {
  // Local times, as the operator's clock shows them.
  const at = (y: number, mo: number, d: number, h: number, mi: number) => new Date(y, mo - 1, d, h, mi).toISOString();
  const NOW = new Date(2026, 2, 3, 18, 30);

  it.each([
    ['today', at(2026, 3, 3, 14, 3), 'on battery power', NOW, 'Paused since 14:03 · on battery power'],
    ['early this morning', at(2026, 3, 3, 0, 5), 'outside the work hours', NOW, 'Paused since 00:05 · outside the work hours'],
    ['yesterday', at(2026, 3, 2, 14, 3), 'GPU above 85 °C', NOW, 'Paused since Mar 2, 14:03 · GPU above 85 °C'],
    ['a minute before midnight, seen just after it', at(2026, 3, 2, 23, 59), 'the computer is in use', new Date(2026, 2, 3, 0, 1),
      'Paused since Mar 2, 23:59 · the computer is in use'],
    ['last year', at(2025, 12, 31, 23, 59), 'paused by the operator', NOW, 'Paused since Dec 31, 2025, 23:59 · paused by the operator'],
    ['no time known', null, 'CPU load above 90%', NOW, 'Paused · CPU load above 90%'],
    ['no reason given', at(2026, 3, 3, 14, 3), null, NOW, 'Paused since 14:03'],
  ])('%s', (_name, since, reason, now, line) => {
    const view = pausedView({ ...WORKING, paused: true, since, reason }, now);
    expect(view?.line).toBe(line);
    expect(view?.reason).toBe(reason ?? '');
  });

  it('says nothing while working or before the state is known', () => {
    expect(pausedView(WORKING, NOW)).toBeNull();
    expect(pausedView(null, NOW)).toBeNull();
  });

  it('reads the native side\'s nine fraction digits', () => {
    expect(timeOf('2026-03-03T13:03:59.999999999Z')?.toISOString()).toBe('2026-03-03T13:03:59.999Z');
    expect(timeOf('2026-03-03T13:03:59,5Z')).toBeNull();
  });

  it('shows the date of a moment that is not today', () => {
    expect(momentText(new Date(2026, 0, 9, 7, 5), new Date(2026, 0, 9, 23, 0))).toBe('07:05');
    expect(momentText(new Date(2026, 0, 9, 7, 5), new Date(2026, 0, 10, 0, 0))).toBe('Jan 9, 07:05');
  });

  it.each([
    ['working', WORKING, 'pause'],
    ['unknown', null, 'pause'],
    ['paused by the operator', { ...WORKING, paused: true, manual: true, reason: 'paused by the operator' }, 'resume'],
    // A condition's pause is offered the operator's own on top of it.
    ['paused by a condition', { ...WORKING, paused: true, reason: 'on battery power' }, 'pause'],
    ['both', { ...WORKING, paused: true, manual: true, reason: 'paused by the operator' }, 'resume'],
  ])('button while %s: %s', (_name, state, action) => {
    expect(actionFor(state as WorkState | null)).toBe(action);
  });

  it.each([
    [false, WORKING, { label: 'Offline', tone: 'muted' }],
    [false, { ...WORKING, paused: true }, { label: 'Offline', tone: 'muted' }],
    [true, WORKING, { label: 'Online', tone: 'good' }],
    [true, null, { label: 'Online', tone: 'good' }],
    [true, { ...WORKING, paused: true }, { label: 'Paused', tone: 'warn' }],
  ])('node status, connected %s', (connected, state, expected) => {
    expect(nodeStatus(connected, state)).toEqual(expected);
  });

  const paused = (reason: string | null): WorkState => ({ ...WORKING, paused: true, reason });
  it.each([
    ['first state, working', null, WORKING, null],
    ['first state, paused', null, paused('on battery power'), 'Node paused: on battery power'],
    ['pause', WORKING, paused('paused by the operator'), 'Node paused: paused by the operator'],
    ['another reason', paused('paused by the operator'), paused('on battery power'), 'Node paused: on battery power'],
    ['same reason, other conditions', paused('on battery power'), { ...paused('on battery power'), unreadable: ['maxCpuLoad' as const] }, null],
    ['resume', paused('on battery power'), WORKING, 'Node working again'],
    ['still working', WORKING, { ...WORKING, conditions: CONDITIONS }, null],
  ])('log line: %s', (_name, before, after, line) => {
    expect(workLogLine(before as WorkState | null, after)).toBe(line);
  });
});

const holder = (work: WorkState | null = WORKING): WorkHolder => ({ work, workError: null });

describe('pause and resume', () => {
  const PAUSED = answer({ manual: true, reason: 'paused by the operator' });

  it.each([
    ['pause', 'agent:pause', { value: PAUSED }, parseWorkState(PAUSED), ''],
    ['pause', 'agent:pause', { error: 'the agent is shutting down' }, WORKING, 'Could not pause: the agent is shutting down'],
    ['pause', 'agent:pause', { value: { paused: 'yes' } }, WORKING, 'Could not pause: the agent sent no readable answer'],
    ['pause', 'agent:pause', { value: null }, WORKING, 'Could not pause: the agent sent no readable answer'],
    ['resume', 'agent:resume', { value: { ...WORKING } }, WORKING, ''],
    ['resume', 'agent:resume', { error: new Error('bridge gone') }, WORKING, 'Could not resume: bridge gone'],
  ] as const)('%s via %s, answered %j', async (action, channel, reply, work, error) => {
    const { bridge, calls, answerNext } = scriptedBridge([reply as Answer]);
    const h = holder();
    const control = newWorkControl();
    const running = requestWork(bridge, h, control, action);
    expect(control.busy).toBe(true);
    // A second press while the first is on its way asks nothing.
    await requestWork(bridge, h, control, action);
    answerNext();
    await running;
    expect(calls).toEqual([[channel, undefined]]);
    expect(h.work).toEqual(work);
    expect(control).toEqual({ busy: false, error });
  });

  it('a failure is cleared by the next call that works', async () => {
    const { bridge, answerNext } = scriptedBridge([{ error: 'busy' }, { value: PAUSED }]);
    const h = holder();
    const control = newWorkControl();
    const first = requestWork(bridge, h, control, 'pause');
    answerNext();
    await first;
    expect(control.error).toBe('Could not pause: busy');
    const second = requestWork(bridge, h, control, 'pause');
    expect(control.error).toBe('');
    answerNext();
    await second;
    expect(h.work?.manual).toBe(true);
  });

  it('without a native side nothing is asked', async () => {
    const h = holder();
    const control = newWorkControl();
    await requestWork(null, h, control, 'pause');
    expect(h.work).toBe(WORKING);
    expect(control).toEqual(newWorkControl());
  });
});

describe('the shared state', () => {
  it.each([
    ['an answer', { value: answer() }, parseWorkState(answer()), null],
    ['a rejection', { error: 'the agent is starting' }, null, 'the agent is starting'],
    ['an unreadable answer', { value: { paused: true } }, null, 'the agent sent no readable answer'],
  ])('read at start: %s', async (_name, reply, work, workError) => {
    const { bridge, answerNext } = scriptedBridge([reply as Answer]);
    const h = holder(null);
    const loading = loadWorkState(bridge, h);
    answerNext();
    await loading;
    expect(h).toEqual({ work, workError });
  });

  it('an event replaces the state; one that cannot be read changes nothing', () => {
    const state = initialSharedState();
    state.workError = 'the agent is starting';
    applyAgentEvent(state, { event: 'work:state', payload: answer() }, 1);
    expect(state.work).toEqual(parseWorkState(answer()));
    expect(state.workError).toBeNull();
    for (const payload of [null, {}, answer({ paused: 1 }), withConditions({ maxCpuLoad: 5 })]) {
      applyAgentEvent(state, { event: 'work:state', payload }, 2);
      expect(state.work?.reason).toBe('on battery power');
    }
    applyAgentEvent(state, { event: 'work:state', payload: { ...WORKING } }, 3);
    expect(state.work).toEqual(WORKING);
  });
});

describe('editing the conditions', () => {
  const base = (): WorkDraft => draftOf(noConditions());

  it('every condition is off at first, with values ready for when it is turned on', () => {
    const d = base();
    expect(d).toMatchObject({ scheduleOn: false, pauseOnBattery: false, idleOn: false, cpuOn: false, gpuOn: false });
    expect(d.windows).toEqual([newWindow()]);
    expect(checkDraft(d)).toEqual({ conditions: noConditions(), problems: { windows: [null] } });
  });

  it('the saved conditions come back from their form unchanged', () => {
    expect(checkDraft(draftOf(CONDITIONS)).conditions).toEqual(CONDITIONS);
  });

  it.each<[string, Partial<WorkDraft>, WorkConditions | null, Record<string, unknown>]>([
    ['values typed while a condition is off are not saved', { idleMinutes: 'x', cpuLimit: '5', gpuLimit: '' }, noConditions(), {}],
    ['limits with spaces around', { idleOn: true, idleMinutes: ' 15 ', cpuOn: true, cpuLimit: '100', gpuOn: true, gpuLimit: '40' },
      { ...noConditions(), userIdleMinutes: 15, maxCpuLoad: 100, maxGpuTemperature: 40 }, {}],
    ['idle minutes 0', { idleOn: true, idleMinutes: '0' }, null, { userIdleMinutes: 'Enter whole minutes from 1 to 1440.' }],
    ['idle minutes not whole', { idleOn: true, idleMinutes: '1.5' }, null, { userIdleMinutes: 'Enter whole minutes from 1 to 1440.' }],
    ['CPU limit 9', { cpuOn: true, cpuLimit: '9' }, null, { maxCpuLoad: 'Enter a whole percent from 10 to 100.' }],
    ['CPU limit negative', { cpuOn: true, cpuLimit: '-50' }, null, { maxCpuLoad: 'Enter a whole percent from 10 to 100.' }],
    ['GPU limit 111', { gpuOn: true, gpuLimit: '111' }, null, { maxGpuTemperature: 'Enter whole degrees from 40 to 110.' }],
    ['GPU limit empty', { gpuOn: true, gpuLimit: '' }, null, { maxGpuTemperature: 'Enter whole degrees from 40 to 110.' }],
    ['schedule on with the first row', { scheduleOn: true },
      { ...noConditions(), schedule: [{ days: ['mon', 'tue', 'wed', 'thu', 'fri', 'sat', 'sun'], start: '22:00', end: '07:00' }] }, { windows: [null] }],
    ['schedule on without rows', { scheduleOn: true, windows: [] }, null,
      { schedule: 'Add at least one time window, or turn the schedule off.', windows: [] }],
    ['rows of a schedule that is off are not saved', { windows: [{ days: [], start: 'x', end: 'x' }] }, noConditions(), { windows: [null] }],
    ['each row says what is wrong with it', {
      scheduleOn: true,
      windows: [
        { days: ['mon'], start: '08:00', end: '08:00' },
        { days: [], start: '08:00', end: '09:00' },
        { days: ['sat'], start: ' 23:00', end: '24:00 ' },
        { days: ['sun'], start: '08:00', end: '24:30' },
      ],
    }, null, {
      windows: [
        'The start and the end must differ.',
        'Choose at least one day.',
        null,
        'The end must be a time from 00:00 to 24:00 (HH:MM).',
      ],
    }],
  ])('%s', (_name, over, conditions, problems) => {
    const check = checkDraft({ ...base(), ...over });
    expect(check.conditions).toEqual(conditions);
    expect(check.problems).toMatchObject(problems);
  });
});

describe('saving the conditions', () => {
  it.each([
    ['saved', { value: withConditions({ maxCpuLoad: 90 }) }, { saved: true, error: '' }, 90],
    ['refused', { error: 'workConditions.schedule[0].start must be a time HH:MM' },
      { saved: false, error: 'Could not save: workConditions.schedule[0].start must be a time HH:MM' }, 80],
    ['not written', { error: 'cannot write config.json: No space left on device' },
      { saved: false, error: 'Could not save: cannot write config.json: No space left on device' }, 80],
    ['an unreadable answer', { value: 'ok' }, { saved: false, error: 'Could not save: the agent sent no readable answer' }, 80],
  ])('%s', async (_name, reply, expected, cpuAfter) => {
    const { bridge, calls, answerNext } = scriptedBridge([reply as Answer]);
    const h = holder(parseWorkState(answer()));
    const control = newSaveControl();
    const wanted = { ...CONDITIONS, maxCpuLoad: 90 };
    const saving = saveWorkConditions(bridge, h, control, wanted);
    expect(control.busy).toBe(true);
    answerNext();
    expect(await saving).toBe(expected.saved);
    expect(calls).toEqual([['agent:saveWorkConditions', wanted]]);
    expect(control).toEqual({ busy: false, ...expected });
    expect(h.work?.conditions.maxCpuLoad).toBe(cpuAfter);
  });
});
