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

// The core's names of the keys at these places, as a German layout has them ("Semicolon" is
// Ö there; the accent key names nothing a shortcut can use).
const LAYOUT: Record<string, string | null> = {
  Digit1: "1",
  Digit5: "5",
  KeyL: "L",
  KeyQ: "Q",
  Space: "Space",
  Tab: "Tab",
  Semicolon: "Ö",
  Minus: "ß",
  MediaPlayPause: "MediaPlay",
  Backquote: null,
  // The level shifts, as on Neo: the third level's on the right Alt, the fifth's beside Shift.
  AltRight: "AltGr",
  IntlBackslash: "Level5",
};
const byPlace = vi.fn(async (code: string) => LAYOUT[code] ?? null);

function capture(rule = DICTATION_RULE, openedBy?: Event, nameKey = byPlace) {
  const target = new EventTarget();
  const done = vi.fn();
  const refused = vi.fn();
  const stepAside = vi.fn();
  const stop = captureShortcut(rule, done, { target, openedBy, nameKey, onRefused: refused, stepAside });
  return { target, done, refused, stop, stepAside };
}

type Leaving = { target: EventTarget; field: EventTarget };

const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe("capture", () => {
  const ctrlShift = { ctrlKey: true, shiftKey: true };
  it.each([
    // key, held, dictation rule, paste rule
    [" ", { shiftKey: true, ctrlKey: true, code: "Space" }, "CmdOrCtrl+Shift+Space", "Control+Shift+Space"],
    [" ", {}, "Space", "Space"],
    ["a", {}, "A", "A"],
    ["L", { ...ctrlShift, code: "KeyL" }, "CmdOrCtrl+Shift+L", "Control+Shift+L"],
    ["k", { ctrlKey: true, metaKey: true }, "CmdOrCtrl+Super+K", "Control+Super+K"],
    ["k", { metaKey: true }, "Super+K", "Super+K"],
    [
      "D",
      { altKey: true, shiftKey: true, ctrlKey: true, metaKey: true },
      "CmdOrCtrl+Super+Alt+Shift+D",
      "Control+Super+Alt+Shift+D",
    ],
    ["Escape", { ctrlKey: true }, "CmdOrCtrl+Escape", "Control+Escape"],
    ["F5", { altKey: true }, "Alt+F5", "Alt+F5"],
    // A key the core does not name by its place keeps the page's name.
    ["ArrowUp", { ...ctrlShift, code: "ArrowUp" }, "CmdOrCtrl+Shift+ArrowUp", "Control+Shift+ArrowUp"],
    // Named by the key, not by what Shift makes it type.
    ["%", { ...ctrlShift, code: "Digit5" }, "CmdOrCtrl+Shift+5", "Control+Shift+5"],
    ["!", { shiftKey: true, code: "Digit1" }, "Shift+1", "Shift+1"],
    ["Unidentified", { ...ctrlShift, code: "Tab" }, "CmdOrCtrl+Shift+Tab", "Control+Shift+Tab"],
    ["MediaPause", { shiftKey: true, code: "MediaPlayPause" }, "Shift+MediaPlay", "Shift+MediaPlay"],
    ["Ö", { ...ctrlShift, code: "Semicolon" }, "CmdOrCtrl+Shift+Ö", "Control+Shift+Ö"],
    ["?", { ...ctrlShift, code: "Minus" }, "CmdOrCtrl+Shift+ß", "Control+Shift+ß"],
    ["ß", { ctrlKey: true, code: "Minus" }, "CmdOrCtrl+ß", "Control+ß"],
    ["+", { ctrlKey: true, code: "BracketRight" }, "CmdOrCtrl+Plus", "Control+Plus"],
    ["é", {}, "É", "É"],
    // Case changes that would name another key: Turkish ı (I is the i key's), Greek ς (Σ is σ's).
    ["ı", { ctrlKey: true, code: "KeyI" }, "CmdOrCtrl+ı", "Control+ı"],
    ["ς", { ctrlKey: true, code: "KeyW" }, "CmdOrCtrl+ς", "Control+ς"],
    ["i", { ctrlKey: true, code: "Quote" }, "CmdOrCtrl+I", "Control+I"],
    ["σ", { ctrlKey: true, code: "KeyS" }, "CmdOrCtrl+Σ", "Control+Σ"],
    // The Japanese keyboard's conversion keys.
    ["Convert", { ctrlKey: true, code: "Convert" }, "CmdOrCtrl+Convert", "Control+Convert"],
    ["NonConvert", { ctrlKey: true, code: "NonConvert" }, "CmdOrCtrl+NonConvert", "Control+NonConvert"],
    // A keypad key by its place, whatever Num Lock makes it type.
    ["+", { ctrlKey: true, code: "NumpadAdd" }, "CmdOrCtrl+NumpadAdd", "Control+NumpadAdd"],
    ["End", { ctrlKey: true, code: "Numpad1" }, "CmdOrCtrl+Numpad1", "Control+Numpad1"],
    ["1", { ctrlKey: true, code: "Numpad1" }, "CmdOrCtrl+Numpad1", "Control+Numpad1"],
    ["1", { ctrlKey: true, shiftKey: true, code: "Numpad1" }, "CmdOrCtrl+Shift+Numpad1", "Control+Shift+Numpad1"],
    ["Enter", { altKey: true, code: "NumpadEnter" }, "Alt+NumpadEnter", "Alt+NumpadEnter"],
    ["ContextMenu", { ctrlKey: true, code: "ContextMenu" }, "CmdOrCtrl+ContextMenu", "Control+ContextMenu"],
  ])("%j with %j: %s / %s", async (key, held, dictation, paste) => {
    for (const [rule, expected] of [
      [DICTATION_RULE, dictation],
      [PASTE_RULE, paste],
    ] as const) {
      const c = capture(rule);
      press(c.target, key, held);
      await settle();
      expect(c.done).toHaveBeenCalledExactlyOnceWith(expected);
    }
  });

  it("without Shift or AltGr the key value is the key's name, and the core is not asked", () => {
    byPlace.mockClear();
    const c = capture();
    press(c.target, "ö", { ctrlKey: true, code: "Semicolon" });
    expect(c.done).toHaveBeenCalledExactlyOnceWith("CmdOrCtrl+Ö");
    expect(byPlace).not.toHaveBeenCalled();
  });

  // WebKitGTK: key value "AltGraph", and no modifier flag for the keys pressed with it.
  it("AltGr held is a modifier under both rules, until it is let go", async () => {
    for (const [rule, ctrl] of [
      [DICTATION_RULE, "CmdOrCtrl"],
      [PASTE_RULE, "Control"],
    ] as const) {
      let c = capture(rule);
      press(c.target, "Control", { ctrlKey: true, code: "ControlLeft" });
      press(c.target, "AltGraph", { ctrlKey: true, code: "AltRight" });
      expect(c.done).not.toHaveBeenCalled();
      press(c.target, "@", { ctrlKey: true, code: "KeyQ" });
      await settle();
      expect(c.done).toHaveBeenCalledExactlyOnceWith(`${ctrl}+AltGr+Q`);

      c = capture(rule);
      press(c.target, "AltGraph", { code: "AltRight" });
      press(c.target, "AltGraph", { code: "AltRight" }, "keyup");
      press(c.target, "q", { ctrlKey: true, code: "KeyQ" });
      await settle();
      expect(c.done).toHaveBeenCalledExactlyOnceWith(`${ctrl}+Q`);
    }
  });

  // WebKitGTK calls the fifth level's shift "AltGraph" too; the core tells them apart.
  it("a chord with the fifth level's shift is refused in the page's words", async () => {
    const c = capture();
    press(c.target, "Control", { ctrlKey: true, code: "ControlLeft" });
    press(c.target, "AltGraph", { ctrlKey: true, code: "IntlBackslash" });
    press(c.target, "Home", { ctrlKey: true, code: "KeyA" });
    await settle();
    expect(c.done).not.toHaveBeenCalled();
    expect(c.refused).toHaveBeenCalledExactlyOnceWith("keyboard.level5_unusable");
    // On the keypad too, which is named by its place.
    const pad = capture();
    press(pad.target, "AltGraph", { code: "IntlBackslash" });
    press(pad.target, "1", { ctrlKey: true, code: "Numpad1" });
    await settle();
    expect(pad.refused).toHaveBeenCalledExactlyOnceWith("keyboard.level5_unusable");
  });

  it("a key with no name is refused, and a failed lookup keeps the page's name", async () => {
    for (const [key, code] of [
      ["Dead", "Backquote"],
      ["Unidentified", ""],
      ["Unidentified", "Lang9"],
    ]) {
      const c = capture();
      press(c.target, key, { ctrlKey: true, code });
      await settle();
      expect(c.done, `${key} ${code}`).not.toHaveBeenCalled();
      expect(c.refused, `${key} ${code}`).toHaveBeenCalledOnce();
    }
    const failing = capture(
      PASTE_RULE,
      undefined,
      vi.fn(() => Promise.reject(new Error("no shell"))),
    );
    press(failing.target, "L", { ...ctrlShift, code: "KeyL" });
    await settle();
    expect(failing.done).toHaveBeenCalledExactlyOnceWith("Control+Shift+L");
  });

  it("a capture stopped while its key's name is asked for stores nothing", async () => {
    const c = capture();
    press(c.target, "%", { ...ctrlShift, code: "Digit5" });
    c.stop();
    await settle();
    expect(c.done).not.toHaveBeenCalled();
    expect(c.refused).not.toHaveBeenCalled();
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
    const key = press(c.target, "F5");
    expect(c.done).toHaveBeenCalledExactlyOnceWith("F5");
    expect([...events, key].every((e) => e.defaultPrevented)).toBe(true);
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
      [DICTATION_RULE, "CmdOrCtrl+Super+Space", "Super+Space"],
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

  it.each([
    ["Escape", (c: Leaving) => press(c.target, "Escape"), true],
    ["Shift+Escape", (c: Leaving) => press(c.target, "Escape", { shiftKey: true }), true],
    ["Tab, its field losing the focus", (c: Leaving) => press(c.target, "Tab"), false],
    ["Shift+Tab", (c: Leaving) => press(c.target, "Unidentified", { shiftKey: true, code: "Tab" }), false],
    [
      "a click elsewhere",
      (c: Leaving) => {
        c.field.dispatchEvent(new Event("focusout"));
        return null;
      },
      null,
    ],
  ])("%s ends the capture without a shortcut", (_, leave, prevented) => {
    const target = new EventTarget();
    const field = new EventTarget();
    const done = vi.fn();
    const cancelled = vi.fn();
    captureShortcut(DICTATION_RULE, done, {
      target,
      field,
      nameKey: byPlace,
      onCancel: cancelled,
      stepAside: () => {},
    });
    const c = { target, field };
    press(target, "Control", { ctrlKey: true });
    const event = leave(c);
    // Tab keeps its default, moving the focus on, which ends the capture.
    if (prevented !== null) expect(event?.defaultPrevented).toBe(prevented);
    if (prevented === false) field.dispatchEvent(new Event("focusout"));
    expect(cancelled).toHaveBeenCalledOnce();
    press(target, "k", { ctrlKey: true });
    expect(done).not.toHaveBeenCalled();
  });

  it("the program's shortcuts step aside while a capture listens, however it ends", async () => {
    const ends: [string, (c: ReturnType<typeof capture>) => void][] = [
      ["a key", (c) => press(c.target, "k", { ctrlKey: true })],
      ["a key named by its place", (c) => press(c.target, "%", { ctrlKey: true, shiftKey: true, code: "Digit5" })],
      ["Escape", (c) => press(c.target, "Escape")],
      ["its view", (c) => c.stop()],
    ];
    for (const [, end] of ends) {
      const c = capture();
      expect(c.stepAside.mock.calls).toEqual([[true]]);
      press(c.target, "Control", { ctrlKey: true });
      end(c);
      await settle();
      c.stop();
      expect(c.stepAside.mock.calls).toEqual([[true], [false]]);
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
    ["Control+AltGr+Plus", ["Ctrl", "AltGr", "+"], ["Ctrl", "AltGr", "+"]],
    ["Control+Shift+ö+ß", ["Ctrl", "Shift", "Ö", "ß"], ["Ctrl", "Shift", "Ö", "ß"]],
    // A cap names the key the shortcut is on: ı and ς are not shown as another key's I and Σ.
    ["Control+ı+ς+i", ["Ctrl", "ı", "ς", "I"], ["Ctrl", "ı", "ς", "I"]],
    // Other spellings the core reads as the same.
    ["control+shift+l", ["Ctrl", "Shift", "L"], ["Ctrl", "Shift", "L"]],
    [" Shift + Control + L ", ["Shift", "Ctrl", "L"], ["Shift", "Ctrl", "L"]],
    ["commandorcontrol+ALT+f5", ["Cmd", "Option", "F5"], ["Ctrl", "Alt", "F5"]],
    ["Control+ContextMenu", ["Ctrl", "Menu"], ["Ctrl", "Menu"]],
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
