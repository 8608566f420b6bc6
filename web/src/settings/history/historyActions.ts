// What the history tab does for an entry (copy, save the recording, transcribe again, add a
// replacement rule) and its tab-wide marks: the retention choice, the copied and the retrying
// entry. None of these failures is shown to the user; some go to the console.
import {
  applyRule,
  audioFileName,
  hasAudio,
  isRetention,
  shownText,
  type HistoryEntry,
  type Retention,
} from "./historyModel";
import type { Invoke } from "./historyList";
import { StateStore } from "./stateStore";

export const COPIED_MARK_MS = 1500;

export interface HistoryTabDeps {
  invoke: Invoke;
  writeClipboard: (text: string) => Promise<void>;
  saveDialog: (options: {
    defaultPath?: string;
    filters?: { name: string; extensions: string[] }[];
  }) => Promise<string | null>;
  addReplacement: (from: string, to: string) => Promise<unknown>;
  patchEntry: (id: number, fields: Partial<HistoryEntry>) => void;
  /** The entry as the list holds it now (it may have changed while a request ran). */
  entry: (id: number) => HistoryEntry | undefined;
  logError: (text: string, error: unknown) => void;
  setTimer?: (fn: () => void, ms: number) => unknown;
}

export interface HistoryTabState {
  retention: Retention;
  copiedId: number | null;
  retryingId: number | null;
}

export class HistoryTabActions extends StateStore<HistoryTabState> {
  constructor(private readonly deps: HistoryTabDeps) {
    super({ retention: "forever", copiedId: null, retryingId: null });
  }

  private later(fn: () => void, ms: number): void {
    (this.deps.setTimer ?? setTimeout)(fn, ms);
  }

  /** Shows the stored retention when it is one of the choices; anything else stays "forever". */
  async loadRetention(): Promise<void> {
    try {
      const settings = await this.deps.invoke("get_settings");
      const value = settings?.history_retention;
      if (isRetention(value)) this.set({ retention: value });
    } catch {
      // the choice keeps "forever"
    }
  }

  async chooseRetention(value: Retention): Promise<void> {
    this.set({ retention: value });
    try {
      await this.deps.invoke("set_setting", { key: "history_retention", value });
    } catch {
      // applied at the next start or not at all; nothing to show
    }
  }

  async copy(entry: HistoryEntry): Promise<void> {
    try {
      await this.deps.writeClipboard(shownText(entry));
    } catch {
      return;
    }
    this.set({ copiedId: entry.id });
    this.later(() => this.set({ copiedId: null }), COPIED_MARK_MS);
  }

  async download(entry: HistoryEntry): Promise<void> {
    if (!hasAudio(entry)) return;
    try {
      const target = await this.deps.saveDialog({
        defaultPath: audioFileName(entry.created_at),
        filters: [{ name: "Opus Audio", extensions: ["opus"] }],
      });
      if (!target) return;
      await this.deps.invoke("save_history_audio", { fileName: entry.audio_path, targetPath: target });
    } catch (e) {
      this.deps.logError("download audio failed", e);
    }
  }

  async retry(entry: HistoryEntry): Promise<void> {
    if (!hasAudio(entry) || this.state.retryingId === entry.id) return;
    this.set({ retryingId: entry.id });
    try {
      const text = await this.deps.invoke("retry_history", { id: entry.id });
      this.deps.patchEntry(entry.id, { raw_text: typeof text === "string" ? text : "", polished_text: null });
    } catch (e) {
      this.deps.logError("retry failed", e);
    } finally {
      this.set({ retryingId: null });
    }
  }

  /**
   * Adds the rule to the user's dictionary, then shows it applied to this entry only; the stored
   * entry keeps its text. Rejects when the rule could not be added, so the strip stays open.
   */
  async addToDictionary(entry: HistoryEntry, word: string, replacement: string): Promise<void> {
    try {
      await this.deps.addReplacement(word, replacement);
    } catch (e) {
      this.deps.logError("add to dictionary failed", e);
      throw e;
    }
    const now = this.deps.entry(entry.id);
    if (now) this.deps.patchEntry(entry.id, applyRule(now, word, replacement));
  }
}
