// Translation targets offered by the language picker. The value is what the engine gets as
// `translateTo` and what the setting `translation_target` stores.

export interface TargetLanguage {
  value: string;
  label: string;
}

const own = (name: string): TargetLanguage => ({ value: name, label: name });

export const POPULAR_TARGETS: readonly TargetLanguage[] = [
  "English",
  "简体中文",
  "繁体中文",
  "日本語",
  "한국어",
  "Español",
  "Français",
  "Deutsch",
  "Português",
  "Tiếng Việt",
  "हिन्दी",
  "العربية",
].map(own);

// [English name, own name]; entries without an own name show the English name alone.
const ALL: [string, string?][] = [
  ["Afrikaans"],
  ["Albanian", "Shqip"],
  ["Amharic", "አማርኛ"],
  ["Arabic", "العربية"],
  ["Armenian", "Հայերեն"],
  ["Assamese", "অসমীয়া"],
  ["Azerbaijani", "Azərbaycan"],
  ["Bashkir", "Башҡорт"],
  ["Basque", "Euskara"],
  ["Belarusian", "Беларуская"],
  ["Bengali", "বাংলা"],
  ["Bosnian", "Bosanski"],
  ["Breton", "Brezhoneg"],
  ["Bulgarian", "Български"],
  ["Cantonese", "粵語"],
  ["Catalan", "Català"],
  ["Chinese Simplified", "简体中文"],
  ["Chinese Traditional", "繁体中文"],
  ["Croatian", "Hrvatski"],
  ["Czech", "Čeština"],
  ["Danish", "Dansk"],
  ["Dutch", "Nederlands"],
  ["Estonian", "Eesti"],
  ["Faroese", "Føroyskt"],
  ["Finnish", "Suomi"],
  ["French", "Français"],
  ["Galician", "Galego"],
  ["Georgian", "ქართული"],
  ["German", "Deutsch"],
  ["Greek", "Ελληνικά"],
  ["Gujarati", "ગુજરાતી"],
  ["Haitian Creole", "Kreyòl"],
  ["Hausa"],
  ["Hawaiian", "ʻŌlelo Hawaiʻi"],
  ["Hebrew", "עברית"],
  ["Hindi", "हिन्दी"],
  ["Hungarian", "Magyar"],
  ["Icelandic", "Íslenska"],
  ["Indonesian", "Bahasa Indonesia"],
  ["Italian", "Italiano"],
  ["Japanese", "日本語"],
  ["Javanese", "Basa Jawa"],
  ["Kannada", "ಕನ್ನಡ"],
  ["Kazakh", "Қазақ"],
  ["Khmer", "ភាសាខ្មែរ"],
  ["Korean", "한국어"],
  ["Lao", "ລາວ"],
  ["Latvian", "Latviešu"],
  ["Lingala"],
  ["Lithuanian", "Lietuvių"],
  ["Luxembourgish", "Lëtzebuergesch"],
  ["Macedonian", "Македонски"],
  ["Malagasy"],
  ["Malay", "Bahasa Melayu"],
  ["Malayalam", "മലയാളം"],
  ["Maltese", "Malti"],
  ["Maori", "Te Reo Māori"],
  ["Marathi", "मराठी"],
  ["Mongolian", "Монгол"],
  ["Myanmar", "မြန်မာ"],
  ["Nepali", "नेपाली"],
  ["Norwegian", "Norsk"],
  ["Nynorsk"],
  ["Occitan"],
  ["Pashto", "پښتو"],
  ["Persian", "فارسی"],
  ["Polish", "Polski"],
  ["Portuguese", "Português"],
  ["Punjabi", "ਪੰਜਾਬੀ"],
  ["Romanian", "Română"],
  ["Russian", "Русский"],
  ["Sanskrit", "संस्कृतम्"],
  ["Serbian", "Српски"],
  ["Shona", "chiShona"],
  ["Sindhi", "سنڌي"],
  ["Sinhala", "සිංහල"],
  ["Slovak", "Slovenčina"],
  ["Slovenian", "Slovenščina"],
  ["Somali", "Soomaali"],
  ["Spanish", "Español"],
  ["Sundanese", "Basa Sunda"],
  ["Swahili", "Kiswahili"],
  ["Swedish", "Svenska"],
  ["Tagalog"],
  ["Tajik", "Тоҷикӣ"],
  ["Tamil", "தமிழ்"],
  ["Tatar", "Татар"],
  ["Telugu", "తెలుగు"],
  ["Thai", "ไทย"],
  ["Tibetan", "བོད་སྐད"],
  ["Turkish", "Türkçe"],
  ["Turkmen", "Türkmen"],
  ["Ukrainian", "Українська"],
  ["Urdu", "اردو"],
  ["Uzbek", "Oʻzbek"],
  ["Vietnamese", "Tiếng Việt"],
  ["Welsh", "Cymraeg"],
  ["Yiddish", "ייִדיש"],
  ["Yoruba", "Yorùbá"],
];

export const ALL_TARGETS: readonly TargetLanguage[] = ALL.map(([value, name]) => ({
  value,
  label: name ? `${value} / ${name}` : value,
}));

const BADGES: Readonly<Record<string, string>> = {
  English: "EN",
  简体中文: "中",
  繁体中文: "繁",
  日本語: "日",
  한국어: "한",
  Español: "ES",
  Français: "FR",
  Deutsch: "DE",
  Português: "PT",
  "Tiếng Việt": "VI",
  हिन्दी: "HI",
  العربية: "AR",
  Cantonese: "粤",
};

/** The badge on the translation button. */
export function shortCode(value: string): string {
  return Object.hasOwn(BADGES, value) ? BADGES[value] : value.slice(0, 2).toUpperCase();
}

/** Both lists, each kept in its order, narrowed to entries whose value or label holds the query. */
export function filterTargets(search: string): { popular: TargetLanguage[]; all: TargetLanguage[] } {
  const query = search.trim().toLowerCase();
  const keep = (list: readonly TargetLanguage[]) =>
    query === ""
      ? [...list]
      : list.filter((l) => l.value.toLowerCase().includes(query) || l.label.toLowerCase().includes(query));
  return { popular: keep(POPULAR_TARGETS), all: keep(ALL_TARGETS) };
}
