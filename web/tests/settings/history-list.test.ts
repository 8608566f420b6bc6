// Paging of the history list through the real page bridge against the fake shell, which keeps
// the stored rows newest first and answers get_history by limit and offset as the core does.
import { beforeEach, describe, expect, it, vi } from "vitest";
import { invoke } from "../../src/shared/ipc";
import { installFakeShell, type FakeShell } from "../../src/shared/testing";
import { HistoryList } from "../../src/settings/history/historyList";
import type { HistoryEntry } from "../../src/settings/history/historyModel";

let shell: FakeShell;
let rows: HistoryEntry[];

function store(n: number): void {
  rows = Array.from({ length: n }, (_, i) => ({
    id: n - i,
    raw_text: `entry ${n - i}`,
    polished_text: null,
    audio_path: null,
    created_at: "2026-12-15 10:00:00",
  }));
}

const ids = (list: HistoryList) => list.snapshot().entries.map((e) => e.id);
const historyCalls = () => shell.calls.filter((c) => c.cmd === "get_history").map((c) => c.args);

beforeEach(() => {
  shell = installFakeShell("settings");
  store(0);
  shell.handle("get_history", ({ limit, offset }) => rows.slice(offset, offset + limit));
  shell.handle("delete_history", ({ id }) => {
    rows = rows.filter((r) => r.id !== id);
    return null;
  });
});

describe("history pages", () => {
  it.each([
    [0, [0]],
    [29, [29]],
    [30, [30, 0]],
    [31, [30, 1]],
    [61, [30, 30, 1]],
  ])("%i stored entries load as pages %j", async (n, pages) => {
    store(n);
    const list = new HistoryList(invoke);
    await list.reload();
    const sizes = [list.snapshot().entries.length];
    while (list.snapshot().hasMore) {
      const before = list.snapshot().entries.length;
      await list.loadMore();
      sizes.push(list.snapshot().entries.length - before);
    }
    expect(sizes).toEqual(pages);
    expect(ids(list)).toEqual(rows.map((r) => r.id));
    expect(historyCalls().map((a) => a.limit)).toEqual(pages.map(() => 30));
    expect(historyCalls().map((a) => a.offset)).toEqual(pages.map((_, i) => i * 30));
  });

  it("after a delete the next page neither skips nor repeats an entry", async () => {
    store(65);
    const list = new HistoryList(invoke);
    await list.reload();
    await list.remove(50);
    await list.remove(64);
    expect(list.nextOffset()).toBe(28);
    await list.loadMore();
    await list.loadMore();
    const expected = Array.from({ length: 65 }, (_, i) => 65 - i).filter((id) => id !== 50 && id !== 64);
    expect(ids(list)).toEqual(expected);
    expect(list.snapshot().hasMore).toBe(false);
  });

  it("keeps an entry whose deletion failed, and the offset with it", async () => {
    store(31);
    const list = new HistoryList(invoke);
    await list.reload();
    shell.refuse("delete_history", { message: "database is locked" });
    await list.remove(31);
    expect(ids(list)[0]).toBe(31);
    expect(list.nextOffset()).toBe(30);
  });

  it("after a failed load keeps what it had and can ask again", async () => {
    store(40);
    const list = new HistoryList(invoke);
    shell.refuse("get_history", { message: "poisoned lock: another task failed inside" });
    await list.reload();
    expect(list.snapshot()).toEqual({ entries: [], hasMore: true, loading: false });
    shell.handle("get_history", ({ limit, offset }) => rows.slice(offset, offset + limit));
    await list.loadMore(); // the button under the empty list asks for the first page
    expect(ids(list)).toEqual(rows.slice(0, 30).map((r) => r.id));
    shell.refuse("get_history", "gone");
    await list.loadMore();
    expect(list.snapshot()).toMatchObject({ hasMore: true, loading: false });
    expect(list.nextOffset()).toBe(30);
  });

  it("refuses a second load while one runs", async () => {
    store(90);
    const list = new HistoryList(invoke);
    await list.reload();
    const first = list.loadMore();
    expect(list.snapshot().loading).toBe(true);
    await list.loadMore();
    await first;
    expect(historyCalls().map((a) => a.offset)).toEqual([0, 30]);
  });

  it("drops a row that a dictation saved meanwhile pushed onto the next page", async () => {
    store(40);
    const list = new HistoryList(invoke);
    await list.reload();
    rows.unshift({ ...rows[0], id: 41, raw_text: "new" });
    await list.loadMore();
    // entry 11 comes again at offset 30; it is shown once
    expect(ids(list)).toEqual(Array.from({ length: 40 }, (_, i) => 40 - i));
  });

  it("patches only the named entry", async () => {
    store(3);
    const list = new HistoryList(invoke);
    await list.reload();
    list.patchEntry(2, { raw_text: "again", polished_text: null });
    expect(list.snapshot().entries.map((e) => e.raw_text)).toEqual(["entry 3", "again", "entry 1"]);
  });
});

