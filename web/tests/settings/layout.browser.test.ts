// Every tab, the update states of the About tab and the first-run steps, at the settings
// window's real size (720 × 500) in each of the eight interface languages, with the longest
// contents a user meets: nothing spills out sideways, and the main controls are in the window.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { INTERFACE_LANGUAGES, TABLES } from "../../src/shared/translations";
import { en } from "../../src/shared/translations/en";
import { layoutFaults, type LayoutOptions } from "../browser/layout";
import { openSettingsPage, type SettingsPage } from "./settings-page";

const LANGUAGES = INTERFACE_LANGUAGES.map((l) => l.code);
const CONTROLS = "main button, main input, main select, main [role=button], nav button";
const LONG_WORD = "Donaudampfschifffahrtsgesellschaftskapitänsmützenabzeichen".repeat(3);
const LONG_ERROR =
  "error sending request for url (https://updates.murmelix.app/releases/murmelix-1.0.19-linux-x86_64.tar.gz): " +
  "connection refused while downloading the signed package";

const SETUP = `
  settings.auth_user_name = "Maximiliane Alexandra von Hohenzollern-Sigmaringen";
  settings.auth_user_email = "maximiliane.alexandra.von.hohenzollern@beispiel-unternehmen.example";
  settings.hotkey = "CmdOrCtrl+Alt+Shift+Backspace";
  settings.paste_hotkey = "Control+Super+Alt+Shift+PrintScreen";
  shell.handle("list_audio_devices", () => [
    { name: "alsa_input.usb-Generic_Blue_Microphones_Professional_Condenser_2029BAB0AB58-00.analog-stereo" },
  ]);
  shell.handle("plugin:app|version", () => "1.0.18");
  shell.handle("update_paste_hotkey", ({ newPasteHotkey }) => {
    throw { message: "Invalid paste hotkey: " + newPasteHotkey + " (the key is already grabbed by another client)" };
  });
  const rows = [
    { id: 3, raw_text: ${JSON.stringify(LONG_WORD)}, polished_text: null, audio_path: "3.opus",
      created_at: "2026-12-14 08:00:00" },
    { id: 2, raw_text: "", polished_text: null, audio_path: "2.opus", created_at: "2026-12-14 07:00:00" },
    ...Array.from({ length: 28 }, (_, i) => ({ id: 1000 - i, raw_text: "A sentence of ordinary length, dictated " + i,
      polished_text: null, audio_path: null, created_at: "2026-12-13 10:00:00" })),
  ];
  shell.handle("get_history", ({ limit, offset }) => rows.slice(offset, offset + limit));
  // The updater, driven by the test through window.__updates.
  const updates = (window.__updates = { check: () => null, install: () => null });
  shell.handle("plugin:updater|check", () => updates.check());
  shell.handle("plugin:updater|download_and_install", (args) => updates.install(args, shell));
`;

let sp: SettingsPage;

async function expectLayoutHolds(what: string, options: LayoutOptions = { inWidth: CONTROLS }) {
  expect(await layoutFaults(sp.page, options), what).toEqual([]);
}

async function showTab(id: string) {
  // Another tab first, so the tab is made anew and reads the language again.
  await sp.openTab(id === "vocabulary" ? "account" : "vocabulary");
  await sp.openTab(id);
  await sp.page.locator(`main[data-tab="${id}"]`).waitFor();
}

async function useLanguage(code: string) {
  await sp.inShell(`settings.interface_language = ${JSON.stringify(code)};`);
  await showTab("account");
  const title = TABLES[code]["account.title"] ?? en["account.title"];
  await sp.page.locator("main h1", { hasText: title }).waitFor();
}

/** The page loaded anew (the updater's state starts over), in the language `code`. */
async function reloadIn(code: string) {
  await sp.page.reload();
  await sp.page.locator("nav").waitFor();
  await useLanguage(code);
  await showTab("about");
}

beforeAll(async () => {
  sp = await openSettingsPage(SETUP);
  await sp.page.locator("nav").waitFor();
  for (const item of [
    { kind: "replacement", from: "x".repeat(200), to: "y".repeat(200) },
    { kind: "replacement", from: "论色", to: "润色" },
    { kind: "term", from: "T".repeat(120) },
    { kind: "term", from: "MCP" },
  ]) {
    const res = await fetch(`${sp.standin.baseUrl}/api/v1/vocab`, {
      method: "POST",
      headers: { Authorization: "Bearer standin-token", "Content-Type": "application/json" },
      body: JSON.stringify(item),
    });
    expect(res.status).toBe(200);
  }
}, 60_000);

afterAll(async () => {
  await sp?.close();
});

