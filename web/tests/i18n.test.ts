import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { currentLanguage, interfaceLocale, resolveLanguage, setLanguage, t } from "../src/shared/i18n";
import { TABLES } from "../src/shared/translations";
import { en } from "../src/shared/translations/en";
import { installFakeShell, type FakeShell } from "../src/shared/testing";

const flush = () => new Promise((r) => setTimeout(r, 0));
const EN_KEYS = Object.keys(en);
const OTHERS = ["zh", "zh-TW", "ja", "ko", "fr", "de", "es"];

describe("translation tables", () => {
  it("hold every key in English's order", () => {
    // The count catches a key dropped from English together with its uses.
    expect(EN_KEYS).toHaveLength(133);
    expect(Object.keys(TABLES).sort()).toEqual(["de", "en", "es", "fr", "ja", "ko", "zh", "zh-CN", "zh-TW"]);
    expect(TABLES["zh-CN"]).toBe(TABLES.zh);
    // Japanese, Korean, French, German and Spanish have no word of their own for the vocabulary tab.
    for (const code of ["zh", "zh-TW"]) expect(Object.keys(TABLES[code]), code).toEqual(EN_KEYS);
    for (const code of ["ja", "ko", "fr", "de", "es"])
      expect(Object.keys(TABLES[code]), code).toEqual(EN_KEYS.filter((k) => k !== "nav.vocabulary"));
  });

  it("are written out in their own language, with placeholders and the product word kept", () => {
    // Words that the language itself writes like English.
    const sameAsEnglish = new Set(["de:about.website"]);
    for (const code of OTHERS) {
      for (const [key, text] of Object.entries(TABLES[code])) {
        expect(text, `${code} ${key}`).not.toBe("");
        if (!sameAsEnglish.has(`${code}:${key}`)) expect(text, `${code} ${key}`).not.toBe(en[key as keyof typeof en]);
        const braces = text!.match(/\{[^}]*\}/g) ?? [];
        const wantBraces = en[key as keyof typeof en].match(/\{[^}]*\}/g) ?? [];
        expect(braces, `${code} ${key}`).toEqual(wantBraces);
        expect(text!.includes("Murmelix"), `${code} ${key}`).toBe(en[key as keyof typeof en].includes("Murmelix"));
      }
    }
  });

  it("name no other platform than the one this build runs on", () => {
    for (const [code, table] of Object.entries(TABLES)) {
      for (const [key, text] of Object.entries(table)) expect(text, `${code} ${key}`).not.toMatch(/\bMac|Windows/);
    }
  });

  it.each([
    [
      "en",
      ["Settings", "History", "Account", "About", "Check for Updates", "Quit"],
      "Smart · cleans up rambling repetition",
      "Original · keeps your words as spoken",
    ],
    ["zh", ["设置", "历史记录", "账号", "关于", "检查更新", "退出"], "智能 · 合并啰嗦重复", "原话 · 尽量保留原话"],
    ["zh-TW", ["設定", "歷史紀錄", "帳號", "關於", "檢查更新", "結束"], "智慧 · 合併囉嗦重複", "原話 · 盡量保留原話"],
    [
      "ja",
      ["設定", "履歴", "アカウント", "このアプリについて", "アップデートを確認", "終了"],
      "スマート · 冗長な繰り返しを整理",
      "原文 · 話したまま保持",
    ],
    [
      "ko",
      ["설정", "기록", "계정", "정보", "업데이트 확인", "종료"],
      "스마트 · 군더더기 반복 정리",
      "원문 · 말한 그대로 유지",
    ],
    [
      "fr",
      ["Paramètres", "Historique", "Compte", "À propos", "Vérifier les mises à jour", "Quitter"],
      "Smart · supprime les répétitions inutiles",
      "Original · garde vos mots tels quels",
    ],
    [
      "de",
      ["Einstellungen", "Verlauf", "Konto", "Über", "Nach Updates suchen", "Beenden"],
      "Smart · entfernt überflüssige Wiederholungen",
      "Original · behält Ihre Worte unverändert",
    ],
    [
      "es",
      ["Configuración", "Historial", "Cuenta", "Acerca de", "Buscar actualizaciones", "Salir"],
      "Smart · elimina repeticiones innecesarias",
      "Original · mantiene tus palabras tal cual",
    ],
  ])("%s: tray labels and preset tooltips", (code, tray, smart, original) => {
    const table = TABLES[code];
    expect(
      ["tray.settings", "tray.history", "tray.account", "tray.about", "about.check_updates", "tray.quit"].map(
        (k) => table[k as keyof typeof en],
      ),
    ).toEqual(tray);
    expect([table["preset.smart"], table["preset.original"]]).toEqual([smart, original]);
  });

  it.each([
    ["zh", "词典", "立即更新 — v{version}", "下载中… {pct}%"],
    ["zh-TW", "詞典", "立即更新 — v{version}", "下載中… {pct}%"],
    ["ja", "Vocabulary", "今すぐ更新 — v{version}", "ダウンロード中… {pct}%"],
    ["ko", "Vocabulary", "지금 업데이트 — v{version}", "다운로드 중… {pct}%"],
    ["fr", "Vocabulary", "Installer la mise à jour — v{version}", "Téléchargement… {pct}%"],
    ["de", "Vocabulary", "Update installieren — v{version}", "Wird heruntergeladen… {pct}%"],
    ["es", "Vocabulary", "Instalar actualización — v{version}", "Descargando… {pct}%"],
  ])("%s: vocabulary label and the texts with placeholders", (code, vocabulary, install, downloading) => {
    const table = TABLES[code];
    setLanguage(code);
    expect([t("nav.vocabulary"), table["about.install_now"], table["about.downloading"]]).toEqual([
      vocabulary,
      install,
      downloading,
    ]);
  });
});

