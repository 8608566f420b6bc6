// Accelerator strings for the two global shortcuts: built from a key press, shown as key caps.
// The core parses them and refuses what it can't take; the page refuses nothing.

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

// WebKitGTK names the Windows key "Super" (and Hyper "Hyper") and never sets `metaKey` for them,
// so a capture follows those keys itself.
const SUPER_KEYS = new Set(["Super", "Hyper"]);
const MODIFIER_KEYS = new Set(["Meta", "Control", "Alt", "Shift", ...SUPER_KEYS]);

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

export interface CaptureOptions {
  /** Where the key events are heard, and whose blur ends the capture; the page window by default. */
  target?: KeyTarget;
  /**
   * The key-down that opened the capture from the keyboard. Its listener is added while that
   * key-down is still on its way to the window, where it must not become the shortcut.
   */
  openedBy?: Event;
  /** Called when the capture ends without a shortcut: its window lost the focus or was hidden. */
  onCancel?: () => void;
}

/**
 * Listens on the page window for the next non-modifier key-down and hands over its accelerator.
 * The capture ends without one once the window loses the focus or hides: the next keys the user
 * presses there, maybe much later, are not meant as a shortcut. A completed capture takes the
 * focus off the element that had it, so a Return or Space typed next does not open another.
 * Returns a function that removes the listeners; views call it when they go away so a later key
 * press cannot store a shortcut nobody is looking at.
 */
export function captureShortcut(
  rule: ShortcutRule,
  onDone: (accelerator: string) => void,
  { target = window, openedBy, onCancel }: CaptureOptions = {},
): () => void {
  let active = true;
  const superHeld = new Set<string>();
  const page = typeof document === "undefined" ? null : document;
  const onKeyDown = (e: Event) => {
    if (e === openedBy) return;
    const event = e as KeyboardEvent;
    event.preventDefault();
    if (SUPER_KEYS.has(event.key)) superHeld.add(event.code);
    // A repeat comes from a key held since before the capture began: the one that opened it.
    if (event.repeat) return;
    const held = {
      ctrlKey: event.ctrlKey,
      metaKey: event.metaKey || superHeld.size > 0,
      altKey: event.altKey,
      shiftKey: event.shiftKey,
    };
    const accelerator = acceleratorOf(rule, { ...held, key: event.key });
    if (accelerator === null) return;
    stop();
    (page?.activeElement as HTMLElement | null)?.blur?.();
    onDone(accelerator);
  };
  const onKeyUp = (e: Event) => {
    const event = e as KeyboardEvent;
    if (SUPER_KEYS.has(event.key)) superHeld.delete(event.code);
  };
  const cancel = () => {
    if (!active) return;
    stop();
    onCancel?.();
  };
  // Only the window's own blur: an element's blur does not bubble, but is seen while capturing.
  const onBlur = (e: Event) => e.target === target && cancel();
  const onVisibility = () => page?.visibilityState === "hidden" && cancel();
  const stop = () => {
    if (!active) return;
    active = false;
    target.removeEventListener("keydown", onKeyDown);
    target.removeEventListener("keyup", onKeyUp);
    target.removeEventListener("blur", onBlur);
    page?.removeEventListener("visibilitychange", onVisibility);
  };
  target.addEventListener("keydown", onKeyDown);
  target.addEventListener("keyup", onKeyUp);
  target.addEventListener("blur", onBlur);
  page?.addEventListener("visibilitychange", onVisibility);
  return stop;
}

/** The pieces of an accelerator, empty ones dropped; none means no shortcut. */
export function shortcutPieces(accelerator: string): string[] {
  return accelerator.split("+").filter((piece) => piece !== "");
}

// The key caps of this build: Ctrl, Alt and Super, as the keys are labelled on Linux.
const KEY_CAPS: Record<string, string> = {
  CmdOrCtrl: "Ctrl",
  Cmd: "Super",
  Meta: "Super",
  Super: "Super",
  Ctrl: "Ctrl",
  Control: "Ctrl",
  Shift: "Shift",
  Alt: "Alt",
  Option: "Alt",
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

const MAC_KEY_CAPS: Record<string, string> = {
  CmdOrCtrl: "Cmd",
  Cmd: "Cmd",
  Meta: "Cmd",
  Super: "Cmd",
  Alt: "Option",
  Option: "Option",
};

/** The key cap of one piece. */
export function keyCapLabel(piece: string, mac: boolean): string {
  if (mac && Object.hasOwn(MAC_KEY_CAPS, piece)) return MAC_KEY_CAPS[piece];
  if (Object.hasOwn(KEY_CAPS, piece)) return KEY_CAPS[piece];
  if ([...piece].length === 1) return piece.toUpperCase();
  return piece;
}

/** One line for the onboarding: "⌘ ⇧ Space" on a Mac, the key caps joined ("Ctrl + Shift + Space") elsewhere. */
export function compactShortcutText(accelerator: string, mac: boolean): string {
  if (mac) {
    return accelerator.replace("CmdOrCtrl", "⌘").replace("Shift", "⇧").replace("Alt", "⌥").replaceAll("+", " ");
  }
  return shortcutPieces(accelerator)
    .map((piece) => keyCapLabel(piece, false))
    .join(" + ");
}

export const DEFAULT_HOTKEY = "CmdOrCtrl+Shift+Space";
