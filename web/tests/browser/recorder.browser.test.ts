// The built recorder page in a real browser, with the fake shell in place of ours: one dictation
// from the shortcut press to pasted text, and each state drawn. Screenshots go to test-artifacts/.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { ARTIFACTS, openPages } from "./page-server";

interface Call {
  cmd: string;
  args: Record<string, any>;
  at: number;
}

const SETUP = `
  const shell = MurmelixFakeShell.install({ label: "recorder" });
  window.__fakeShell = shell;
  shell.clipboard = "A";
  shell.settings = { interface_language: "de", translation_target: "none" };
  shell.handle("get_settings", () => shell.settings);
  shell.handle("set_setting", (args) => { shell.settings[args.key] = args.value; return null; });
  shell.handle("polish_text", (args) => args.text === "hallo welt" ? "Hallo Welt." : args.text);
  window.__tones = [];
  const Base = window.AudioContext;
  window.AudioContext = class extends Base {
    createOscillator() {
      const o = super.createOscillator();
      const set = o.frequency.setValueAtTime.bind(o.frequency);
      o.frequency.setValueAtTime = (v, t) => { window.__tones.push(v); return set(v, t); };
      return o;
    }
  };
`;

let page: Page;
let closePages: () => Promise<void>;
let baseUrl: string;

const calls = (): Promise<Call[]> => page.evaluate(() => (window as any).__fakeShell.calls);
const commands = async (): Promise<Call[]> => (await calls()).filter((c) => !c.cmd.startsWith("plugin:event|"));
const emit = (event: string, payload?: unknown) =>
  page.evaluate(([e, p]) => (window as any).__fakeShell.emit(e, p), [event, payload] as const);
const countOf = async (cmd: string) => (await commands()).filter((c) => c.cmd === cmd).length;
const waitForCount = (cmd: string, n: number) =>
  page.waitForFunction(([c, k]) => (window as any).__fakeShell.calls.filter((x: Call) => x.cmd === c).length >= k, [
    cmd,
    n,
  ] as const);
const waitForState = (state: string) =>
  page.waitForFunction(
    (s) => (document.querySelector("[data-state]")?.getAttribute("data-state") ?? "idle") === s,
    state,
  );
const shot = (name: string) => page.screenshot({ path: join(ARTIFACTS, `recorder-${name}.png`), omitBackground: true });
const lastResize = async () => (await commands()).filter((c) => c.cmd === "resize_recorder").at(-1)?.args.height;

beforeAll(async () => {
  ({ page, baseUrl, close: closePages } = await openPages(SETUP));
}, 60_000);

afterAll(async () => {
  await closePages?.();
});

