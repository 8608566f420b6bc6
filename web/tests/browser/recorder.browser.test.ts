// The built recorder page in a real browser, with the fake shell in place of ours: one dictation
// from the shortcut press to pasted text, and each state drawn at the window's real size (300
// wide, 80 high, taller while a menu asks for it). Screenshots go to test-artifacts/.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { errorLine, processingSteps } from "../../src/recorder/controls";
import type { RecorderError } from "../../src/recorder/machine";
import { INTERFACE_LANGUAGES, TABLES } from "../../src/shared/translations";
import { en } from "../../src/shared/translations/en";
import { ARTIFACTS, openPages, WINDOW_SIZES } from "./page-server";

interface Call {
  cmd: string;
  args: Record<string, any>;
  at: number;
}

const SETUP = `
  const shell = MurmelixFakeShell.install({ label: "recorder" });
  window.__fakeShell = shell;
  shell.clipboard = "A";
  const lang = new URLSearchParams(location.search).get("lang");
  shell.settings = { interface_language: lang ?? "de", translation_target: "none" };
  shell.handle("get_settings", () => shell.settings);
  shell.handle("set_setting", (args) => { shell.settings[args.key] = args.value; return null; });
  shell.handle("polish_text", (args) => args.text === "hallo welt" ? "Hallo Welt." : args.text);
  // The window takes the height asked for; showing it sets it back to 80, as the core does.
  shell.handle("resize_recorder", (args) => window.__resizeWindow(args.height));
  shell.handle("show_recorder", () => window.__resizeWindow(80));
  // Each tone's frequency with the number of start_recording calls sent by then; the contexts made.
  window.__tones = [];
  window.__contexts = [];
  const Base = window.AudioContext;
  window.AudioContext = class extends Base {
    constructor(...a) { super(...a); window.__contexts.push(this); }
    createOscillator() {
      const o = super.createOscillator();
      const set = o.frequency.setValueAtTime.bind(o.frequency);
      o.frequency.setValueAtTime = (v, t) => {
        window.__tones.push([v, shell.calls.filter((c) => c.cmd === "start_recording").length]);
        return set(v, t);
      };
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
// Animations done: the menus' transitions have reached their end state.
const animationsDone = () => page.waitForFunction(() => document.getAnimations().length === 0);
const lastResize = async () => (await commands()).filter((c) => c.cmd === "resize_recorder").at(-1)?.args.height;

beforeAll(async () => {
  ({ page, baseUrl, close: closePages } = await openPages(SETUP));
  await page.exposeFunction("__resizeWindow", async (height: number) => {
    await page.setViewportSize({ width: WINDOW_SIZES.recorder.width, height });
    return null;
  });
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
    // the page's five listeners, registered once despite strict mode's double mount
    await page.waitForFunction(() => (window as any).__fakeShell.listenerCount() === 5);
    for (const e of ["hotkey:start", "hotkey:stop", "asr:result", "paste:last", "session:x11_only"]) {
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
      return (
        bars.length === 20 && bars[15].style.transform === "scaleY(0.1)" && bars[19].style.transform === "scaleY(1)"
      );
    });
    await animationsDone();
    const heights = await page.$$eval("[data-testid=level-meter] > div", (bars) =>
      bars.map((b) => Math.round(b.getBoundingClientRect().height)),
    );
    expect(heights.slice(15)).toEqual([2, 6, 15, 20, 20]);
    expect(await page.getAttribute("[data-testid=translate-button]", "title")).toBe("Übersetzung aus");
    await shot("recording");

    // preset menu: grows the window to 150 and back
    await page.click("[data-testid=preset-button]");
    await page.waitForFunction(() =>
      (window as any).__fakeShell.calls.some((c: Call) => c.cmd === "resize_recorder" && c.args.height === 150),
    );
    await animationsDone();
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
    expect(await page.getAttribute("[data-testid=translate-button]", "title")).toBe("Übersetzen in German");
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
      ["put_paste_text", { text: "Hallo Welt." }],
      ["simulate_paste", {}],
      ["restore_clipboard", {}],
      ["hide_recorder", {}],
      ["reset_hotkey_state", {}],
    ]);
    const at = (cmd: string, text?: string) =>
      tail.find((c) => c.cmd === cmd && (text === undefined || c.args.text === text))!.at;
    expect(at("simulate_paste") - at("put_paste_text")).toBeGreaterThanOrEqual(45);
    expect(await page.evaluate(() => (window as any).__fakeShell.clipboard)).toBe("A");
    // the start tone only once the capture was asked for; no audio output left open after the tones
    expect(await page.evaluate(() => (window as any).__tones)).toEqual([
      [880, 1],
      [660, 1],
    ]);
    await page.waitForFunction(
      () =>
        (window as any).__contexts.length > 0 &&
        (window as any).__contexts.every((c: AudioContext) => c.state === "closed"),
    );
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
    await page.waitForFunction(() => (window as any).__fakeShell.listenerCount() === 5);
  });

  it.each([
    ["Deutsch", "DE", "Übersetzen in Deutsch"],
    ["Cantonese", "粤", "Übersetzen in Cantonese"],
    ["none", "", "Übersetzung aus"],
    ["", "", "Übersetzung aus"],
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
    // the cancel and the flag's reset go out together, in no fixed order
    expect(
      (await commands())
        .map((c) => c.cmd)
        .slice(-3)
        .sort(),
    ).toEqual(["cancel_recording", "hide_recorder", "reset_hotkey_state"]);
  });

  it("closes the picker on Escape, on a press outside it and after a choice; pauses keep-visible meanwhile", async () => {
    await setSettings({ translation_target: "Deutsch" });
    await start();
    await page.click("[data-testid=translate-button]");
    await page.waitForSelector("[data-testid=language-picker]");
    const shows = await countOf("show_recorder");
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
    expect(await page.getAttribute("[data-testid=translate-button]", "title")).toBe("Übersetzung aus");
  });

  it("closes an open menu when the recording ends, and sends 80", async () => {
    // records every fill step of the processing bar that this stop brings up
    await page.evaluate(() => {
      const fills: { transform: string; transition: string; t: number }[] = [];
      (window as any).__fills = fills;
      const note = () => {
        const el = document.querySelector("[data-testid=processing-fill]") as HTMLElement | null;
        if (!el) return;
        const last = fills.at(-1);
        if (!last || last.transform !== el.style.transform || last.transition !== el.style.transition) {
          fills.push({ transform: el.style.transform, transition: el.style.transition, t: performance.now() });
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

  it("steps the processing bar towards 80 %, then 95 %, with nothing animating between, and completes it when done", async () => {
    const seen = () =>
      page.evaluate(() => (window as any).__fills as { transform: string; transition: string; t: number }[]);
    await page.waitForFunction(
      () => (window as any).__fills.some((f: { transform: string }) => f.transform === "translateX(-5%)"),
      null,
      { timeout: 10_000 },
    );
    expect(await page.evaluate(() => document.getAnimations().length)).toBe(0);
    await emit("asr:result", {
      text: "ok",
      raw_text: "ok",
      needs_polish: false,
      is_final: true,
      audio_duration_secs: 1,
    });
    await waitForState("idle");
    const fills = await seen();
    expect(fills.every((f) => f.transition === "")).toBe(true);
    const pcts = fills.map((f) => 100 + Number(/^translateX\((-?\d+)%\)$/.exec(f.transform)![1]));
    // a recording under 5 s is expected to take 1 s; steps that come late may be drawn together
    const planned = processingSteps(1000);
    expect(pcts[0]).toBe(0);
    expect(pcts.at(-1)).toBe(100);
    expect(pcts.slice(0, -1).every((p) => planned.some((s) => s.widthPct === p))).toBe(true);
    // in order, never back; a step drawn twice is no fault of the bar's
    expect(
      pcts.every((p, i) => i === 0 || p >= pcts[i - 1]),
      `drawn: ${pcts.join(", ")}`,
    ).toBe(true);
    const at95 = fills[pcts.indexOf(95)].t - fills[0].t;
    expect(at95).toBeGreaterThanOrEqual(planned.at(-1)!.atMs - 50);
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

  it("animates the meter and the progress bar without laying the page out again", async () => {
    const cdp = await page.context().newCDPSession(page);
    await cdp.send("Performance.enable");
    const layouts = async () => {
      const { metrics } = await cdp.send("Performance.getMetrics");
      return metrics.find((m) => m.name === "LayoutCount")!.value;
    };
    const frames = (n: number) =>
      page.evaluate(
        (count) =>
          new Promise<void>((done) => {
            let k = 0;
            const next = () => (++k >= count ? done() : requestAnimationFrame(next));
            requestAnimationFrame(next);
          }),
        n,
      );
    const running = () => page.evaluate(() => document.getAnimations().filter((a) => a.playState === "running").length);

    await start();
    await page.waitForFunction(() => (window as any).__fakeShell.listenerCount("audio:level") === 1);
    await frames(5);
    let before = await layouts();
    for (let i = 0; i < 10; i++) {
      await emit("audio:level", i % 2);
      await frames(3);
    }
    const meterLayouts = (await layouts()) - before;

    await emit("hotkey:stop");
    const fillAtLeast = (pct: number) =>
      page.waitForFunction(
        (p) => Number(document.querySelector("[data-testid=processing-fill]")?.getAttribute("data-fill")) >= p,
        pct,
        { timeout: 10_000 },
      );
    await fillAtLeast(80);
    await frames(2);
    before = await layouts();
    // the steps from 80 % to 90 %, each drawn once: no animation runs between them
    expect(await running()).toBe(0);
    await fillAtLeast(90);
    expect(await running()).toBe(0);
    const progressLayouts = (await layouts()) - before;
    await emit("asr:result", { text: "", raw_text: "" });
    await waitForState("idle");
    await cdp.detach();
    // A few for the first frames of a change; one per frame would be a re-layout per frame.
    expect({ meterLayouts, progressLayouts }).toEqual({
      meterLayouts: expect.toSatisfy((n: number) => n <= 3),
      progressLayouts: expect.toSatisfy((n: number) => n <= 3),
    });
  });
});

describe("the language picker takes the keyboard and gives it back", () => {
  const focused = () => page.evaluate(() => (window as any).__fakeShell.focused as string | null);
  const focusCalls = async () =>
    (await commands()).filter((c) => c.cmd.startsWith("plugin:window|set_focus")).map((c) => [c.cmd, c.args]);
  const pickerClosed = () => page.waitForSelector("[data-testid=language-picker]", { state: "detached" });
  const TAKE = ["plugin:window|set_focus", { label: "recorder" }];
  const GIVE_BACK = ["plugin:window|set_focusable", { label: "recorder", value: false }];

  beforeAll(async () => {
    await page.goto(`${baseUrl}/recorder.html`);
    await page.waitForFunction(() => (window as any).__fakeShell.listenerCount() === 5);
  });

  it.each([
    ["Escape", () => page.keyboard.press("Escape")],
    ["a press outside it", () => page.mouse.click(5, 395)],
    ["a choice", () => page.click("text=German / Deutsch")],
    ["the window losing the focus", () => page.evaluate(() => window.dispatchEvent(new Event("blur")))],
    ["the dictation shortcut", () => emit("hotkey:stop")],
  ])("takes the focus while open and gives it back on %s", async (_name, close) => {
    const before = (await focusCalls()).length;
    await emit("hotkey:start");
    await waitForState("recording");
    // showing the overlay for a dictation takes no focus
    expect(await focusCalls()).toHaveLength(before);
    expect(await focused()).toBeNull();

    await page.click("[data-testid=translate-button]");
    await page.waitForSelector("[data-testid=language-picker]");
    await page.waitForFunction(() => (window as any).__fakeShell.focused === "recorder");
    await page.keyboard.type("deutsch");
    expect(await page.inputValue("[data-testid=language-picker] input")).toBe("deutsch");

    await close();
    await pickerClosed();
    await page.waitForFunction(() => (window as any).__fakeShell.focused === null);
    expect((await focusCalls()).slice(before)).toEqual([TAKE, GIVE_BACK]);

    if ((await page.getAttribute("[data-state]", "data-state")) === "recording") {
      await page.click("[data-testid=cancel-button]");
    } else {
      await emit("asr:result", { text: "", raw_text: "" });
    }
    await waitForState("idle");
  });
});

describe("every overlay state fits 300 × 80 in every interface language", () => {
  // What does not fit: an element outside the window, or one whose content is cut.
  const misfits = () =>
    page.evaluate(() => {
      const out: string[] = [];
      const root = document.getElementById("root")!;
      const unseen = (el: Element | null): boolean =>
        el !== null && (getComputedStyle(el).opacity === "0" || unseen(el.parentElement));
      const drawn = (el: Element): boolean => !unseen(el) && (el.children.length === 0 || [...el.children].some(drawn));
      // HTML elements that draw something: the closed preset menu waits transparent above the window
      const shown = [root, ...root.querySelectorAll("*")].filter((e) => e instanceof HTMLElement && drawn(e));
      // What an element draws, after the clipping of its ancestors (the progress fill slides in
      // from outside its track).
      const visibleRect = (el: Element) => {
        const r = el.getBoundingClientRect();
        let [left, top, right, bottom] = [r.left, r.top, r.right, r.bottom];
        for (let a = el.parentElement; a; a = a.parentElement) {
          if (getComputedStyle(a).overflow === "visible") continue;
          const c = a.getBoundingClientRect();
          [left, top, right, bottom] = [
            Math.max(left, c.left),
            Math.max(top, c.top),
            Math.min(right, c.right),
            Math.min(bottom, c.bottom),
          ];
        }
        return { left, top, right, bottom };
      };
      for (const el of shown as HTMLElement[]) {
        const r = visibleRect(el);
        const name = `${el.tagName.toLowerCase()}.${el.className}`.slice(0, 60);
        if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) {
          out.push(`${name} outside the window: ${JSON.stringify(r)}`);
        }
        if (el.children.length > 0 || !el.textContent) continue;
        if (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1) {
          out.push(`${name} cut: ${el.textContent}`);
        }
      }
      return out;
    });
  const fits = async (what: string) => {
    expect(await page.evaluate(() => [innerWidth, innerHeight])).toEqual([300, 80]);
    expect(await misfits(), what).toEqual([]);
  };
  const lineReads = (want: string) =>
    page.waitForFunction((w) => document.querySelector("[data-testid=error-line]")?.textContent === w, want);
  const refuse = (cmd: string, message: string) =>
    page.evaluate(([c, m]) => (window as any).__fakeShell.refuse(c, { message: m }), [cmd, message] as const);
  const answer = (cmd: string) => page.evaluate((c) => (window as any).__fakeShell.handle(c, () => null), cmd);
  const failed = (kind: string, audio?: string) => ({
    text: "",
    raw_text: "",
    needs_polish: false,
    is_final: true,
    audio_duration_secs: 2,
    error_kind: kind,
    ...(audio ? { audio_file: audio } : {}),
  });
  const AUDIO = "1765780000000.opus";

  it.each(INTERFACE_LANGUAGES.map((l) => [l.code]))("%s", async (code) => {
    const table: Record<string, string | undefined> = TABLES[code];
    const t = (key: string) => table[key] ?? (en as Record<string, string>)[key];
    const open = async () => {
      await page.goto(`${baseUrl}/recorder.html?lang=${code}`);
      await page.waitForFunction(() => (window as any).__fakeShell.listenerCount() === 5);
    };
    await open();

    await emit("hotkey:start");
    await waitForState("recording");
    await fits("recording");
    expect(await page.getAttribute("[data-testid=translate-button]", "title")).toBe(t("recorder.translate_off"));
    await emit("hotkey:stop");
    await waitForState("transcribing");
    await page.waitForFunction((w) => document.body.textContent?.includes(w), t("recorder.processing"));
    await fits("transcribing");
    await emit("asr:result", { text: "x", raw_text: "x", needs_polish: false, is_final: true });
    await waitForState("done");
    await fits("done");
    await waitForState("idle");

    const errors: [RecorderError, () => Promise<unknown>][] = [
      [{ kind: "asr_failed" }, () => emit("asr:result", failed("asr_failed"))],
      [{ kind: "asr_failed", kept: true }, () => emit("asr:result", failed("asr_failed", AUDIO))],
      [{ kind: "auth_failed" }, () => emit("asr:result", failed("auth_failed"))],
      [{ kind: "auth_failed", kept: true }, () => emit("asr:result", failed("auth_failed", AUDIO))],
      [
        { kind: "asr_failed", kept: false },
        async () => {
          await refuse("save_history", "database or disk is full");
          await emit("asr:result", failed("asr_failed", AUDIO));
        },
      ],
      [
        { kind: "not_saved" },
        () => emit("asr:result", { text: "x", raw_text: "x", needs_polish: false, is_final: true }),
      ],
      [
        { kind: "not_pasted", kept: false },
        async () => {
          await page.evaluate(() => (window as any).__fakeShell.handle("simulate_paste", () => false));
          await emit("asr:result", { text: "y", raw_text: "y", needs_polish: false, is_final: true });
        },
      ],
      [
        { kind: "not_pasted", kept: true },
        async () => {
          await answer("save_history");
          await emit("asr:result", { text: "z", raw_text: "z", needs_polish: false, is_final: true });
        },
      ],

      ...(["too_large", "owner_silent"] as const).map((why): [RecorderError, () => Promise<unknown>] => [
        { kind: `clipboard_${why}` },
        async () => {
          await page.evaluate(() => (window as any).__fakeShell.handle("simulate_paste", () => true));
          await page.evaluate((w) => (window as any).__fakeShell.handle("put_paste_text", () => w), why);
          await emit("asr:result", { text: why, raw_text: why, needs_polish: false, is_final: true });
        },
      ]),
      [{ kind: "x11_only" }, () => emit("session:x11_only")],
    ];
    await refuse("start_recording", "No model loaded. Please load a model first or switch to cloud mode.");
    await emit("hotkey:start");
    await waitForState("error");
    const noModel: RecorderError = {
      kind: "start_failed",
      reason: "No model loaded. Please load a model first or switch to cloud mode.",
    };
    await lineReads(errorLine(noModel, t));
    await fits("no model");
    await answer("start_recording");
    // each result replaces the error shown before it
    for (const [error, cause] of errors) {
      await cause();
      await lineReads(errorLine(error, t));
      await fits(JSON.stringify(error));
    }
    await shot(`error-${code}`);

    // the core's own text after a translated lead-in
    await open();
    await refuse("start_recording", "poisoned lock: another task failed inside");
    await emit("hotkey:start");
    await lineReads(errorLine({ kind: "start_failed", reason: "poisoned lock: another task failed inside" }, t));
    await fits("start refused");
  });
});
