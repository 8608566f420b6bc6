// Storing and registering one of the two global shortcuts. The core may refuse a shortcut (it
// cannot parse it, or another program holds the key); it then keeps the one registered before,
// so the page puts that one back in the store and on screen: what the page shows is in force.
import { invoke } from "../shared/ipc";
import { errorText } from "./errors";

export type ShortcutKind = "hotkey" | "paste_hotkey";

function register(kind: ShortcutKind, accelerator: string): Promise<unknown> {
  return kind === "hotkey"
    ? invoke("update_hotkey", { newHotkey: accelerator })
    : invoke("update_paste_hotkey", { newPasteHotkey: accelerator });
}

/**
 * Stores `accelerator` and registers it right after, without waiting for the store. Answers null
 * when the core took it; when it refused, stores `previous` again (after the first store has
 * answered, so the two cannot arrive the other way round) and answers the core's text.
 */
export async function applyShortcut(
  kind: ShortcutKind,
  accelerator: string,
  previous: string,
  store: (key: string, value: string) => Promise<unknown>,
): Promise<string | null> {
  const stored = store(kind, accelerator).catch(() => {});
  try {
    await register(kind, accelerator);
    return null;
  } catch (e) {
    console.error(`${kind === "hotkey" ? "update_hotkey" : "update_paste_hotkey"} failed:`, e);
    await stored;
    await store(kind, previous).catch(() => {});
    return errorText(e);
  }
}
