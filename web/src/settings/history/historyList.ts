// The loaded part of the history: pages of 30 read by offset, deletions that keep the offset
// in step with the rows still stored, and local patches of shown entries.
import type { invoke } from "../../shared/ipc";
import { HISTORY_PAGE_SIZE, type HistoryEntry } from "./historyModel";
import { StateStore } from "./stateStore";

export type Invoke = typeof invoke;

export interface HistoryListState {
  entries: HistoryEntry[];
  hasMore: boolean;
  loading: boolean;
}

// Pages are read by offset, so a deletion and a page read must reach the core one after the
// other: a page is asked for only once every deletion sent before it has been answered (the
// offset then counts it), and a deletion is sent only once the page asked for before it has been
// answered. Whatever the order in which the core runs and answers them, no row is skipped or
// shown twice.
export class HistoryList extends StateStore<HistoryListState> {
  private offset = 0;
  private readonly deleting = new Set<Promise<unknown>>();
  private reading: Promise<void> | null = null;
  /** A refresh asked for that has not read yet: a later ask joins it. */
  private refreshing: Promise<void> | null = null;

  constructor(private readonly invoke: Invoke) {
    super({ entries: [], hasMore: true, loading: false });
  }

  /** The offset the next page starts at. */
  nextOffset(): number {
    return this.offset;
  }

  private async fetchPage(offset: number): Promise<HistoryEntry[] | null> {
    try {
      const page = await this.invoke("get_history", { limit: HISTORY_PAGE_SIZE, offset });
      return Array.isArray(page) ? page : [];
    } catch {
      return null;
    }
  }

  /**
   * Runs one page read after the reads and deletions under way, so each counts the offset the
   * one before left; deletions asked for meanwhile wait for it.
   */
  private async read(body: () => Promise<void>): Promise<void> {
    const before = this.reading;
    const run = (async () => {
      await before;
      while (this.deleting.size > 0) await Promise.allSettled([...this.deleting]);
      await body();
    })();
    this.reading = run;
    try {
      await run;
    } finally {
      if (this.reading === run) this.reading = null;
    }
  }

  /** Loads the first page again, replacing what is loaded. */
  reload = async (): Promise<void> => {
    this.set({ loading: true });
    await this.read(async () => {
      const page = await this.fetchPage(0);
      if (page === null) {
        this.set({ loading: false });
        return;
      }
      this.offset = page.length;
      this.set({ entries: page, hasMore: page.length >= HISTORY_PAGE_SIZE, loading: false });
    });
  };

  /**
   * Reads the first page again and shows the history as stored now, keeping the pages loaded
   * after it: new dictations come in at the top, the first page's entries show their stored
   * texts, and entries no longer stored leave. Nothing is marked as loading meanwhile.
   */
  refresh = (): Promise<void> => {
    this.refreshing ??= this.read(async () => {
      this.refreshing = null;
      const page = await this.fetchPage(0);
      if (page === null) return;
      const full = page.length >= HISTORY_PAGE_SIZE;
      // The rows stored after the first page are those older than its last one; the loaded ones
      // among them follow on from it as before.
      const oldest = page.at(-1)?.id;
      const after = full ? this.state.entries.filter((e) => oldest !== undefined && e.id < oldest) : [];
      const entries = [...page, ...after];
      this.offset = entries.length;
      this.set({ entries, hasMore: full && (after.length === 0 || this.state.hasMore) });
    });
    return this.refreshing;
  };

  /** The entries the next page added to the list; null when none was read. */
  loadMore = async (): Promise<HistoryEntry[] | null> => {
    if (this.state.loading || !this.state.hasMore) return null;
    this.set({ loading: true });
    let added: HistoryEntry[] | null = null;
    await this.read(async () => {
      added = await this.appendPage();
    });
    return added;
  };

  private async appendPage(): Promise<HistoryEntry[] | null> {
    const page = await this.fetchPage(this.offset);
    if (page === null) {
      this.set({ loading: false });
      return null;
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
    return fresh;
  }

  /** Deletes the stored entry; only once that succeeded does it leave the list (true). */
  remove = async (id: number): Promise<boolean> => {
    while (this.reading) await this.reading;
    const request = this.invoke("delete_history", { id });
    this.deleting.add(request);
    try {
      await request;
    } catch {
      return false;
    } finally {
      this.deleting.delete(request);
    }
    if (!this.state.entries.some((e) => e.id === id)) return false;
    this.offset = Math.max(0, this.offset - 1);
    this.set({ entries: this.state.entries.filter((e) => e.id !== id) });
    return true;
  };

  /** The entry with this id as loaded now. */
  entry = (id: number): HistoryEntry | undefined => this.state.entries.find((e) => e.id === id);

  patchEntry = (id: number, fields: Partial<HistoryEntry>): void => {
    this.set({ entries: this.state.entries.map((e) => (e.id === id ? { ...e, ...fields } : e)) });
  };
}
