// Accelerator strings from key presses, key caps and the onboarding's one-line form.
import { describe, expect, it, vi } from "vitest";
import {
  captureShortcut,
  compactShortcutText,
  DICTATION_RULE,
  keyCapLabel,
  PASTE_RULE,
  shortcutPieces,
} from "../../src/settings/shortcut";

type Held = Partial<{
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat: boolean;
  code: string;
}>;

function press(target: EventTarget, key: string, held: Held = {}, type = "keydown") {
  const event = Object.assign(new Event(type, { cancelable: true }), {
    key,
    code: "",
    repeat: false,
    ctrlKey: false,
    metaKey: false,
    altKey: false,
    shiftKey: false,
    ...held,
  });
  target.dispatchEvent(event);
  return event;
}

function capture(rule = DICTATION_RULE, openedBy?: Event) {
  const target = new EventTarget();
  const done = vi.fn();
  const stop = captureShortcut(rule, done, { target, openedBy });
  return { target, done, stop };
}

describe("capture", () => {
  const ctrlShift = { ctrlKey: true, shiftKey: true };
  it.each([
    // key, held, dictation rule, paste rule
    [" ", { shiftKey: true, ctrlKey: true }, "CmdOrCtrl+Shift+Space", "Control+Shift+Space"],
    [" ", {}, "Space", "Space"],
    ["a", {}, "A", "A"],
    ["l", ctrlShift, "CmdOrCtrl+Shift+L", "Control+Shift+L"],
    ["k", { ctrlKey: true, metaKey: true }, "CmdOrCtrl+K", "Control+Super+K"],
    ["k", { metaKey: true }, "CmdOrCtrl+K", "Super+K"],
    [
      "d",
      { altKey: true, shiftKey: true, ctrlKey: true, metaKey: true },
      "CmdOrCtrl+Alt+Shift+D",
      "Control+Super+Alt+Shift+D",
    ],
    ["Escape", {}, "Escape", "Escape"],
    ["F5", { altKey: true }, "Alt+F5", "Alt+F5"],
    ["ArrowUp", ctrlShift, "CmdOrCtrl+Shift+ArrowUp", "Control+Shift+ArrowUp"],
    ["!", { shiftKey: true }, "Shift+!", "Shift+!"],
    ["+", { ctrlKey: true }, "CmdOrCtrl++", "Control++"],
    ["é", {}, "É", "É"],
  ])("%j with %j: %s / %s", (key, held, dictation, paste) => {
    for (const [rule, expected] of [
      [DICTATION_RULE, dictation],
      [PASTE_RULE, paste],
    ] as const) {
      const c = capture(rule);
      press(c.target, key, held);
      expect(c.done).toHaveBeenCalledWith(expected);
    }
  });

  it("waits through modifier presses, suppresses every key's default, and ends after one key", () => {
    const c = capture();
    const events = [
      press(c.target, "Shift", { shiftKey: true }),
      press(c.target, "Control", { shiftKey: true, ctrlKey: true }),
      press(c.target, "Control", { shiftKey: true, ctrlKey: true, repeat: true }),
      press(c.target, "Meta", { metaKey: true }),
      press(c.target, "Alt", { altKey: true }),
    ];
    expect(c.done).not.toHaveBeenCalled();
    const tab = press(c.target, "Tab");
    expect(c.done).toHaveBeenCalledExactlyOnceWith("Tab");
    expect([...events, tab].every((e) => e.defaultPrevented)).toBe(true);
    const later = press(c.target, "x");
    expect(later.defaultPrevented).toBe(false);
    expect(c.done).toHaveBeenCalledTimes(1);
  });

  it("the key press that opened the capture, and that key held, are not captured", () => {
    for (const key of ["Enter", " "]) {
      const opening = Object.assign(new Event("keydown", { cancelable: true }), { key, code: "", repeat: false });
      const c = capture(DICTATION_RULE, opening);
      c.target.dispatchEvent(opening);
      expect(c.done).not.toHaveBeenCalled();
      expect(opening.defaultPrevented).toBe(false);
      // Held on: the key repeats.
      expect(press(c.target, key, { repeat: true }).defaultPrevented).toBe(true);
      expect(c.done).not.toHaveBeenCalled();
      press(c.target, key, { altKey: true });
      expect(c.done).toHaveBeenCalledWith(key === " " ? "Alt+Space" : "Alt+Enter");
    }
  });

  // WebKitGTK: key values "Super" and "Hyper", and no metaKey while they are held.
  it.each(["Super", "Hyper"])("%s held is the Windows key under both rules, until it is let go", (key) => {
    for (const [rule, withCtrl, alone] of [
      [DICTATION_RULE, "CmdOrCtrl+Space", "CmdOrCtrl+Space"],
      [PASTE_RULE, "Control+Super+Space", "Super+Space"],
    ] as const) {
      let c = capture(rule);
      press(c.target, "Control", { ctrlKey: true, code: "ControlLeft" });
      press(c.target, key, { ctrlKey: true, code: "OSLeft" });
      press(c.target, " ", { ctrlKey: true, code: "Space" });
      expect(c.done).toHaveBeenCalledExactlyOnceWith(withCtrl);

      c = capture(rule);
      press(c.target, key, { code: "OSRight" });
      press(c.target, key, { code: "OSRight", repeat: true });
      press(c.target, " ", { code: "Space" });
      expect(c.done).toHaveBeenCalledExactlyOnceWith(alone);

      // Pressed and let go before the key: not held.
      c = capture(rule);
      press(c.target, key, { code: "OSLeft" });
      press(c.target, key, { code: "OSLeft" }, "keyup");
      press(c.target, "k", { code: "KeyK" });
      expect(c.done).toHaveBeenCalledExactlyOnceWith("K");
    }
  });

  it("a capture stopped by its view stores nothing on a later key", () => {
    const c = capture();
    c.stop();
    press(c.target, "q", { ctrlKey: true });
    expect(c.done).not.toHaveBeenCalled();
  });
});

