// Interface translations: one current language per window, lookups with English fallback,
// re-render of subscribed components, and the tray labels handed to the core.
import { useCallback, useEffect, useState } from "react";
import type { Settings } from "./commands";
import { invoke } from "./ipc";
import { TABLES } from "./translations";
import { en } from "./translations/en";

export type { TranslationKey } from "./translations";

let current = "en";
const listeners: Array<() => void> = [];

const english: Record<string, string> = en;

export function t(key: string): string {
  const table: Record<string, string | undefined> = TABLES[current] ?? english;
  const text = table[key];
  if (text) return text;
  const fallback = english[key];
  if (fallback) return fallback;
  return key;
}

/** The code that takes effect for `code`: exact match, else its part before "-", else "en". */
export function resolveLanguage(code: string): string {
  if (Object.hasOwn(TABLES, code)) return code;
  const base = code.split("-")[0];
  if (Object.hasOwn(TABLES, base)) return base;
  return "en";
}

export function currentLanguage(): string {
  return current;
}

// The locale each table's dates and times are written in.
const LOCALES: Readonly<Record<string, string>> = {
  en: "en",
  zh: "zh-CN",
  "zh-CN": "zh-CN",
  "zh-TW": "zh-TW",
  ja: "ja",
  ko: "ko",
  fr: "fr",
  de: "de",
  es: "es",
};

/**
 * The locale dates and times are written in: the interface language's, with the region of the
 * web view's own language when that is the same language, so that en-GB keeps the day first.
 */
export function interfaceLocale(): string {
  const own = LOCALES[current] ?? "en";
  if (own.includes("-")) return own;
  const mine = typeof navigator === "undefined" ? [] : (navigator.languages ?? [navigator.language]);
  for (const tag of mine) {
    if (typeof tag !== "string" || tag.split("-")[0].toLowerCase() !== own) continue;
    try {
      return Intl.getCanonicalLocales(tag)[0] ?? own;
    } catch {
      // not a tag Intl reads
    }
  }
  return own;
}

export function setLanguage(code: string): void {
  current = resolveLanguage(code);
  for (const listener of [...listeners]) listener();
  invoke("update_tray_language", {
    settingsText: t("tray.settings"),
    historyText: t("tray.history"),
    accountText: t("tray.account"),
    aboutText: t("tray.about"),
    checkUpdatesText: t("about.check_updates"),
    quitText: t("tray.quit"),
  }).catch(() => {});
}

/** Applies the `interface_language` of a settings map that was read; missing or empty changes nothing. */
export function applyStoredLanguage(settings: Settings | null | undefined): void {
  const code = settings?.interface_language;
  if (typeof code === "string" && code !== "") setLanguage(code);
}

/**
 * Subscribes the component to language changes without reading the setting: for a component
 * that reads the settings map itself and applies the language from it.
 */
export function useLanguageListener() {
  const [, setRenders] = useState(0);
  useEffect(() => {
    const listener = () => setRenders((n) => n + 1);
    listeners.push(listener);
    return () => {
      const at = listeners.indexOf(listener);
      if (at >= 0) listeners.splice(at, 1);
    };
  }, []);
  const changeLanguage = useCallback((code: string) => setLanguage(code), []);
  return { t, changeLanguage, currentLang: current };
}

/** Subscribes the component to language changes and applies the stored language once per mount. */
export function useInterfaceLanguage() {
  const language = useLanguageListener();
  useEffect(() => {
    invoke("get_settings")
      .then(applyStoredLanguage)
      .catch(() => {});
  }, []);
  return language;
}
