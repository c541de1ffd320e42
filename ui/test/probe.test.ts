import { afterEach, describe, expect, it, vi } from 'vitest';
import { ENGINE_TAGS_URL, probeEngine } from '../src/lib/probe';

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

function answer(status: number, body: unknown) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), { status });
}

describe('direct engine probe', () => {
  it('asks the fixed local address and keeps named models with their sizes', async () => {
    const fetchMock = vi.fn(async () =>
      answer(200, { models: [{ name: 'a:1', size: 5 }, { name: 'b' }, { size: 3 }, null, { name: 'c', size: 'x' }] }),
    );
    vi.stubGlobal('fetch', fetchMock);
    await expect(probeEngine(3000)).resolves.toEqual([
      { name: 'a:1', size: 5 },
      { name: 'b', size: 0 },
      { name: 'c', size: 0 },
    ]);
    expect((fetchMock.mock.calls[0] as unknown[])[0]).toBe(ENGINE_TAGS_URL);
    expect(ENGINE_TAGS_URL).toBe('http://127.0.0.1:11434/api/tags');
  });

  it.each([
    ['a body that is not JSON', answer(200, 'not json'), []],
    ['no models member', answer(200, {}), []],
  ])('counts %s as running without models', async (_n, res, out) => {
    vi.stubGlobal('fetch', vi.fn(async () => res));
    await expect(probeEngine(3000)).resolves.toEqual(out);
  });

  it('fails on a non-2xx answer and on a refused connection', async () => {
    vi.stubGlobal('fetch', vi.fn(async () => answer(500, {})));
    await expect(probeEngine(3000)).rejects.toThrow();
    vi.stubGlobal('fetch', vi.fn(async () => { throw new TypeError('Failed to fetch'); }));
    await expect(probeEngine(3000)).rejects.toThrow();
  });

  it('gives up after its time limit', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('fetch', vi.fn((_url: string, init: RequestInit) =>
      new Promise((_resolve, reject) => {
        init.signal?.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')));
      })));
    const p = probeEngine(3000);
    const settled = vi.fn();
    p.catch(settled);
    await vi.advanceTimersByTimeAsync(2999);
    expect(settled).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    await expect(p).rejects.toThrow();
  });
});