describe.each(LANGUAGES)("settings window at 720 × 500 in %s", (code) => {
  beforeAll(async () => {
    await useLanguage(code);
  });

  it("the settings tab, signed out and with a refused shortcut", async () => {
    await sp.inShell(`settings.auth_token = "";`);
    await showTab("settings");
    await sp.page.locator("[data-shortcut-field]").nth(1).click();
    await sp.page.keyboard.press("Control+Alt+KeyP");
    await sp.page.getByTestId("setting-error").waitFor();
    await sp.inShell(`settings.auth_token = "standin-token";`);
    await expectLayoutHolds("settings tab");
    await sp.shot(`layout-settings-${code}`);
  });

  it("the history tab, with an unbroken text, a failed transcription and a menu open on the last row", async () => {
    await showTab("history");
    await sp.page.getByTestId("history-entry").nth(29).waitFor();
    await expectLayoutHolds("history tab");
    const last = sp.page.getByTestId("history-entry").nth(29);
    await last.scrollIntoViewIfNeeded();
    await last.hover();
    await last.getByTestId("entry-menu-button").click();
    const item = sp.page.getByTestId("entry-delete");
    await item.waitFor();
    await expectLayoutHolds("history menu", { inView: "[data-testid=entry-menu]", inWidth: CONTROLS });
    // Wholly visible: the middle of "Delete" is the item itself, not whatever clips it.
    const box = (await item.boundingBox())!;
    const hit = await sp.page.evaluate(
      ([x, y]) => document.elementFromPoint(x, y)?.closest("[data-testid=entry-delete]") !== null,
      [box.x + box.width / 2, box.y + box.height / 2],
    );
    expect(hit).toBe(true);
    await sp.shot(`layout-history-menu-${code}`);
    await sp.page.keyboard.press("Escape");
  });

  it("the vocabulary tab with a 200-character rule and a 120-character term", async () => {
    await showTab("vocabulary");
    await sp.page.getByTestId("term").nth(1).waitFor();
    await expectLayoutHolds("vocabulary tab", { inWidth: `${CONTROLS}, main [aria-label^=Remove]` });
    await sp.shot(`layout-vocabulary-${code}`);
  });

  it("the account tab with a long name and address, and signed out without a browser", async () => {
    await showTab("account");
    await sp.page.locator("main").getByText("maximiliane", { exact: false }).first().waitFor();
    await expectLayoutHolds("account tab");
    await sp.inShell(`settings.auth_token = ""; shell.refuse("plugin:opener|open_url", "no browser");`);
    // The service out of reach as well: the sidebar's longest state.
    await sp.standin.script("/auth/token", [{ drop: true, repeat: -1 }]);
    await showTab("account");
    await sp.page.locator("aside button[aria-label]").first().click(); // sign out
    await sp.page.locator("aside button:not([aria-label])").last().click(); // sign in
    await sp.page.getByTestId("sidebar-unopened").waitFor();
    await sp.page.locator("aside [data-testid=signin-problem]").waitFor({ timeout: 10_000 });
    await expectLayoutHolds("account tab, signed out", {
      inWidth: `${CONTROLS}, aside button`,
      inView:
        "[data-testid=sidebar-unopened] button, [data-testid=sidebar-unopened] input, [data-testid=signin-problem]",
    });
    await sp.shot(`layout-account-no-browser-${code}`);
    // With a browser: the sidebar and the tab both say so.
    await sp.inShell(`shell.handle("plugin:opener|open_url", () => null);`);
    await sp.page.locator("aside button:not([aria-label]):not([data-tab-id])").first().click(); // sign in
    await sp.page.locator("aside [data-testid=signin-problem]").waitFor({ timeout: 10_000 });
    await sp.page.locator("main [data-testid=signin-problem]").waitFor();
    const inView = "[data-testid=signin-cancel], [data-testid=signin-problem]";
    await expectLayoutHolds("account tab, service out of reach", { inWidth: `${CONTROLS}, aside button`, inView });
    await sp.shot(`layout-account-unreachable-${code}`);
    await sp.page.locator("main [data-testid=signin-cancel]").click();
    await sp.page.locator("[data-testid=signin-problem]").first().waitFor({ state: "detached" });
    await sp.standin.script("/auth/token", []);
    await sp.inShell(`settings.auth_token = "standin-token";`);
    await sp.page.reload();
    await sp.page.locator("nav").waitFor();
    await useLanguage(code);
  });

  it("the about tab in every update state", async () => {
    await showTab("about");
    await sp.page.locator("main").getByText("1.0.18").waitFor();
    const phase = async (name: string, button: string) => {
      await sp.page.waitForFunction((b) => document.querySelector(b) !== null, button);
      await expectLayoutHolds(`about tab, ${name}`, { inView: button, inWidth: CONTROLS });
      await sp.shot(`layout-about-${name}-${code}`);
    };
    const update = { rid: 1, currentVersion: "1.0.18", version: "1.0.19-beta.12", date: null, body: "" };
    const check = () => sp.page.locator("[data-update-button]").click();
    await phase("idle", "[data-update-button]");
    await sp.page.evaluate(() => ((window as any).__updates.check = () => new Promise(() => {})));
    await check();
    await phase("checking", "[data-update-button]:disabled");
    await reloadIn(code);
    await sp.page.evaluate(() => ((window as any).__updates.check = () => null));
    await check();
    await phase("up-to-date", "[data-update-note]");
    await sp.page.evaluate(() => ((window as any).__updates.check = () => Promise.reject("offline")));
    await check();
    await phase("check-failed", "[data-update-error]");
    await sp.page.evaluate((u) => ((window as any).__updates.check = () => u), update);
    await check();
    await phase("available", "[data-update-button]");
    await sp.page.evaluate(
      () =>
        ((window as any).__updates.install = ({ onEvent }: any, shell: any) => {
          shell.sendChannel(onEvent.__channel__, { event: "Started", data: { contentLength: 1000 } });
          shell.sendChannel(onEvent.__channel__, { event: "Progress", data: { chunkLength: 420 } });
          return new Promise(() => {});
        }),
    );
    await check();
    await phase("downloading", "[data-update-progress]");
    await reloadIn(code);
    await sp.page.evaluate((u) => ((window as any).__updates.check = () => u), update);
    await check();
    await sp.page.locator("[data-update-button]", { hasText: "1.0.19-beta.12" }).waitFor();
    await sp.page.evaluate(
      (message) => ((window as any).__updates.install = () => Promise.reject(message)),
      LONG_ERROR,
    );
    await check();
    await phase("install-failed", "[data-update-error]");
  });
});

