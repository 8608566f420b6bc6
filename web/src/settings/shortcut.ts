// Accelerator strings for the two global shortcuts: built from a key press, shown as key caps.
// A chord is named by its key, whatever Shift or AltGr make it type: Ctrl+Shift+5 is
// "Control+Shift+5", not "Control+Shift+%", and the core grabs it on that key.
import { invoke } from "../shared/ipc";

export interface ModifierState {
  ctrlKey: boolean;
  /** The Windows key (Super), as the page hears it. */
  metaKey: boolean;
  altKey: boolean;
  /** AltGr, the third-level shift of X layouts. */
  altGrKey?: boolean;
  shiftKey: boolean;
}

/** A naming rule: the modifier names of one press, in the rule's fixed order. */
export type ShortcutRule = (held: ModifierState) => string[];

function namesOf(held: ModifierState, ctrl: string): string[] {
  const names: string[] = [];
  if (held.ctrlKey) names.push(ctrl);
  if (held.metaKey) names.push("Super");
  if (held.altKey) names.push("Alt");
  if (held.altGrKey) names.push("AltGr");
  if (held.shiftKey) names.push("Shift");
  return names;
}

/** `hotkey`: Ctrl is "CmdOrCtrl" (the stored default's name); Super stays Super. */
export const DICTATION_RULE: ShortcutRule = (held) => namesOf(held, "CmdOrCtrl");

/** `paste_hotkey`: Ctrl is "Control". */
export const PASTE_RULE: ShortcutRule = (held) => namesOf(held, "Control");

// WebKitGTK names the Windows key "Super" (and Hyper "Hyper") and never sets `metaKey` for them,
// and names AltGr "AltGraph" without telling the keys pressed with it: a capture follows those
// keys itself.
const SUPER_KEYS = new Set(["Super", "Hyper"]);
const ALTGR_KEY = "AltGraph";
const MODIFIER_KEYS = new Set(["Meta", "Control", "Alt", "Shift", ALTGR_KEY, ...SUPER_KEYS]);
// Key values that name no key: the page cannot tell which key it was (Shift and Tab give
// "Unidentified"), or the key only puts an accent on the next one.
const NAMELESS_KEYS = new Set(["Unidentified", "Dead"]);
// The keypad's keys, named by their places: what they type changes with Num Lock (End or 1),
// and another key types the same.
const NUMPAD_KEYS = new Set([
  ...[..."0123456789"].map((d) => `Numpad${d}`),
  "NumpadAdd",
  "NumpadSubtract",
  "NumpadMultiply",
  "NumpadDivide",
  "NumpadDecimal",
  "NumpadComma",
  "NumpadEnter",
  "NumpadEqual",
]);

/** The key's name from the key value of a key-down, or null for a modifier. */
export function keyName(key: string): string | null {
  if (MODIFIER_KEYS.has(key)) return null;
  if (key === " ") return "Space";
  if (key === "+") return "Plus";
  if ([...key].length === 1) return singleUpper(key);
  return key;
}

// A character upper-cased, unless that makes it another key's: "ß" would become "SS", and the
// upper case of Turkish "ı" (I) and of Greek "ς" (Σ) is read back as the key of "i" or "σ".
function singleUpper(c: string): string {
  const upper = c.toUpperCase();
  return [...upper].length === 1 && upper.toLowerCase() === c.toLowerCase() ? upper : c;
}

/** Why the page refuses a chord, as the key of its words. */
export type RefusedChord = "keyboard.key_unusable" | "keyboard.level5_unusable";

/** The core's name for the key at a key event's `code` on the layout now; null when it has none. */
export type KeyNamer = (code: string) => Promise<string | null>;

const coreKeyName: KeyNamer = (code) =>
  invoke("get_key_name", { code }).then(
    (name) => (typeof name === "string" ? name : null),
    () => null,
  );

// A namer's answer, null when it fails.
const askName = (nameKey: KeyNamer, code: string): Promise<string | null> =>
  Promise.resolve()
    .then(() => nameKey(code))
    .catch(() => null);

type KeyTarget = Pick<EventTarget, "addEventListener" | "removeEventListener">;

// While a capture listens, the program's own shortcuts let go of their keys, so that the page
// hears them too and the core can say that a chord is the other shortcut's.
const coreStepAside = (aside: boolean) => {
  try {
    void invoke(aside ? "pause_shortcuts" : "resume_shortcuts").catch(() => {});
  } catch {
    // no core to ask: nothing is grabbed either
  }
};

