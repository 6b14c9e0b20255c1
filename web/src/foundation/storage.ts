// The only keys the page keeps in the web view's local storage, which every
// window of the application shares.
export const STORAGE_KEYS = {
  lang: 'corvane.lang',
  theme: 'corvane.theme',
  viewOnlyAck: 'corvane.viewOnlyAck',
  compareLayout: 'corvane.compareLayout',
  historyShowAuto: 'corvane.history.showAuto',
} as const;

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // Storage can be unavailable (private mode, quota); the choice then lasts
    // only for this page load.
  }
}

export type CompareLayout = 'slider' | 'side' | 'stack';

export function storedCompareLayout(): CompareLayout {
  const v = readStored(STORAGE_KEYS.compareLayout);
  return v === 'side' || v === 'stack' ? v : 'slider';
}

export function nextCompareLayout(current: CompareLayout): CompareLayout {
  return current === 'slider' ? 'side' : current === 'side' ? 'stack' : 'slider';
}

export function storedShowAuto(): boolean {
  return readStored(STORAGE_KEYS.historyShowAuto) !== '0';
}

export function storedViewOnlyAck(): boolean {
  return readStored(STORAGE_KEYS.viewOnlyAck) === '1';
}
