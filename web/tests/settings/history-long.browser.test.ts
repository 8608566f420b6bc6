// A long history in a real browser with the fake shell: after many pages the rows far from the
// view are not drawn, yet the list keeps its length and scrolling position, the rows come back
// where they were, and Tab walks on from entry to entry across runs that were not drawn.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openSettingsPage, type SettingsPage } from "./settings-page";

const STORED = 400;
const PAGES = 12;
const row = (id: number) => ({
  id,
  raw_text: `entry ${id}, a dictation of ordinary length`,
  polished_text: null,
  language: null,
  duration_ms: null,
  source_app: "",
  audio_path: id % 3 ? `17657${id}.opus` : null,
  created_at: `2026-12-15 10:00:00`,
});
const ROWS = Array.from({ length: STORED }, (_, i) => row(STORED - i));

const SETUP = `
  const rows = ${JSON.stringify(ROWS)};
  shell.handle("get_history", ({ limit, offset }) => rows.slice(offset, offset + limit));
  shell.handle("delete_history", ({ id }) => {
    const at = rows.findIndex((r) => r.id === id);
    if (at >= 0) rows.splice(at, 1);
    return null;
  });
`;

let sp: SettingsPage;
const list = () => sp.page.getByTestId("history-list");
const entry = (id: number) => sp.page.locator(`[data-entry-id="${id}"]`);
const drawnIds = () =>
  sp.page.$$eval("[data-testid=history-entry]", (rows) => rows.map((r) => Number(r.getAttribute("data-entry-id"))));
/** Where an entry stands in the list's scrolled content, in pixels from its top. */
const offsetOf = (id: number) =>
  list().evaluate((el, id) => {
    const at = el.querySelector(`[data-entry-id="${id}"]`);
    return at ? Math.round(at.getBoundingClientRect().top - el.getBoundingClientRect().top + el.scrollTop) : null;
  }, id);
const scrollTo = (top: number | "end") =>
  list().evaluate((el, top) => {
    el.scrollTop = top === "end" ? el.scrollHeight : top;
  }, top);
const frames = () =>
  sp.page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
const focused = () =>
  sp.page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return {
      testId: el?.dataset.testid ?? null,
      entry: Number(el?.closest("[data-entry-id]")?.getAttribute("data-entry-id") ?? 0),
    };
  });
const press = (key: string) => sp.page.keyboard.press(key, { delay: 40 });

beforeAll(async () => {
  sp = await openSettingsPage(SETUP);
  await sp.openTab("history");
  await entry(STORED - 29).waitFor();
  for (let p = 1; p <= PAGES; p++) {
    await sp.page.getByTestId("load-more").click();
    await entry(STORED - 30 * (p + 1) + 1).waitFor({ state: "attached" });
  }
}, 120_000);

afterAll(async () => {
  await sp?.close();
});

describe("a long history", () => {
  it("draws only the rows near the view, and they come back where they were", async () => {
    const loaded = 30 * (PAGES + 1);
    // The offsets of the first rows while they are drawn, and the list's length.
    await scrollTo(0);
    await entry(STORED).waitFor();
    const firstAt = await offsetOf(STORED - 5);
    const height = await list().evaluate((el) => el.scrollHeight);

    await scrollTo("end");
    await expect.poll(async () => (await drawnIds()).includes(STORED), { timeout: 10_000 }).toBe(false);
    const drawn = await drawnIds();
    expect(drawn.length).toBeLessThan(loaded / 2);
    expect(drawn).toContain(STORED - loaded + 1);
    // What is drawn is one unbroken stretch, in the stored order, as a screen reader reads it.
    expect(drawn).toEqual(drawn.map((_, i) => drawn[0] - i));
    expect(await list().evaluate((el) => el.scrollHeight)).toBe(height);
    const bottom = await list().evaluate((el) => el.scrollTop);
    await frames();
    expect(await list().evaluate((el) => el.scrollTop)).toBe(bottom);

    await scrollTo(0);
    await entry(STORED - 5).waitFor();
    expect(await offsetOf(STORED - 5)).toBe(firstAt);
    expect(await list().evaluate((el) => el.scrollHeight)).toBe(height);
  });

  it("Tab goes on from entry to entry past the runs that were not drawn", async () => {
    await scrollTo(0);
    await entry(STORED).waitFor();
    await sp.page.mouse.move(0, 0);
    // The focus left where the test before put it keeps its run drawn.
    await sp.page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    // From the last entry drawn into the run after it, which is not drawn, and on into the next.
    await expect.poll(async () => Math.min(...(await drawnIds())), { timeout: 10_000 }).toBeGreaterThan(STORED / 2);
    const last = Math.min(...(await drawnIds()));
    expect(await entry(last - 1).count()).toBe(0);
    await entry(last).getByTestId("entry-menu-button").focus();
    const walked: number[] = [];
    for (let step = 0; step < 31 * 3 && walked.length < 31; step++) {
      await press("Tab");
      const at = (await focused()).entry;
      if (at && at !== walked.at(-1)) walked.push(at);
    }
    expect(walked).toEqual(Array.from({ length: 31 }, (_, i) => last - 1 - i));
    for (let step = 0; step < 3 && (await focused()).entry !== last - 30; step++) await press("Shift+Tab");
    expect((await focused()).entry).toBe(last - 30);
  }, 90_000);

  it("deletes from the far end and loads on without skipping or repeating an entry", async () => {
    await scrollTo("end");
    const last = STORED - 30 * (PAGES + 1) + 1;
    await entry(last).waitFor();
    await entry(last).getByTestId("entry-menu-button").click();
    await sp.page.getByTestId("entry-delete").click();
    await entry(last).waitFor({ state: "detached" });
    await sp.page.getByTestId("load-more").click();
    await entry(1).waitFor();
    await sp.page.getByTestId("load-more").waitFor({ state: "detached" });
    const drawn = await drawnIds();
    expect(drawn.slice(drawn.indexOf(last + 1))).toEqual([
      last + 1,
      ...Array.from({ length: last - 1 }, (_, i) => last - 1 - i),
    ]);
    const offsets = (await sp.calls("get_history")).map((c) => c.args.offset);
    expect(offsets.at(-1)).toBe(30 * (PAGES + 1) - 1);
  });
});
