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
