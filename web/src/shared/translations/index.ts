import { de } from "./de";
import { en, type Table } from "./en";
import { es } from "./es";
import { fr } from "./fr";
import { ja } from "./ja";
import { ko } from "./ko";
import { zh } from "./zh";
import { zhTW } from "./zh-TW";

export type { Table, TranslationKey } from "./en";

/** The nine language codes and the table each one shows. */
export const TABLES: Readonly<Record<string, Table>> = {
  en,
  zh,
  "zh-CN": zh,
  "zh-TW": zhTW,
  ja,
  ko,
  fr,
  de,
  es,
};

/** The choice in the Settings tab, in its order. */
export const INTERFACE_LANGUAGES: ReadonlyArray<{ code: string; label: string }> = [
  { code: "en", label: "English" },
  { code: "es", label: "Español" },
  { code: "fr", label: "Français" },
  { code: "de", label: "Deutsch" },
  { code: "ja", label: "日本語" },
  { code: "ko", label: "한국어" },
  { code: "zh-CN", label: "中文 (简体)" },
  { code: "zh-TW", label: "中文 (繁體)" },
];
