// The walk-through's stores and the finishing order.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  finishOnboarding,
  nextStep,
  ONBOARDING_STEPS,
  storeAudioDevice,
  storeCloudModes,
  storeDictationHotkey,
  storedHotkey,
  storeVoiceLanguage,
  type OnboardingStep,
} from "../../src/settings/onboarding";
import { settingsShell, settle } from "./shell";

afterEach(() => vi.restoreAllMocks());

it("moves forward one step at a time and stays on the last", () => {
  const seen: OnboardingStep[] = [ONBOARDING_STEPS[0]];
  for (let i = 0; i < 8; i++) seen.push(nextStep(seen[seen.length - 1]));
  expect(seen).toEqual(["welcome", "login", "permissions", "mode", "hotkey", "input_language", "done", "done", "done"]);
});

describe("stores", () => {
  it.each([
    ["permissions", () => storeAudioDevice("USB Mic"), ["set_setting audio_device=USB Mic"]],
    [
      "mode",
      () => storeCloudModes(),
      ["get_settings", "set_setting asr_source=cloud", "set_setting polish_source=cloud"],
    ],
    ["hotkey", () => storeDictationHotkey("Alt+Space"), ["update_hotkey Alt+Space"]],
    ["input_language", () => storeVoiceLanguage("yue"), ["set_setting language=yue"]],
  ])("%s writes in order, and every failure is swallowed", async (_, run, log) => {
    const page = settingsShell();
    for (const key of ["audio_device", "asr_source", "polish_source", "hotkey", "language"]) page.failWrite(key);
    page.shell.refuse("update_hotkey", { message: "Invalid dictate hotkey: Alt+Space" });
    vi.spyOn(console, "error").mockImplementation(() => {});
    await run();
    await settle();
    expect(page.log()).toEqual(log);
  });

  it("mode's two stores and a capture's registration are sent without waiting for answers", async () => {
    const page = settingsShell();
    page.shell.handle("set_setting", () => new Promise(() => {}));
    page.shell.handle("update_hotkey", () => new Promise(() => {}));
    void storeCloudModes();
    await vi.waitFor(() => expect(page.log()).toHaveLength(3));
    void storeDictationHotkey("F9");
    expect(page.log()).toEqual([
      "get_settings",
      "set_setting asr_source=cloud",
      "set_setting polish_source=cloud",
      "update_hotkey F9",
    ]);
  });

  it.each([
    [{ asr_source: "local", polish_source: "local" }, []],
    [{ asr_source: "local" }, ["set_setting polish_source=cloud"]],
    [{ asr_source: "cloud", polish_source: "" }, ["set_setting polish_source=cloud"]],
  ])("mode keeps the sources already chosen in %j", async (stored, writes) => {
    const page = settingsShell(stored);
    await storeCloudModes();
    await settle();
    expect(page.log().slice(1)).toEqual(writes);
    expect(page.store).toMatchObject(Object.fromEntries(Object.entries(stored).filter(([, v]) => v !== "")));
  });

  it("mode writes nothing when the settings cannot be read", async () => {
    const page = settingsShell();
    page.shell.refuse("get_settings", { message: "poisoned lock: another task failed inside" });
    await storeCloudModes();
    await settle();
    expect(page.log()).toEqual(["get_settings"]);
  });

  it.each([
    [{ hotkey: "Alt+D" }, "Alt+D"],
    [{ hotkey: "" }, "CmdOrCtrl+Shift+Space"],
    [{}, "CmdOrCtrl+Shift+Space"],
  ])("the hotkey step starts from %j: %s", async (settings, shown) => {
    settingsShell(settings);
    expect(await storedHotkey("CmdOrCtrl+Shift+Space")).toBe(shown);
  });
});

describe("finishing", () => {
  it.each([
    ["in order", null, []],
    ["even when launch at login is refused", "denied", [["autostart enable failed:", "denied"]]],
  ])(
    "stores the done flag, enables launch at login, stores its flag, then completes %s",
    async (_, refusal, errors) => {
      const page = settingsShell();
      if (refusal) page.shell.refuse("plugin:autostart|enable", refusal);
      const logged: unknown[][] = [];
      vi.spyOn(console, "error").mockImplementation((...a) => void logged.push(a));
      const completed = vi.fn(() => page.log().length);
      await finishOnboarding(completed);
      expect(page.log()).toEqual([
        "set_setting onboarding_complete=true",
        "plugin:autostart|enable",
        "set_setting autostart_initialized=true",
      ]);
      expect(completed).toHaveReturnedWith(3);
      expect(page.store).toEqual({ onboarding_complete: "true", autostart_initialized: "true" });
      expect(logged).toEqual(errors);
    },
  );

  it("each step waits for the one before", async () => {
    const page = settingsShell();
    let release!: () => void;
    page.shell.handle("plugin:autostart|enable", () => new Promise<void>((ok) => (release = ok)));
    const completed = vi.fn();
    const run = finishOnboarding(completed);
    await vi.waitFor(() => expect(page.log()).toContain("plugin:autostart|enable"));
    await settle();
    expect(page.log()).toEqual(["set_setting onboarding_complete=true", "plugin:autostart|enable"]);
    expect(completed).not.toHaveBeenCalled();
    release();
    await run;
    expect(completed).toHaveBeenCalledOnce();
  });

  it("failed stores do not stop the walk-through from completing", async () => {
    const page = settingsShell();
    page.failWrite("onboarding_complete");
    page.failWrite("autostart_initialized");
    const completed = vi.fn();
    await finishOnboarding(completed);
    expect(completed).toHaveBeenCalledOnce();
  });
});
