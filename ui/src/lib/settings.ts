// Model selection rules of the Settings page. Names are compared with and without a
// trailing ":latest", and new selections are stored without it.

export interface Selection {
  selected: string[];
  defaultModel: string | null;
}

export function stripLatest(name: string): string {
  return name.endsWith(':latest') ? name.slice(0, -':latest'.length) : name;
}

export function isSelected(name: string, selected: readonly string[]): boolean {
  return selected.includes(name) || selected.includes(stripLatest(name));
}

export function isDefault(name: string, defaultModel: string | null): boolean {
  return defaultModel !== null && (defaultModel === name || defaultModel === stripLatest(name));
}

/** Checkbox of an installed model. */
export function toggleModel(sel: Selection, name: string): Selection {
  let selected = sel.selected.slice();
  if (selected.includes(name)) {
    selected = selected.filter((n) => n !== name);
  } else if (selected.includes(stripLatest(name))) {
    const bare = stripLatest(name);
    selected = selected.filter((n) => n !== bare);
  } else {
    selected.push(stripLatest(name));
  }
  let defaultModel = sel.defaultModel;
  if (selected.length === 0) defaultModel = null;
  else if (defaultModel !== null && !isSelected(defaultModel, selected)) defaultModel = selected[0];
  return { selected, defaultModel };
}

/** "Set default" on a model row. */
export function setDefaultModel(sel: Selection, name: string): Selection {
  const selected = sel.selected.slice();
  let target = name;
  if (!selected.includes(name)) {
    target = stripLatest(name);
    if (!selected.includes(target)) selected.push(target);
  }
  return { selected, defaultModel: target };
}

/** True when the selection or the default differs from the saved copies (order ignored). */
export function isChanged(current: Selection, saved: Selection): boolean {
  // Compared element by element rather than as one joined text, so that a name holding
  // the separator cannot make two different selections look equal.
  const a = current.selected.slice().sort();
  const b = saved.selected.slice().sort();
  const sameSelection = a.length === b.length && a.every((n, i) => n === b[i]);
  return !sameSelection || (current.defaultModel ?? null) !== (saved.defaultModel ?? null);
}

export type SaveStatus = 'idle' | 'success' | 'partial' | 'error';

export function saveStatusText(status: SaveStatus, error: string): string {
  switch (status) {
    case 'success':
      return 'Saved · re-registered with the network.';
    case 'partial':
      // The reason the registration did not happen, when the agent gave one.
      return error ? `Saved locally. Network re-registration pending: ${error}` : 'Saved locally. Network re-registration pending.';
    case 'error':
      return `Save failed: ${error}`;
    default:
      return 'Changes apply to future incoming tasks once saved.';
  }
}