describe("recorder page in the browser", () => {
  it("loads transparent, clears the shortcut flag and sends the tray labels of the stored language", async () => {
    await page.goto(`${baseUrl}/recorder.html`);
    await waitForCount("update_tray_language", 1);
    expect(await page.title()).toBe("Murmelix Recorder");
    const cmds = await commands();
    expect(cmds[0].cmd).toBe("reset_hotkey_state");
    expect(cmds.find((c) => c.cmd === "update_tray_language")!.args).toEqual({
      settingsText: "Einstellungen",
      historyText: "Verlauf",
      accountText: "Konto",
      aboutText: "Über",
      checkUpdatesText: "Nach Updates suchen",
      quitText: "Beenden",
    });
    const look = await page.evaluate(() =>
      ["html", "body", "#root"].map((sel) => {
        const s = getComputedStyle(document.querySelector(sel)!);
        return [s.backgroundColor, s.margin, s.overflow];
      }),
    );
    for (const l of look) expect(l).toEqual(["rgba(0, 0, 0, 0)", "0px", "hidden"]);
    // the page's four listeners, registered once despite strict mode's double mount
    await page.waitForFunction(() => (window as any).__fakeShell.listenerCount() === 4);
    for (const e of ["hotkey:start", "hotkey:stop", "asr:result", "paste:last"]) {
      expect(await page.evaluate((ev) => (window as any).__fakeShell.listenerCount(ev), e)).toBe(1);
    }
    const menu = await page.evaluate(() => document.dispatchEvent(new MouseEvent("contextmenu", { cancelable: true })));
    expect(menu).toBe(false);
  });

  it("runs one dictation from the shortcut press to pasted text", async () => {
    await emit("hotkey:start");
    await waitForState("recording");
    await page.waitForFunction(() => (window as any).__fakeShell.listenerCount("audio:level") === 1);
    for (const v of [0, 0.02, 0.05, 1, 0.3]) await emit("audio:level", v);
    await page.waitForFunction(() => {
      const bars = [...document.querySelectorAll("[data-testid=level-meter] > div")] as HTMLElement[];
      return bars.length === 20 && bars[19].style.height === "20px";
    });
    const heights = await page.$$eval("[data-testid=level-meter] > div", (bars) =>
      bars.map((b) => (b as HTMLElement).style.height),
    );
    expect(heights.slice(15)).toEqual(["2px", "6px", "15px", "20px", "20px"]);
    expect(await page.getAttribute("[data-testid=translate-button]", "title")).toBe("Translate off");
    await shot("recording");

    // preset menu: grows the window to 150 and back
    await page.click("[data-testid=preset-button]");
    await page.waitForFunction(() =>
      (window as any).__fakeShell.calls.some((c: Call) => c.cmd === "resize_recorder" && c.args.height === 150),
    );
    await page.waitForTimeout(400);
    await shot("preset-menu");
    await page.click("[data-preset=faithful]");
    await page.waitForFunction(
      () =>
        (window as any).__fakeShell.calls.filter((c: Call) => c.cmd === "resize_recorder").at(-1).args.height === 80,
    );
    expect(await page.getAttribute("[data-testid=preset-button]", "title")).toBe(
      "Original · behält Ihre Worte unverändert",
    );

    // language picker: 400 high, search, choose
    await page.click("[data-testid=translate-button]");
    await page.waitForSelector("[data-testid=language-picker]");
    expect(await lastResize()).toBe(400);
    expect(await page.evaluate(() => document.activeElement?.getAttribute("placeholder"))).toBe("Search language...");
    await page.keyboard.type("deutsch");
    const rows = await page.$$eval("[data-testid=language-picker] button span:first-child", (s) =>
      s.map((x) => x.textContent),
    );
    expect(rows).toEqual(["Don't translate", "Deutsch", "German / Deutsch"]);
    await shot("picker");
    await page.click("text=German / Deutsch");
    await page.waitForSelector("[data-testid=language-picker]", { state: "detached" });
    expect((await commands()).filter((c) => c.cmd === "set_setting").at(-1)!.args).toEqual({
      key: "translation_target",
      value: "German",
    });
    expect(await page.textContent("[data-testid=translate-button]")).toBe("GE");
    expect(await page.getAttribute("[data-testid=translate-button]", "title")).toBe("Translate to German");
    expect(await lastResize()).toBe(80);

    // stop by shortcut: the options on screen go with it
    await emit("hotkey:stop");
    await waitForState("transcribing");
    const opts = (await commands()).find((c) => c.cmd === "set_dictate_options")!;
    expect(opts.args).toEqual({ polishPreset: "faithful", translateTo: "German" });
    expect((await commands()).map((c) => c.cmd)).toContain("stop_recording");
    await page.waitForFunction(() => document.body.textContent?.includes("Verarbeitung…"));
    await shot("transcribing");

    await emit("asr:result", {
      text: "hallo welt",
      raw_text: "hallo welt",
      needs_polish: true,
      is_final: true,
      audio_duration_secs: 1.5,
      audio_file: "1765780000000.opus",
    });
    await waitForState("done");
    await shot("done");
    await waitForState("idle");
    const all = await commands();
    const from = all.findIndex((c) => c.cmd === "polish_text");
    const tail = all
      .slice(from)
      .filter((c) => c.cmd !== "show_recorder" && c.cmd !== "get_settings" && c.cmd !== "update_tray_language");
    expect(tail.map((c) => [c.cmd, c.args])).toEqual([
      ["polish_text", { text: "hallo welt", translateTo: "German", polishPreset: "faithful" }],
      ["save_history", { rawText: "hallo welt", polishedText: "Hallo Welt.", audioPath: "1765780000000.opus" }],
      ["plugin:clipboard-manager|read_text", {}],
      ["plugin:clipboard-manager|write_text", { text: "Hallo Welt." }],
      ["simulate_paste", {}],
      ["plugin:clipboard-manager|write_text", { text: "A" }],
      ["hide_recorder", {}],
    ]);
    const at = (cmd: string, text?: string) =>
      tail.find((c) => c.cmd === cmd && (text === undefined || c.args.text === text))!.at;
    expect(at("simulate_paste") - at("plugin:clipboard-manager|write_text", "Hallo Welt.")).toBeGreaterThanOrEqual(45);
    expect(at("plugin:clipboard-manager|write_text", "A") - at("simulate_paste")).toBeGreaterThanOrEqual(95);
    expect(await page.evaluate(() => (window as any).__fakeShell.clipboard)).toBe("A");
    expect(await page.evaluate(() => (window as any).__tones)).toEqual([880, 660]);
  });

  it("shows the error line of a failed transcription, in the interface language", async () => {
    await emit("asr:result", {
      text: "",
      raw_text: "",
      needs_polish: false,
      is_final: true,
      audio_duration_secs: 2,
      error_kind: "asr_failed",
    });
    await waitForState("error");
    expect(await page.textContent("[data-state=error]")).toBe("Transkription fehlgeschlagen — Verbindung prüfen");
    await shot("error");
    const before = await countOf("reset_hotkey_state");
    await waitForState("idle");
    expect(await countOf("reset_hotkey_state")).toBe(before + 1);
  });
});