export interface CaptureOptions {
  /** Where the key events are heard, and whose blur ends the capture; the page window by default. */
  target?: KeyTarget;
  /**
   * The field the capture belongs to, whose loss of the focus ends it (a click elsewhere, Tab);
   * the element focused when it starts by default.
   */
  field?: KeyTarget | null;
  /**
   * The key-down that opened the capture from the keyboard. Its listener is added while that
   * key-down is still on its way to the window, where it must not become the shortcut.
   */
  openedBy?: Event;
  /**
   * Called when the capture ends without a shortcut: Escape, its field or window lost the focus,
   * or the window was hidden.
   */
  onCancel?: () => void;
  /**
   * Called instead of `onDone` with the page's words for why the chord can't be a shortcut: the
   * key has no name one can use (a dead key), or a level shift no shortcut can hold is down.
   */
  onRefused?: (why: RefusedChord) => void;
  /**
   * Names a key by its place; the core's get_key_name by default. For a level shift's place it
   * answers the shift: "AltGr", or "Level5" for the fifth level's.
   */
  nameKey?: KeyNamer;
  /** Called with true as the capture starts and false as it ends; the core's pause by default. */
  stepAside?: (aside: boolean) => void;
}

/**
 * Listens on the page window for the next non-modifier key-down and hands over its accelerator.
 * With Shift or AltGr held the page is told what they make the key type, so the key is named
 * by the core from its place instead. The capture ends without one on Escape, and once its field
 * or the window loses the focus or the window hides: the next keys the user presses elsewhere,
 * maybe much later, are not meant as a shortcut; Tab moves the focus on as it always does. The
 * focus stays where it was, on the field, so the keyboard goes on from there. Returns a function
 * that ends the capture, also while the key's name is still being asked for; views call it when
 * they go away so a later key press cannot store a shortcut nobody is looking at.
 */
export function captureShortcut(
  rule: ShortcutRule,
  onDone: (accelerator: string) => void,
  {
    target = window,
    field,
    openedBy,
    onCancel,
    onRefused,
    nameKey = coreKeyName,
    stepAside = coreStepAside,
  }: CaptureOptions = {},
): () => void {
  let active = true;
  let ended = false;
  const superHeld = new Set<string>();
  const altGrHeld = new Set<string>();
  // WebKitGTK calls the fifth level's shift (Neo's) "AltGraph" too: the core says which shift
  // each such key is. No shortcut holds the fifth level, so a chord with it is refused.
  const levelShifts = new Map<string, Promise<string | null>>();
  const page = typeof document === "undefined" ? null : document;
  const focused = page?.activeElement;
  const owner = field !== undefined ? field : focused && focused !== page?.body ? focused : null;
  const finish = (name: string | null, held: ModifierState, refused: RefusedChord = "keyboard.key_unusable") => {
    if (ended) return;
    ended = true;
    if (name === null) onRefused?.(refused);
    else onDone([...rule(held), name].join("+"));
  };
  const onKeyDown = (e: Event) => {
    if (e === openedBy) return;
    const event = e as KeyboardEvent;
    const plain = !event.ctrlKey && !event.altKey && !event.metaKey && superHeld.size === 0;
    // Tab and Shift+Tab leave the field, whose blur ends the capture; Escape gives up.
    if (plain && (event.key === "Tab" || (event.key === "Unidentified" && event.code === "Tab"))) {
      if (!owner) cancel();
      return;
    }
    event.preventDefault();
    if (plain && event.key === "Escape" && !event.repeat) return cancel();
    if (SUPER_KEYS.has(event.key)) superHeld.add(event.code);
    if (event.key === ALTGR_KEY) {
      altGrHeld.add(event.code);
      if (!levelShifts.has(event.code)) levelShifts.set(event.code, askName(nameKey, event.code));
    }
    // A repeat comes from a key held since before the capture began: the one that opened it.
    if (event.repeat) return;
    const name = keyName(event.key);
    if (name === null) return;
    const held: ModifierState = {
      ctrlKey: event.ctrlKey,
      metaKey: event.metaKey || superHeld.size > 0,
      altKey: event.altKey,
      altGrKey: altGrHeld.size > 0,
      shiftKey: event.shiftKey,
    };
    stop();
    const numpad = event.code?.startsWith("Numpad") ?? false;
    // The keypad's keys are named by their places; the others by their key values, unless
    // Shift or AltGr changed what they give.
    const own = numpad ? (NUMPAD_KEYS.has(event.code) ? event.code : null) : NAMELESS_KEYS.has(name) ? null : name;
    const ask = !numpad && !!event.code && (own === null || held.shiftKey || held.altGrKey);
    if (!ask && !held.altGrKey) return finish(own, held);
    const shifts = Promise.all([...altGrHeld].map((code) => levelShifts.get(code) ?? null));
    const found = ask ? askName(nameKey, event.code) : Promise.resolve(null);
    void Promise.all([shifts, found]).then(([levels, named]) =>
      levels.includes("Level5") ? finish(null, held, "keyboard.level5_unusable") : finish(named ?? own, held),
    );
  };
  const onKeyUp = (e: Event) => {
    const event = e as KeyboardEvent;
    if (SUPER_KEYS.has(event.key)) superHeld.delete(event.code);
    if (event.key === ALTGR_KEY) altGrHeld.delete(event.code);
  };
  const cancel = () => {
    if (!active) return;
    stop();
    ended = true;
    onCancel?.();
  };
  // Only the window's own blur: an element's blur does not bubble, but is seen while capturing.
  const onBlur = (e: Event) => e.target === target && cancel();
  const onFieldBlur = () => cancel();
  const onVisibility = () => page?.visibilityState === "hidden" && cancel();
  const stop = () => {
    if (!active) return;
    active = false;
    target.removeEventListener("keydown", onKeyDown);
    target.removeEventListener("keyup", onKeyUp);
    target.removeEventListener("blur", onBlur);
    owner?.removeEventListener("focusout", onFieldBlur);
    page?.removeEventListener("visibilitychange", onVisibility);
    stepAside(false);
  };
  target.addEventListener("keydown", onKeyDown);
  target.addEventListener("keyup", onKeyUp);
  target.addEventListener("blur", onBlur);
  owner?.addEventListener("focusout", onFieldBlur);
  page?.addEventListener("visibilitychange", onVisibility);
  stepAside(true);
  return () => {
    stop();
    ended = true;
  };
}

