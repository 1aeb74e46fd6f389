// Local storage that never throws: the web view may refuse it, and the page must still work.

export const kOnboardedKey = 'tw-onboarded';

export function storeGet(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function storeSet(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // nothing to do: the value lives for this page load only
  }
}

// A stored JSON object, keeping the entries whose values pass `keep`; anything unreadable is empty.
export function parseRecord<T>(raw: string | null, keep: (v: unknown) => v is T): Record<string, T> {
  if (!raw) return {};
  try {
    const value: unknown = JSON.parse(raw);
    if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
    const out: Record<string, T> = {};
    for (const [k, v] of Object.entries(value as Record<string, unknown>)) if (keep(v)) out[k] = v;
    return out;
  } catch {
    return {};
  }
}
