// Storing and registering one of the two global shortcuts. The core may refuse a shortcut (it
// cannot parse it, or another program holds the key); it then keeps the one registered before.
// The store is written only once the core has taken the new one, so a refused shortcut is never
// stored, not even for a moment: what is stored is in force.
import { invoke } from "../shared/ipc";
import { errorText } from "./errors";

export type ShortcutKind = "hotkey" | "paste_hotkey";

function register(kind: ShortcutKind, accelerator: string): Promise<unknown> {
  return kind === "hotkey"
    ? invoke("update_hotkey", { newHotkey: accelerator })
    : invoke("update_paste_hotkey", { newPasteHotkey: accelerator });
}

/**
 * Registers `accelerator`, then stores it once the core took it (not waiting for the store).
 * Answers null when the core took it, else the core's refusal; nothing is stored then.
 */
export async function applyShortcut(
  kind: ShortcutKind,
  accelerator: string,
  store: (key: string, value: string) => Promise<unknown>,
): Promise<string | null> {
  try {
    await register(kind, accelerator);
  } catch (e) {
    console.error(`${kind === "hotkey" ? "update_hotkey" : "update_paste_hotkey"} failed:`, e);
    return errorText(e);
  }
  void store(kind, accelerator).catch(() => {});
  return null;
}