describe("first-run steps at 720 × 500", () => {
  const ONBOARDING = `
    settings.onboarding_complete = "false";
    settings.auth_token = "";
    shell.handle("list_audio_devices", () => [
      { name: "alsa_input.usb-Generic_Blue_Microphones_Professional_Condenser_2029BAB0AB58-00.analog-stereo" },
    ]);
    shell.handle("update_hotkey", ({ newHotkey }) => {
      throw { message: "Invalid dictate hotkey: " + newHotkey + " (the key is already grabbed by another client)" };
    });
    window.__openBrowser = () => null;
    shell.handle("plugin:opener|open_url", () => window.__openBrowser());
  `;
  let walk: SettingsPage;
  const step = (id: string) => walk.page.locator(`[data-onboarding-step="${id}"]`).waitFor();
  const holds = async (what: string) => {
    expect(await layoutFaults(walk.page, { inView: "[data-main-button]" }), what).toEqual([]);
    expect(await walk.page.locator("[data-main-button]").count(), what).toBe(1);
    await walk.shot(`layout-onboarding-${what}`);
  };
  const next = () => walk.page.locator("[data-main-button]").click();

  beforeAll(async () => {
    walk = await openSettingsPage(ONBOARDING);
  });
  afterAll(async () => {
    await walk?.close();
  });

  it("each step shows its main button without scrolling, in every state a user meets", async () => {
    await step("welcome");
    await holds("welcome");
    await next();
    await step("login");
    await holds("login");
    await walk.page.evaluate(() => ((window as any).__openBrowser = () => Promise.reject("no browser")));
    await next();
    await walk.page.getByTestId("signin-unopened").waitFor();
    await holds("login-no-browser");
    await walk.page.evaluate(() => ((window as any).__openBrowser = () => null));
    await walk.standin.script("/auth/token", [{ drop: true, repeat: -1 }]);
    await next();
    await walk.page.getByText("Complete sign-in in your browser.").waitFor();
    await holds("login-waiting");
    await walk.page.getByTestId("signin-problem").waitFor({ timeout: 10_000 });
    await holds("login-unreachable");
    await walk.standin.script("/auth/token", [
      {
        body: {
          status: "ok",
          token: "T",
          name: "Maximiliane Alexandra von Hohenzollern-Sigmaringen",
          email: "maximiliane.alexandra.von.hohenzollern@beispiel-unternehmen.example",
        },
      },
    ]);
    await walk.page.getByText("Maximiliane Alexandra").waitFor({ timeout: 10_000 });
    expect(await layoutFaults(walk.page), "login-signed-in").toEqual([]);
    await step("permissions");
    await holds("permissions");
    await next();
    await step("mode");
    await holds("mode");
    await next();
    await step("hotkey");
    await walk.page.getByRole("button", { name: "Ctrl + Shift + Space" }).click();
    await walk.page.keyboard.press("Control+Alt+Shift+PageDown");
    await walk.page.getByTestId("hotkey-error").waitFor();
    await holds("hotkey");
    await next();
    await step("input_language");
    await walk.page.getByRole("combobox").selectOption("yue");
    await holds("input_language");
    await next();
    await step("done");
    await holds("done");
  });
});
