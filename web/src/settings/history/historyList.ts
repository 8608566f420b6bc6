// The loaded part of the history: pages of 30 read by offset, deletions that keep the offset
// in step with the rows still stored, and local patches of shown entries.
import { HISTORY_PAGE_SIZE, type HistoryEntry } from "./historyModel";
import { StateStore } from "./stateStore";

export type Invoke = <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>;

export interface HistoryListState {
  entries: HistoryEntry[];
  hasMore: boolean;
  loading: boolean;
}

export class HistoryList extends StateStore<HistoryListState> {
  private offset = 0;

  constructor(private readonly invoke: Invoke) {
    super({ entries: [], hasMore: true, loading: false });
  }

  /** The offset the next page starts at. */
  nextOffset(): number {
    return this.offset;
  }

  private async fetchPage(offset: number): Promise<HistoryEntry[] | null> {
    try {
      const page = await this.invoke<HistoryEntry[]>("get_history", { limit: HISTORY_PAGE_SIZE, offset });
      return Array.isArray(page) ? page : [];
    } catch {
      return null;
    }
  }

  /** Loads the first page again, replacing what is loaded. */
  reload = async (): Promise<void> => {
    this.offset = 0;
    this.set({ loading: true });
    const page = await this.fetchPage(0);
    if (page === null) {
      this.set({ loading: false });
      return;
    }
    this.offset = page.length;
    this.set({ entries: page, hasMore: page.length >= HISTORY_PAGE_SIZE, loading: false });
  };

  loadMore = async (): Promise<void> => {
    if (this.state.loading || !this.state.hasMore) return;
    this.set({ loading: true });
    const page = await this.fetchPage(this.offset);
    if (page === null) {
      this.set({ loading: false });
      return;
    }
    this.offset += page.length;
    // A dictation saved while the tab is open shifts the rows by one, so the top of this page
    // can repeat the end of the last one.
    const known = new Set(this.state.entries.map((e) => e.id));
    const fresh = page.filter((e) => !known.has(e.id));
    this.set({
      entries: [...this.state.entries, ...fresh],
      hasMore: page.length >= HISTORY_PAGE_SIZE,
      loading: false,
    });
  };

  /** Deletes the stored entry; only once that succeeded does it leave the list. */
  remove = async (id: number): Promise<void> => {
    try {
      await this.invoke("delete_history", { id });
    } catch {
      return;
    }
    if (!this.state.entries.some((e) => e.id === id)) return;
    this.offset = Math.max(0, this.offset - 1);
    this.set({ entries: this.state.entries.filter((e) => e.id !== id) });
  };

  /** The entry with this id as loaded now. */
  entry = (id: number): HistoryEntry | undefined => this.state.entries.find((e) => e.id === id);

  patchEntry = (id: number, fields: Partial<HistoryEntry>): void => {
    this.set({ entries: this.state.entries.map((e) => (e.id === id ? { ...e, ...fields } : e)) });
  };
}
