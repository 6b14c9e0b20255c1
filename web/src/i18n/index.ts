import i18next, { type TFunction } from 'i18next';
import { initReactI18next } from 'react-i18next';
import { getPluginTranslations } from '../commands';
import { inShell, shellEmit, shellListen } from '../foundation/shell';
import { readStored, STORAGE_KEYS, writeStored } from '../foundation/storage';
import en from './en.json';
import ja from './ja.json';

export type Language = 'ja' | 'en';
export const NAMESPACE = 'translation';
export const LANGUAGE_CHANGED_EVENT = 'corvane://language-changed';

export const catalogue = { ja: ja as Record<string, string>, en: en as Record<string, string> };

export function systemLanguage(tag: string = navigator.language): Language {
  return tag.toLowerCase().startsWith('ja') ? 'ja' : 'en';
}

/** The stored choice wins (even a hand-edited value), else the system language. */
export function initialLanguage(): string {
  return readStored(STORAGE_KEYS.lang) ?? systemLanguage();
}

export const i18n = i18next.createInstance();

void i18n.use(initReactI18next).init({
  resources: { ja: { [NAMESPACE]: catalogue.ja }, en: { [NAMESPACE]: catalogue.en } },
  lng: initialLanguage(),
  fallbackLng: 'en',
  ns: [NAMESPACE],
  defaultNS: NAMESPACE,
  // The tables are flat maps of dotted keys.
  keySeparator: false,
  nsSeparator: false,
  initAsync: false,
  showSupportNotice: false,
  returnNull: false,
  interpolation: {
    // Texts are plain text; React escapes what it renders.
    escapeValue: false,
  },
  // A value the caller did not pass leaves its placeholder as written.
  missingInterpolationHandler: (_text: string, match: RegExpExecArray) => match[0],
  react: { useSuspense: false },
});

export function t(key: string, values?: Record<string, unknown>): string {
  return String(i18n.t(key, values as never));
}

export type Translate = TFunction | ((key: string, values?: Record<string, unknown>) => string);

export function currentLanguage(): string {
  return i18n.language;
}

/** Whether a key has a text in the current language or in the English fallback. */
export function hasText(key: string): boolean {
  return i18n.exists(key);
}

/** Plugin texts only add keys; a built-in or earlier text is never replaced. */
export function mergePluginTexts(lang: string, texts: unknown): void {
  if (!texts || typeof texts !== 'object' || Array.isArray(texts)) return;
  const fresh: Record<string, string> = {};
  for (const [key, value] of Object.entries(texts as Record<string, unknown>)) {
    if (typeof value === 'string' && !i18n.getResource(lang, NAMESPACE, key)) fresh[key] = value;
  }
  i18n.addResourceBundle(lang, NAMESPACE, fresh, true, false);
}

export async function loadPluginTranslations(lang: string): Promise<void> {
  const texts = await getPluginTranslations(lang);
  mergePluginTexts(lang, texts);
}

export async function setLanguage(lang: Language): Promise<void> {
  writeStored(STORAGE_KEYS.lang, lang);
  await i18n.changeLanguage(lang);
  if (inShell) {
    try {
      await shellEmit(LANGUAGE_CHANGED_EVENT, lang);
    } catch (error) {
      console.error('Failed to broadcast language change', error);
    }
  }
}

/**
 * Registers the tables' language behaviour for this window: plugin texts for
 * every language shown, and following the language switches of other windows.
 */
export function setUpTranslations(): void {
  const load = (lang: string) => {
    // No handler on purpose: a failure is logged by the invoke wrapper and
    // reaches the page's unhandled-rejection log; the built-in texts stay.
    void loadPluginTranslations(lang);
  };
  const mark = (lang: string) => document.documentElement.setAttribute('lang', lang);
  mark(i18n.language);
  load(i18n.language);
  i18n.on('languageChanged', (lang) => {
    mark(lang);
    load(lang);
  });
  if (inShell) {
    void shellListen(LANGUAGE_CHANGED_EVENT, (payload) => {
      if (typeof payload === 'string' && payload !== i18n.language) void i18n.changeLanguage(payload);
    });
  }
}
