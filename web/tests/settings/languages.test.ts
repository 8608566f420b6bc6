import { describe, expect, it } from "vitest";
import {
  INTERFACE_LANGUAGES,
  POPULAR_VOICE_LANGUAGES,
  shownVoiceLanguage,
  VOICE_LANGUAGE_GROUPS,
  VOICE_LANGUAGES,
} from "../../src/settings/languages";

describe("voice languages", () => {
  const codes = VOICE_LANGUAGES.map((l) => l.code);

  it("are the recogniser's 100 codes, unique and in plain character order", () => {
    expect(codes).toHaveLength(100);
    expect(new Set(codes).size).toBe(100);
    expect([...codes].sort()).toEqual(codes);
    expect(codes.slice(27, 31)).toEqual(["gu", "ha", "haw", "he"]);
    expect(codes).toEqual(expect.arrayContaining(["jw", "no", "nn", "yue"]));
    expect(codes).not.toContain("jv");
    for (const code of codes) expect(code).toMatch(/^([a-z]{2}|haw|yue)$/);
  });

  it("carry the English name for all but the 32 own-name-only labels", () => {
    const bare = VOICE_LANGUAGES.filter((l) => !/ \([A-Z][a-z]+\)$/.test(l.label)).map((l) => l.code);
    expect(bare).toEqual(
      "af az be bg bs ca cs da de en es fr ha haw ht id it ja ko lb ln mg mi nn oc pt ru sn tk tl vi yo".split(" "),
    );
    const label = (code: string) => VOICE_LANGUAGES.find((l) => l.code === code)?.label;
    expect([label("am"), label("jw"), label("no"), label("yue"), label("haw"), label("ht")]).toEqual([
      "አማርኛ (Amharic)",
      "Basa Jawa (Javanese)",
      "Norsk (Norwegian)",
      "粵語 (Cantonese)",
      "ʻŌlelo Hawaiʻi",
      "Kreyòl ayisyen",
    ]);
  });

  it("group the 12 popular ones first, then the other 88 once each", () => {
    const [popular, rest] = VOICE_LANGUAGE_GROUPS;
    expect(popular.map((l) => l.code)).toEqual([
      "en",
      "es",
      "fr",
      "de",
      "pt",
      "it",
      "ja",
      "ko",
      "ru",
      "zh",
      "ar",
      "hi",
    ]);
    expect(popular.find((l) => l.code === "zh")?.label).toBe("中文");
    expect(rest).toHaveLength(88);
    expect([rest[0].code, rest[rest.length - 1].code]).toEqual(["af", "yue"]);
    expect(new Set([...popular, ...rest].map((l) => l.code)).size).toBe(100);
    expect(popular).toBe(POPULAR_VOICE_LANGUAGES);
  });

  it.each([
    ["auto", ""],
    ["", ""],
    ["haw", "haw"],
  ])("a stored %j shows %j", (stored, shown) => {
    expect(shownVoiceLanguage(stored)).toBe(shown);
  });
});

it("interface languages are the eight of the settings tab, in order", () => {
  expect(INTERFACE_LANGUAGES.map((l) => `${l.code}:${l.label}`)).toEqual([
    "en:English",
    "es:Español",
    "fr:Français",
    "de:Deutsch",
    "ja:日本語",
    "ko:한국어",
    "zh-CN:中文 (简体)",
    "zh-TW:中文 (繁體)",
  ]);
});