describe("display", () => {
  it.each([
    ["Control+Shift+L", ["Ctrl", "Shift", "L"], ["Ctrl", "Shift", "L"]],
    ["CmdOrCtrl+Shift+Space", ["Cmd", "Shift", "Space"], ["Ctrl", "Shift", "Space"]],
    ["Super+Alt+Escape", ["Cmd", "Option", "Esc"], ["Super", "Alt", "Esc"]],
    ["Meta+Option+Return", ["Cmd", "Option", "Enter"], ["Super", "Alt", "Enter"]],
    ["Control+Super+Alt+Shift+L", ["Ctrl", "Cmd", "Option", "Shift", "L"], ["Ctrl", "Super", "Alt", "Shift", "L"]],
    ["Cmd+Ctrl+Esc", ["Cmd", "Ctrl", "Esc"], ["Super", "Ctrl", "Esc"]],
    ["ArrowUp+ArrowDown+ArrowLeft+ArrowRight", ["Up", "Down", "Left", "Right"], ["Up", "Down", "Left", "Right"]],
    ["Tab+Backspace+Delete+F5+q", ["Tab", "Backspace", "Delete", "F5", "Q"], ["Tab", "Backspace", "Delete", "F5", "Q"]],
    ["CmdOrCtrl++", ["Cmd"], ["Ctrl"]],
    ["", [], []],
  ])("%j shows the key caps %j on a Mac and %j elsewhere", (accelerator, mac, other) => {
    expect(shortcutPieces(accelerator).map((piece) => keyCapLabel(piece, true))).toEqual(mac);
    expect(shortcutPieces(accelerator).map((piece) => keyCapLabel(piece, false))).toEqual(other);
  });

  it.each([
    ["CmdOrCtrl+Shift+Space", "⌘ ⇧ Space", "Ctrl + Shift + Space"],
    ["CmdOrCtrl+Alt+Shift+K", "⌘ ⌥ ⇧ K", "Ctrl + Alt + Shift + K"],
    ["Control+Super+L", "Control Super L", "Ctrl + Super + L"],
    ["CmdOrCtrl+Escape", "⌘ Escape", "Ctrl + Esc"],
    ["A", "A", "A"],
  ])("%j reads %j on a Mac and %j elsewhere", (accelerator, mac, other) => {
    expect(compactShortcutText(accelerator, true)).toBe(mac);
    expect(compactShortcutText(accelerator, false)).toBe(other);
  });
});