describe("language resolution and lookup", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell("settings");
  });

  it.each([
    ["en", "en"],
    ["zh", "zh"],
    ["zh-CN", "zh-CN"],
    ["zh-TW", "zh-TW"],
    ["ja", "ja"],
    ["de", "de"],
    ["en-GB", "en"],
    ["fr-CA", "fr"],
    ["zh-HK", "zh"],
    ["pt-BR", "en"],
    ["ZH-CN", "en"],
    ["", "en"],
    ["xx", "en"],
  ])("%j applies %j", (code, want) => {
    expect(resolveLanguage(code)).toBe(want);
  });

  it("looks texts up in the applied table, and answers an unknown key with the key itself", () => {
    setLanguage("ja");
    expect(t("nav.history")).toBe("履歴");
    expect(t("no.such.key")).toBe("no.such.key");
    setLanguage("zh-CN");
    expect(currentLanguage()).toBe("zh-CN");
    expect(t("nav.vocabulary")).toBe("词典");
    setLanguage("fr-CA");
    expect(currentLanguage()).toBe("fr");
  });

  it("sends the six tray labels on every application, also of the same language", async () => {
    setLanguage("ja");
    setLanguage("ja");
    await flush();
    const sent = shell.calls.filter((c) => c.cmd === "update_tray_language");
    expect(sent).toHaveLength(2);
    expect(sent[0].args).toEqual({
      settingsText: "設定",
      historyText: "履歴",
      accountText: "アカウント",
      aboutText: "このアプリについて",
      checkUpdatesText: "アップデートを確認",
      quitText: "終了",
    });
  });

  describe("the locale of dates and times", () => {
    afterEach(() => {
      vi.unstubAllGlobals();
      setLanguage("en");
    });

    it.each([
      // interface, the web view's own languages, the locale
      ["de", ["en-US", "en"], "de"],
      ["en", ["en-US"], "en-US"],
      ["en", ["de-DE", "en-GB"], "en-GB"],
      ["de", ["de-AT"], "de-AT"],
      ["fr", ["fr-ca"], "fr-CA"],
      ["ko", [], "ko"],
      ["zh-CN", ["zh-TW"], "zh-CN"],
      ["zh", ["zh-HK"], "zh-CN"],
      ["zh-TW", ["zh-HK"], "zh-TW"],
      ["es", ["es-x-", "es-MX"], "es-MX"],
    ])("%s with the web view in %j writes %s", (code, languages, want) => {
      vi.stubGlobal("navigator", { languages, language: languages[0] });
      setLanguage(code);
      expect(interfaceLocale()).toBe(want);
    });
  });

  it("keeps the page running when the tray command fails", async () => {
    shell.refuse("update_tray_language", { message: "no tray" });
    expect(() => setLanguage("de")).not.toThrow();
    await flush();
    expect(t("tray.quit")).toBe("Beenden");
    setLanguage("en");
  });
});
