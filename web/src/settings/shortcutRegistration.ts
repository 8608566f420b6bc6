// Storing and registering one of the two global shortcuts. The core may refuse a shortcut (it
// cannot parse it, or another program holds the key); it then keeps the one registered before.
// The store is written only once the core has taken the new one, so a refused shortcut is never
// stored, not even for a moment: what is stored is in force.
import { t } from "../shared/i18n";
import type { TranslationKey } from "../shared/translations";
import { invoke } from "../shared/ipc";
import { errorText } from "./errors";
import { isMac } from "./platform";
import { keyCapLabel, shortcutPieces } from "./shortcut";

export type ShortcutKind = "hotkey" | "paste_hotkey";

function register(kind: ShortcutKind, accelerator: string): Promise<unknown> {
  return kind === "hotkey"
    ? invoke("update_hotkey", { newHotkey: accelerator })
    : invoke("update_paste_hotkey", { newPasteHotkey: accelerator });
}

/**
 * A refusal of the core: its English text, and the reason's name with the shortcut it concerns
 * (and, for one the copy of the program already running holds, that copy's process).
 */
export interface ShortcutRefusal {
  message: string;
  reason?: string;
  shortcut?: string;
  process?: number;
}

/** The refusal in a command's error or in get_hotkey_status. */
export function shortcutRefusal(e: unknown): ShortcutRefusal {
  const message = errorText(e);
  if (e === null || typeof e !== "object") return { message };
  const { reason, args } = e as { reason?: unknown; args?: { shortcut?: unknown; process?: unknown } };
  if (typeof reason !== "string" || typeof args?.shortcut !== "string") return { message };
  const process = typeof args.process === "number" ? { process: args.process } : {};
  return { message, reason, shortcut: args.shortcut, ...process };
}

/** A shortcut spelt as its key caps are, joined by "+": "Ctrl+Shift+Space" for "Control+Shift+Space". */
export function capsText(accelerator: string): string {
  const mac = isMac();
  return shortcutPieces(accelerator)
    .map((piece) => keyCapLabel(piece, mac))
    .join("+");
}

// Reasons whose shortcut is a text the core could not read: it is shown as it was given.
const UNREAD = new Set(["invalid_dictate", "invalid_paste"]);

/**
 * The refusal in the interface's language, the shortcut spelt as its key caps are; the core's
 * text for a reason the page doesn't know.
 */
export function refusalWords(refusal: ShortcutRefusal): string {
  const key = `keyboard.reason.${refusal.reason}` as TranslationKey;
  if (refusal.reason === undefined || refusal.shortcut === undefined || t(key) === key) return refusal.message;
  return t(key)
    .replace("{shortcut}", UNREAD.has(refusal.reason) ? refusal.shortcut : capsText(refusal.shortcut))
    .replace("{process}", String(refusal.process));
}

/**
 * Registers `accelerator`, then stores it once the core took it (not waiting for the store).
 * Answers null when the core took it, else the core's refusal; nothing is stored then.
 */
export async function applyShortcut(
  kind: ShortcutKind,
  accelerator: string,
  store: (key: string, value: string) => Promise<unknown>,
): Promise<ShortcutRefusal | null> {
  try {
    await register(kind, accelerator);
  } catch (e) {
    console.error(`${kind === "hotkey" ? "update_hotkey" : "update_paste_hotkey"} failed:`, e);
    return shortcutRefusal(e);
  }
  void store(kind, accelerator).catch(() => {});
  return null;
}