describe("deletions answered late, interleaved with Load more", () => {
  const wait = (ms: number) => new Promise((ok) => setTimeout(ok, ms));
  const answeredAfter = <T>(ms: number, value: () => T) => wait(ms).then(value);

  it.each([
    ["deleted when asked, answered 300 ms later", "ask", 0],
    ["deleted and answered 300 ms later", "answer", 0],
    ["deleted when asked, answered 300 ms later; pages answered after 120 ms", "ask", 120],
  ] as const)("100 entries, %s: no entry is skipped or repeated", async (_, deletedAt, pageDelay) => {
    vi.useFakeTimers();
    try {
      store(100);
      shell.handle("get_history", ({ limit, offset }) => {
        const page = rows.slice(offset, offset + limit);
        return pageDelay ? answeredAfter(pageDelay, () => page) : page;
      });
      shell.handle("delete_history", ({ id }) => {
        const drop = () => void (rows = rows.filter((r) => r.id !== id));
        if (deletedAt === "ask") drop();
        return answeredAfter(300, () => (deletedAt === "answer" ? drop() : undefined) ?? null);
      });
      const list = new HistoryList(invoke);
      const work: Promise<unknown>[] = [list.reload()];
      await vi.advanceTimersByTimeAsync(pageDelay);
      // Each round deletes two loaded entries and presses "Load more" between them, before any
      // deletion has been answered; the last round also deletes the newest entry.
      for (let round = 0; list.snapshot().hasMore || list.snapshot().loading; round++) {
        const loaded = ids(list);
        work.push(list.remove(loaded[loaded.length - 1 - round]));
        work.push(list.loadMore());
        work.push(list.remove(loaded[round * 2]));
        await vi.advanceTimersByTimeAsync(150);
        work.push(list.loadMore()); // refused while a page is on its way, like the busy button
        await vi.advanceTimersByTimeAsync(700);
      }
      work.push(list.remove(ids(list)[0]));
      await vi.advanceTimersByTimeAsync(1000);
      await Promise.all(work);
      expect(new Set(ids(list)).size).toBe(ids(list).length);
      expect(ids(list)).toEqual(rows.map((r) => r.id));
      expect(rows.length).toBeLessThan(100);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("the list read again while shown", () => {
  const saved = (id: number, text = `entry ${id}`): HistoryEntry => ({
    id,
    raw_text: text,
    polished_text: null,
    audio_path: null,
    created_at: "2026-12-15 11:00:00",
  });

  it("shows what was stored since, from an empty list and from a short one", async () => {
    const list = new HistoryList(invoke);
    await list.reload();
    expect(list.snapshot()).toEqual({ entries: [], hasMore: false, loading: false });
    store(3);
    await list.refresh();
    expect(ids(list)).toEqual([3, 2, 1]);
    rows.unshift(saved(4));
    await list.refresh();
    expect(ids(list)).toEqual([4, 3, 2, 1]);
    expect(list.snapshot().hasMore).toBe(false);
  });

  it("keeps the pages loaded after the first, and Load more goes on without a skip or a repeat", async () => {
    store(75);
    const list = new HistoryList(invoke);
    await list.reload();
    await list.loadMore();
    rows.unshift(saved(77), saved(76));
    // Changed or gone elsewhere: the first page shows the stored rows as they are.
    rows.find((r) => r.id === 70)!.raw_text = "retried";
    rows = rows.filter((r) => r.id !== 60);
    await list.refresh();
    expect(ids(list)).toEqual([77, 76, ...Array.from({ length: 60 }, (_, i) => 75 - i).filter((id) => id !== 60)]);
    expect(list.entry(70)?.raw_text).toBe("retried");
    expect(list.nextOffset()).toBe(61);
    expect(list.snapshot().hasMore).toBe(true);
    await list.loadMore();
    expect(ids(list)).toEqual(rows.map((r) => r.id));
    expect(list.snapshot().hasMore).toBe(false);
    // All of it loaded: the list stays whole and complete.
    rows.unshift(saved(78));
    await list.refresh();
    expect(ids(list)).toEqual(rows.map((r) => r.id));
    expect(list.snapshot().hasMore).toBe(false);
  });

  it("reads once for asks that come together, after a page on its way, and keeps the list when it fails", async () => {
    store(40);
    const list = new HistoryList(invoke);
    await list.reload();
    const more = list.loadMore();
    rows.unshift(saved(41));
    await Promise.all([more, list.refresh(), list.refresh()]);
    expect(historyCalls().map((a) => a.offset)).toEqual([0, 30, 0]);
    expect(ids(list)).toEqual(rows.map((r) => r.id));
    expect(list.snapshot().loading).toBe(false);
    shell.refuse("get_history", { message: "database is locked" });
    await list.refresh();
    expect(ids(list)).toEqual(rows.map((r) => r.id));
  });
});
