// Accelerator strings for the two global shortcuts: built from a key press, shown as key caps.
// The core parses them; the page refuses nothing.

export interface ModifierState {
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

/** A naming rule: the modifier names of one press, in the rule's fixed order. */
export type ShortcutRule = (held: ModifierState) => string[];

/** `hotkey`: Ctrl and Meta both count as "CmdOrCtrl". */
export const DICTATION_RULE: ShortcutRule = (held) => {
  const names: string[] = [];
  if (held.ctrlKey || held.metaKey) names.push("CmdOrCtrl");
  if (held.altKey) names.push("Alt");
  if (held.shiftKey) names.push("Shift");
  return names;
};

/** `paste_hotkey`: Ctrl and Meta are named apart. */
export const PASTE_RULE: ShortcutRule = (held) => {
  const names: string[] = [];
  if (held.ctrlKey) names.push("Control");
  if (held.metaKey) names.push("Super");
  if (held.altKey) names.push("Alt");
  if (held.shiftKey) names.push("Shift");
  return names;
};

const MODIFIER_KEYS = new Set(["Meta", "Control", "Alt", "Shift"]);

/** The key's name from the key value of a key-down, or null for a modifier. */
export function keyName(key: string): string | null {
  if (MODIFIER_KEYS.has(key)) return null;
  if (key === " ") return "Space";
  if ([...key].length === 1) return key.toUpperCase();
  return key;
}

/** The accelerator of one key-down, or null while only modifiers are pressed. */
export function acceleratorOf(rule: ShortcutRule, event: ModifierState & { key: string }): string | null {
  const name = keyName(event.key);
  if (name === null) return null;
  return [...rule(event), name].join("+");
}

type KeyTarget = Pick<EventTarget, "addEventListener" | "removeEventListener">;

/**
 * Listens on the page window for the next non-modifier key-down and hands over its accelerator.
 * Returns a function that removes the listener; views call it when they go away so a later key
 * press cannot store a shortcut nobody is looking at.
 */
export function captureShortcut(
  rule: ShortcutRule,
  onDone: (accelerator: string) => void,
  target: KeyTarget = window,
): () => void {
  let active = true;
  // The Enter or Space press that opened the capture from the keyboard is still on its way to
  // the window; it started the capture and does not become the shortcut.
  const startedAt = performance.now();
  const listener = (e: Event) => {
    const event = e as KeyboardEvent;
    if (event.timeStamp < startedAt) return;
    event.preventDefault();
    const accelerator = acceleratorOf(rule, event);
    if (accelerator === null) return;
    stop();
    onDone(accelerator);
  };
  const stop = () => {
    if (!active) return;
    active = false;
    target.removeEventListener("keydown", listener);
  };
  target.addEventListener("keydown", listener);
  return stop;
}

/** The pieces of an accelerator, empty ones dropped; none means no shortcut. */
export function shortcutPieces(accelerator: string): string[] {
  return accelerator.split("+").filter((piece) => piece !== "");
}

const KEY_CAPS: Record<string, string> = {
  CmdOrCtrl: "Cmd",
  Cmd: "Cmd",
  Meta: "Cmd",
  Super: "Cmd",
  Ctrl: "Ctrl",
  Control: "Ctrl",
  Shift: "Shift",
  Alt: "Option",
  Option: "Option",
  Space: "Space",
  Enter: "Enter",
  Return: "Enter",
  Tab: "Tab",
  Escape: "Esc",
  Esc: "Esc",
  Backspace: "Backspace",
  Delete: "Delete",
  ArrowUp: "Up",
  ArrowDown: "Down",
  ArrowLeft: "Left",
  ArrowRight: "Right",
};

/** The key cap of one piece; `CmdOrCtrl` is Ctrl everywhere but on a Mac. */
export function keyCapLabel(piece: string, mac: boolean): string {
  if (piece === "CmdOrCtrl" && !mac) return "Ctrl";
  if (Object.hasOwn(KEY_CAPS, piece)) return KEY_CAPS[piece];
  if ([...piece].length === 1) return piece.toUpperCase();
  return piece;
}

/** One line for the onboarding: "⌘ ⇧ Space" on a Mac, "Ctrl + Shift + Space" elsewhere. */
export function compactShortcutText(accelerator: string, mac: boolean): string {
  if (mac) {
    return accelerator.replace("CmdOrCtrl", "⌘").replace("Shift", "⇧").replace("Alt", "⌥").replaceAll("+", " ");
  }
  return accelerator.replace("CmdOrCtrl", "Ctrl").replaceAll("+", " + ");
}

export const DEFAULT_HOTKEY = "CmdOrCtrl+Shift+Space";