/** `text` cut to at most `max` characters, the last of them "…" when it was longer. */
export function cutShort(text: string, max: number): string {
  const chars = [...text];
  return chars.length <= max ? text : `${chars.slice(0, max - 1).join("")}…`;
}

/** The pieces of an accelerator, trimmed as the core trims them, empty ones dropped; none means no shortcut. */
export function shortcutPieces(accelerator: string): string[] {
  return accelerator
    .split("+")
    .map((piece) => piece.trim())
    .filter((piece) => piece !== "");
}

// The key caps of this build: Ctrl, Alt and Super, as the keys are labelled on Linux.
const KEY_CAPS: Record<string, string> = {
  CmdOrCtrl: "Ctrl",
  Cmd: "Super",
  // The Japanese keyboard's conversion keys, as their caps read.
  Convert: "変換",
  NonConvert: "無変換",
  HiraganaKatakana: "カタカナ/ひらがな",
  KanaMode: "カタカナ/ひらがな",
  Meta: "Super",
  Super: "Super",
  Ctrl: "Ctrl",
  Control: "Ctrl",
  Shift: "Shift",
  Alt: "Alt",
  Option: "Alt",
  AltGr: "AltGr",
  AltGraph: "AltGr",
  Plus: "+",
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
  ContextMenu: "Menu",
  // The core's other spellings.
  CommandOrControl: "Ctrl",
  Command: "Super",
  Del: "Delete",
  Up: "Up",
  Down: "Down",
  Left: "Left",
  Right: "Right",
  Menu: "Menu",
};

// The core reads names without regard to case ("control+shift+l"): so do the key caps.
const byLowerCase = (caps: Record<string, string>) =>
  new Map(Object.entries(caps).map(([name, cap]) => [name.toLowerCase(), cap]));
const KEY_CAPS_ANY_CASE = byLowerCase(KEY_CAPS);

const MAC_KEY_CAPS: Record<string, string> = {
  CmdOrCtrl: "Cmd",
  Cmd: "Cmd",
  Meta: "Cmd",
  Super: "Cmd",
  Alt: "Option",
  Option: "Option",
  CommandOrControl: "Cmd",
  Command: "Cmd",
};
const MAC_KEY_CAPS_ANY_CASE = byLowerCase(MAC_KEY_CAPS);

/** The key cap of one piece. */
export function keyCapLabel(piece: string, mac: boolean): string {
  const name = piece.toLowerCase();
  const cap = (mac && MAC_KEY_CAPS_ANY_CASE.get(name)) || KEY_CAPS_ANY_CASE.get(name);
  if (cap) return cap;
  if ([...piece].length === 1) return singleUpper(piece);
  if (/^f[1-9][0-9]?$/.test(name)) return piece.toUpperCase();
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
