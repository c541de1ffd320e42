// Direct probe of the local engine, used when the native side cannot tell whether it
// runs. This is the page's only request that leaves the page's own origin.
export const ENGINE_TAGS_URL = 'http://127.0.0.1:11434/api/tags';

export interface ProbedModel {
  name: string;
  size: number;
}

/** Installed models when the engine answers within `timeoutMs`; throws otherwise. */
export async function probeEngine(timeoutMs: number): Promise<ProbedModel[]> {
  const ctrl = new AbortController();
  const timer = setTimeout(() => ctrl.abort(), timeoutMs);
  try {
    const res = await fetch(ENGINE_TAGS_URL, { signal: ctrl.signal, cache: 'no-store' });
    if (!res.ok) throw new Error(`engine answered ${res.status}`);
    const body: unknown = await res.json().catch(() => ({}));
    const models = (body as any)?.models;
    if (!Array.isArray(models)) return [];
    return models
      .filter((m: any) => m && typeof m.name === 'string')
      .map((m: any) => ({ name: m.name as string, size: Number.isFinite(Number(m.size)) ? Number(m.size) : 0 }));
  } finally {
    clearTimeout(timer);
  }
}
