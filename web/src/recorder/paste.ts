// Pasting with the user's clipboard kept: the core keeps the user's clipboard, whole, and puts
// the text in its place; the paste keystroke goes out; the core gives the user's clipboard back
// once the keystroke has been delivered, whether or not this page still runs by then.
import type { ClipboardNotKept } from "../shared/commands";
import type { invoke } from "../shared/ipc";

export interface PasteDeps {
  invoke: typeof invoke;
  log: Pick<Console, "log" | "error">;
}

export interface PasteVariant {
  waitBeforeKeystrokeMs: number;
  keystrokeFailure: string;
}

export const DICTATION_PASTE: PasteVariant = {
  waitBeforeKeystrokeMs: 50,
  keystrokeFailure: "Auto-paste failed:",
};

export const LAST_PASTE: PasteVariant = {
  waitBeforeKeystrokeMs: 100,
  keystrokeFailure: "Paste last failed:",
};

export const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Told when the user's clipboard could not be kept whole for the paste. */
export type NotKept = (why: ClipboardNotKept) => void;

/**
 * A paste sequence's wait for the application in front. `end` gives it up: the next dictation has
 * begun, so a keystroke not yet sent is not sent. The core ends its own wait for the application
 * when that dictation starts recording, and answers the keystroke then.
 */
export class PasteWait {
  private ended = false;

  constructor(private readonly invoke: PasteDeps["invoke"]) {}

  get hasEnded(): boolean {
    return this.ended;
  }

  end(): void {
    this.ended = true;
  }

  /** Runs the keystroke's command. */
  keystroke(): Promise<unknown> {
    return this.invoke("simulate_paste");
  }
}

/**
 * Rejects only when the text cannot be put on the clipboard; nothing is pasted then, and the
 * user's clipboard was never replaced.
 * Resolves to true only when the application in front took the text. False: the keystroke failed
 * or was not sent, the application never asked for the text (a terminal, which does not paste on
 * Ctrl+V), or another program took the clipboard meanwhile (the user copied something); that
 * program's content then stays, and the core writes nothing older over it.
 */
export async function pasteKeepingClipboard(
  deps: PasteDeps,
  text: string,
  variant: PasteVariant,
  wait: PasteWait = new PasteWait(deps.invoke),
  notKept: NotKept = () => {},
): Promise<boolean> {
  const lost = await deps.invoke("put_paste_text", { text });
  if (lost) notKept(lost);
  await sleep(variant.waitBeforeKeystrokeMs);
  let answer: unknown = false;
  if (!wait.hasEnded) {
    try {
      answer = await wait.keystroke();
    } catch (e) {
      deps.log.error(variant.keystrokeFailure, e);
    }
  }
  // By now the core has given the user's clipboard back, once the keystroke's delivery ended;
  // without a keystroke it does so now.
  try {
    await deps.invoke("restore_clipboard");
  } catch {
    // the core gives it back by itself once nothing waits
  }
  return answer === true;
}

interface HistoryEntry {
  raw_text?: string | null;
  polished_text?: string | null;
}

const entryText = (entry: HistoryEntry) => (entry.polished_text ? entry.polished_text : (entry.raw_text ?? ""));

export const HISTORY_PAGE = 20;

/** The newest history entry that has a text; failed dictations kept for a retry have none. */
async function newestText(deps: PasteDeps): Promise<string> {
  for (let offset = 0; ; offset += HISTORY_PAGE) {
    let entries: HistoryEntry[] = [];
    try {
      const got = await deps.invoke("get_history", { limit: HISTORY_PAGE, offset });
      if (Array.isArray(got)) entries = got as HistoryEntry[];
    } catch {
      // counts as the end of the history
    }
    const text = entries.map(entryText).find((t) => t !== "");
    if (text !== undefined) return text;
    if (entries.length < HISTORY_PAGE) return "";
  }
}

/** The newest history entry's text, pasted again; nothing happens without one. */
export async function pasteLast(
  deps: PasteDeps,
  run: (paste: () => Promise<boolean>) => Promise<boolean>,
  notKept?: NotKept,
): Promise<void> {
  const text = await newestText(deps);
  if (!text) return;
  try {
    await run(() => pasteKeepingClipboard(deps, text, LAST_PASTE, undefined, notKept));
  } catch {
    // the text could not be put on the clipboard: nothing was pasted
  }
}