describe("recorder controls in the browser", () => {
  const setSettings = (s: Record<string, string>) =>
    page.evaluate((v) => Object.assign((window as any).__fakeShell.settings, v), s);
  const start = async () => {
    await emit("hotkey:start");
    await waitForState("recording");
  };

  beforeAll(async () => {
    await page.goto(`${baseUrl}/recorder.html`);
    await page.waitForFunction(() => (window as any).__fakeShell.listenerCount() === 4);
  });

  it.each([
    ["Deutsch", "DE", "Translate to Deutsch"],
    ["Cantonese", "粤", "Translate to Cantonese"],
    ["none", "", "Translate off"],
    ["", "", "Translate off"],
  ])("a stored target %j shows the badge %j at the recording start", async (stored, badge, title) => {
    await setSettings({ translation_target: stored });
    await start();
    await page.waitForFunction(
      (want) => document.querySelector("[data-testid=translate-button]")?.getAttribute("title") === want,
      title,
    );
    expect(await page.textContent("[data-testid=translate-button]")).toBe(badge);
    await page.click("[data-testid=cancel-button]");
    await waitForState("idle");
    expect((await commands()).map((c) => c.cmd).slice(-3)).toEqual([
      "cancel_recording",
      "reset_hotkey_state",
      "hide_recorder",
    ]);
  });

  it("closes the picker on Escape, on a press outside it and after a choice; pauses keep-visible meanwhile", async () => {
    await setSettings({ translation_target: "Deutsch" });
    await start();
    await page.click("[data-testid=translate-button]");
    await page.waitForSelector("[data-testid=language-picker]");
    const shows = await countOf("show_recorder");
    await page.waitForTimeout(1200);
    expect(await countOf("show_recorder")).toBe(shows);
    // only the entry whose value is the target carries the mark
    await page.keyboard.type("deutsch");
    const marked = await page.$$eval("[data-testid=language-picker] button", (bs) =>
      bs.filter((b) => b.textContent!.endsWith("✓")).map((b) => b.textContent),
    );
    expect(marked).toEqual(["Deutsch✓"]);
    await page.keyboard.press("Escape");
    await page.waitForSelector("[data-testid=language-picker]", { state: "detached" });
    expect(await lastResize()).toBe(80);
    await waitForCount("show_recorder", shows + 1);

    await page.click("[data-testid=translate-button]");
    await page.waitForSelector("[data-testid=language-picker]");
    await page.mouse.click(5, 395);
    await page.waitForSelector("[data-testid=language-picker]", { state: "detached" });

    await page.click("[data-testid=translate-button]");
    await page.keyboard.type("qqq");
    expect(await page.textContent("[data-testid=language-picker]")).toContain("No matches");
    expect(await page.textContent("[data-testid=language-picker]")).not.toContain("Popular");
    await page.click("text=Don't translate");
    await page.waitForSelector("[data-testid=language-picker]", { state: "detached" });
    expect((await commands()).filter((c) => c.cmd === "set_setting").at(-1)!.args).toEqual({
      key: "translation_target",
      value: "none",
    });
    expect(await page.getAttribute("[data-testid=translate-button]", "title")).toBe("Translate off");
  });

  it("closes an open menu when the recording ends, and sends 80", async () => {
    // records every fill step of the processing bar that this stop brings up
    await page.evaluate(() => {
      const fills: { width: string; transition: string; t: number }[] = [];
      (window as any).__fills = fills;
      const note = () => {
        const el = document.querySelector("[data-testid=processing-fill]") as HTMLElement | null;
        if (!el) return;
        const last = fills.at(-1);
        if (!last || last.width !== el.style.width || last.transition !== el.style.transition) {
          fills.push({ width: el.style.width, transition: el.style.transition, t: performance.now() });
        }
      };
      new MutationObserver(note).observe(document.body, {
        subtree: true,
        childList: true,
        attributes: true,
        attributeFilter: ["style"],
      });
    });
    await page.click("[data-testid=preset-button]");
    await page.waitForFunction(
      () =>
        (window as any).__fakeShell.calls.filter((c: Call) => c.cmd === "resize_recorder").at(-1).args.height === 150,
    );
    await page.click("[data-testid=confirm-button]");
    await waitForState("transcribing");
    await page.waitForFunction(
      () =>
        (window as any).__fakeShell.calls.filter((c: Call) => c.cmd === "resize_recorder").at(-1).args.height === 80,
    );
    const opts = (await commands()).filter((c) => c.cmd === "set_dictate_options").at(-1)!;
    expect(opts.args).toEqual({ polishPreset: "refined", translateTo: null });
  });

  it("runs the processing bar to 80 %, then 95 %, and completes it when done", async () => {
    const seen = () =>
      page.evaluate(() => (window as any).__fills as { width: string; transition: string; t: number }[]);
    await page.waitForFunction(() => (window as any).__fills.some((f: { width: string }) => f.width === "95%"), null, {
      timeout: 10_000,
    });
    await emit("asr:result", {
      text: "ok",
      raw_text: "ok",
      needs_polish: false,
      is_final: true,
      audio_duration_secs: 1,
    });
    await waitForState("idle");
    const fills = await seen();
    const ease = "cubic-bezier(0.4, 0.1, 0.3, 1)";
    expect(fills.map((f) => [f.width, f.transition])).toEqual([
      ["0%", "none"],
      ["80%", `width 1000ms ${ease}`],
      ["95%", `width 5000ms ${ease}`],
      ["100%", `width 150ms ${ease}`],
    ]);
    // a recording under 5 s is expected to take 1 s: 95 % comes about 1 s after the bar appeared
    expect(fills[2].t - fills[0].t).toBeGreaterThanOrEqual(950);
  });

  it("applies a new interface language at the next dictation's processing bar", async () => {
    await setSettings({ interface_language: "ja", translation_target: "none" });
    await start();
    await emit("hotkey:stop");
    await waitForState("transcribing");
    await page.waitForFunction(() => document.body.textContent?.includes("処理中…"));
    const tray = (await commands()).filter((c) => c.cmd === "update_tray_language").at(-1)!;
    expect(tray.args.settingsText).toBe("設定");
    await emit("asr:result", { text: "", raw_text: "" });
    await waitForState("idle");
  });
});
