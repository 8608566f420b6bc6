// The settings tab's plain parts: fallbacks, permission answers, launch at login, registration.
import { afterEach, describe, expect, it, vi } from "vitest";
import {
  accessibilityGranted,
  checkPermissions,
  microphoneGranted,
  readLaunchAtLogin,
  settingOr,
  toggleLaunchAtLogin,
} from "../../src/settings/settingsTab";
import { applyShortcut, refusalWords, shortcutRefusal } from "../../src/settings/shortcutRegistration";
import { setLanguage } from "../../src/shared/i18n";
import { TABLES } from "../../src/shared/translations";
import { invoke } from "../../src/shared/ipc";
import { settingsShell, settle } from "./shell";

afterEach(() => vi.restoreAllMocks());

it("falls back only for a missing key; a stored empty text stays empty", () => {
  expect(settingOr({}, "paste_hotkey", "CmdOrCtrl+Shift+V")).toBe("CmdOrCtrl+Shift+V");
  expect(settingOr({ paste_hotkey: "" }, "paste_hotkey", "CmdOrCtrl+Shift+V")).toBe("");
  expect(settingOr({ paste_hotkey: "Control+Shift+L" }, "paste_hotkey", "x")).toBe("Control+Shift+L");
});

describe("permissions", () => {
  it.each([
    ["unknown", true, true, true],
    ["granted", false, true, false],
    ["denied", true, false, true],
  ])("microphone %j, accessibility %j", async (mic, ax, micOk, axOk) => {
    const page = settingsShell();
    page.shell.handle("check_microphone_permission", () => mic);
    page.shell.handle("check_accessibility_permission", () => ax);
    const p = await checkPermissions();
    expect([microphoneGranted(p), accessibilityGranted(p)]).toEqual([micOk, axOk]);
  });

  it("asks both at once, and failed checks count as allowed", async () => {
    const page = settingsShell();
    const pending: (() => void)[] = [];
    page.shell.handle("check_microphone_permission", () => new Promise((_, no) => pending.push(() => no("x"))));
    page.shell.handle("check_accessibility_permission", () => new Promise((_, no) => pending.push(() => no("y"))));
    const run = checkPermissions();
    await vi.waitFor(() => expect(pending).toHaveLength(2));
    pending.forEach((f) => f());
    const p = await run;
    expect(p).toEqual({ microphone: "unknown", accessibility: null });
    expect([microphoneGranted(p), accessibilityGranted(p)]).toEqual([true, true]);
  });
});

describe("launch at login", () => {
  it("reads the switch; a failed query shows it off", async () => {
    const page = settingsShell();
    page.shell.handle("plugin:autostart|is_enabled", () => true);
    expect(await readLaunchAtLogin()).toBe(true);
    page.shell.refuse("plugin:autostart|is_enabled", "no");
    expect(await readLaunchAtLogin()).toBe(false);
  });

  it.each([
    [false, "plugin:autostart|enable"],
    [true, "plugin:autostart|disable"],
  ])("from %j flips at once, asks %s, and stays on success", async (from, cmd) => {
    const page = settingsShell();
    const positions: boolean[] = [];
    await toggleLaunchAtLogin(from, (on) => positions.push(on));
    expect(positions).toEqual([!from]);
    expect(page.log()).toEqual([cmd]);
    expect(page.writes()).toEqual([]);
  });

  it("a refusal puts the switch back and says so in the console", async () => {
    const page = settingsShell();
    page.shell.refuse("plugin:autostart|enable", "not allowed");
    const errors: unknown[][] = [];
    vi.spyOn(console, "error").mockImplementation((...a) => void errors.push(a));
    const positions: boolean[] = [];
    await toggleLaunchAtLogin(false, (on) => positions.push(on));
    expect(positions).toEqual([true, false]);
    expect(errors).toEqual([["toggle autostart failed:", "not allowed"]]);
  });
});

describe("a new shortcut", () => {
  const store = (key: string, value: string) => invoke("set_setting", { key, value });

  it.each([
    ["hotkey", "update_hotkey", "newHotkey"],
    ["paste_hotkey", "update_paste_hotkey", "newPasteHotkey"],
  ] as const)("%s: registered, then stored once the core took it", async (kind, cmd, arg) => {
    const page = settingsShell({ [kind]: "Alt+Space" });
    expect(await applyShortcut(kind, "Control+F5", store)).toBeNull();
    await settle();
    expect(page.shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      [cmd, { [arg]: "Control+F5" }],
      ["set_setting", { key: kind, value: "Control+F5" }],
    ]);
    expect(page.store[kind]).toBe("Control+F5");
  });

  it("refused by the core: nothing is written at all", async () => {
    const page = settingsShell({ hotkey: "Alt+Space" });
    vi.spyOn(console, "error").mockImplementation(() => {});
    page.shell.refuse("update_hotkey", { message: "Escape is a typing key" });
    expect(await applyShortcut("hotkey", "Escape", store)).toEqual({ message: "Escape is a typing key" });
    await settle();
    expect(page.writes()).toEqual([]);
    expect(page.store.hotkey).toBe("Alt+Space");
  });

  const REASONS = [
    "invalid_dictate",
    "invalid_paste",
    "typing_key",
    "taken",
    "is_dictation",
    "is_paste",
    "keyless_now",
    "keyless",
    "is_registered",
    "not_registered",
    "moved",
    "running_copy",
    "running_copy_unnamed",
  ];

  it.each(Object.keys(TABLES))("every reason of the core is said in %s, with its shortcut", (language) => {
    for (const reason of REASONS) {
      expect(TABLES[language][`keyboard.reason.${reason}` as never], reason).toContain("{shortcut}");
    }
    expect(TABLES[language]["keyboard.reason.running_copy" as never]).toContain("{process}");
  });

  it("the core's reason is said in the interface's language, the shortcut as its caps spell it; an unknown one by the core's text", async () => {
    const page = settingsShell({ hotkey: "Alt+Space" });
    vi.spyOn(console, "error").mockImplementation(() => {});
    page.shell.refuse("update_hotkey", {
      message: "Control+Shift+Z is already taken by another program",
      reason: "taken",
      args: { shortcut: "Control+Shift+Z" },
    });
    const refused = await applyShortcut("hotkey", "Control+Shift+Z", store);
    try {
      setLanguage("de");
      expect(refusalWords(refused!)).toBe("Ctrl+Shift+Z wird bereits von einem anderen Programm verwendet");
      setLanguage("ja");
      expect(refusalWords(refused!)).toBe("Ctrl+Shift+Z はすでに別のプログラムで使われています");
      // A text the core could not read is shown as it was given.
      expect(
        refusalWords(
          shortcutRefusal({
            message: "Invalid dictate hotkey: Control++",
            reason: "invalid_dictate",
            args: { shortcut: "Control++" },
          }),
        ),
      ).toBe("無効な音声入力ショートカット：Control++");
      expect(
        refusalWords(shortcutRefusal({ message: "new words", reason: "unheard_of", args: { shortcut: "F1" } })),
      ).toBe("new words");
    } finally {
      setLanguage("en");
    }
  });

  it("a bare refusal text comes back as it came", async () => {
    const page = settingsShell({ paste_hotkey: "" });
    vi.spyOn(console, "error").mockImplementation(() => {});
    page.shell.refuse("update_paste_hotkey", "Control+Shift+L is held by another program");
    expect(await applyShortcut("paste_hotkey", "Control+Shift+L", store)).toEqual({
      message: "Control+Shift+L is held by another program",
    });
    expect(page.store.paste_hotkey).toBe("");
  });
});
