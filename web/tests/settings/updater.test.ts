// The update state driven through the shell's updater commands.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setLanguage } from "../../src/shared/i18n";
import { installFakeShell, type FakeShell } from "../../src/shared/testing";
import { createUpdater, UP_TO_DATE_MS, type UpdateState } from "../../src/settings/updater";
import { settle } from "./shell";

let shell: FakeShell;
const found = { rid: 7, currentVersion: "1.0.18", version: "1.0.19", date: null, body: "" };

beforeEach(() => {
  vi.useFakeTimers();
  shell = installFakeShell("settings");
});
afterEach(() => {
  vi.useRealTimers();
  setLanguage("en");
});

function watch() {
  const updater = createUpdater();
  const phases: string[] = [];
  updater.subscribe(() => {
    const p = updater.getState().phase;
    if (phases[phases.length - 1] !== p) phases.push(p);
  });
  return { updater, phases, state: (): UpdateState => updater.getState() };
}

describe("checks", () => {
  it.each([
    ["found, silent", () => found, true, ["checking", "available"]],
    ["found, visible", () => found, false, ["checking", "available"]],
    ["none, silent", () => null, true, ["checking", "idle"]],
    ["none, visible", () => null, false, ["checking", "up_to_date"]],
    [
      "failed, silent",
      () => {
        throw "offline";
      },
      true,
      ["checking", "idle"],
    ],
    [
      "failed, visible",
      () => {
        throw "offline";
      },
      false,
      ["checking", "error"],
    ],
  ])("%s", async (_, answer, silent, phases) => {
    shell.handle("plugin:updater|check", answer);
    const w = watch();
    const result = await w.updater.checkForUpdates(silent ? { silent: true } : undefined);
    expect(w.phases).toEqual(phases);
    expect(result?.version ?? null).toBe(phases[1] === "available" ? "1.0.19" : null);
    expect(w.state().pending?.version ?? null).toBe(result?.version ?? null);
    expect(w.state().errMsg).toBe(phases[1] === "error" ? "Check failed — try again later" : null);
  });

  it("the failure text follows the interface language", async () => {
    setLanguage("de");
    shell.handle("plugin:updater|check", () => {
      throw "offline";
    });
    const w = watch();
    await w.updater.checkForUpdates();
    expect(w.state().errMsg).not.toBe("Check failed — try again later");
    expect(w.state().errMsg).toBeTruthy();
  });

  it("'latest version' falls back to idle after 4 s unless something else came first", async () => {
    shell.handle("plugin:updater|check", () => null);
    const w = watch();
    await w.updater.checkForUpdates();
    await vi.advanceTimersByTimeAsync(UP_TO_DATE_MS - 1);
    expect(w.state().phase).toBe("up_to_date");
    await vi.advanceTimersByTimeAsync(1);
    expect(w.state().phase).toBe("idle");

    await w.updater.checkForUpdates();
    shell.handle("plugin:updater|check", () => found);
    await vi.advanceTimersByTimeAsync(1000);
    await w.updater.checkForUpdates();
    await vi.advanceTimersByTimeAsync(UP_TO_DATE_MS);
    expect(w.state().phase).toBe("available");
  });
});

describe("install", () => {
  function updaterSends(events: unknown[], fail?: unknown) {
    shell.handle("plugin:updater|check", () => found);
    shell.handle("plugin:updater|download_and_install", async (args, s) => {
      expect(args.rid).toBe(7);
      for (const e of events) {
        s.sendChannel(args.onEvent.__channel__, e);
        await settle();
      }
      if (fail !== undefined) throw fail;
      return null;
    });
  }
  const started = (contentLength?: number) => ({ event: "Started", data: { contentLength: contentLength ?? null } });
  const chunk = (chunkLength: number) => ({ event: "Progress", data: { chunkLength } });
  const finished = { event: "Finished" };

  async function install(events: unknown[], fail?: unknown) {
    updaterSends(events, fail);
    const w = watch();
    const progress: number[] = [];
    w.updater.subscribe(() => {
      const { phase, progress: p } = w.updater.getState();
      if (phase === "downloading" && progress[progress.length - 1] !== p) progress.push(p);
    });
    await w.updater.checkForUpdates();
    await w.updater.installAndRestart();
    await settle();
    return { ...w, progress };
  }

  it.each([
    ["with a length", [started(1000), chunk(250), chunk(333), chunk(417), finished], [0, 25, 58, 100]],
    ["halves round up", [started(200), chunk(1), finished], [0, 1, 100]],
    ["without a length", [started(), chunk(500), chunk(500), finished], [0, 100]],
    ["overshooting the length", [started(100), chunk(80), chunk(80), finished], [0, 80, 100]],
  ])("progress %s", async (_, events, progress) => {
    const w = await install(events);
    expect(w.progress).toEqual(progress);
    expect(w.phases).toEqual(["checking", "available", "downloading", "installed"]);
    expect(shell.commands().slice(-1)).toEqual(["plugin:process|restart"]);
  });

  it("a failed install shows the raw message and keeps the update", async () => {
    const w = await install([started(10)], { message: "signature mismatch" });
    expect(w.state()).toMatchObject({ phase: "error", errMsg: "signature mismatch" });
    expect(w.state().pending?.version).toBe("1.0.19");
    expect(shell.commands()).not.toContain("plugin:process|restart");
  });

  it("a refusal in bare text is shown as it is", async () => {
    const w = await install([], "disk full");
    expect(w.state().errMsg).toBe("disk full");
  });

  it("does nothing without a found update", async () => {
    const w = watch();
    await w.updater.installAndRestart();
    expect(w.phases).toEqual([]);
    expect(shell.commands()).toEqual([]);
  });
});
