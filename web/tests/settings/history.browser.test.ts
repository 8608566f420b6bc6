// The history tab of the built settings page in a real browser, in the Tokyo time zone, with the
// fake shell keeping the stored entries and the stand-in service taking dictionary rules.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openSettingsPage, type SettingsPage } from "./settings-page";

const TZ = "Asia/Tokyo";
const HOUR = 3_600_000;

/** UTC text as the core stores it for a Tokyo wall-clock time `daysAgo` days back. */
function storedAt(daysAgo: number, hh: number, mm: number): string {
  const today = new Intl.DateTimeFormat("en-CA", { timeZone: TZ }).format(new Date()); // YYYY-MM-DD
  const [y, m, d] = today.split("-").map(Number);
  const utc = Date.UTC(y, m - 1, d - daysAgo, hh, mm) - 9 * HOUR;
  return new Date(utc).toISOString().slice(0, 19).replace("T", " ");
}

interface Row {
  id: number;
  raw_text: string;
  polished_text: string | null;
  language: null;
  duration_ms: null;
  source_app: string;
  audio_path: string | null;
  created_at: string;
}
const row = (id: number, created_at: string, fields: Partial<Row> = {}): Row => ({
  id,
  raw_text: `entry ${id}`,
  polished_text: null,
  language: null,
  duration_ms: null,
  source_app: "",
  audio_path: `17657${id}.opus`,
  created_at,
  ...fields,
});

const ROWS: Row[] = [
  row(31, storedAt(0, 0, 5), { raw_text: "hello world", polished_text: "Hello world." }),
  row(30, storedAt(0, 0, 1), { raw_text: "no   audio\nhere", audio_path: "" }),
  row(29, storedAt(1, 23, 50), { raw_text: "yesterday raw", polished_text: "" }),
  row(28, storedAt(3, 10, 0), { raw_text: "请把论色改好 论色很重要", polished_text: "请把论色改好，论色很重要。" }),
  row(27, storedAt(3, 9, 59), { raw_text: "abcdefghijklmnopqrstuvwxyz" }),
  ...Array.from({ length: 26 }, (_, i) => row(26 - i, storedAt(3, 9, 30 - i), { audio_path: null })),
];

const SETUP = `
  settings.history_retention = "90days";
  const rows = (window.__rows = ${JSON.stringify(ROWS)});
  window.__savePath = null;
  shell.handle("get_history", ({ limit, offset }) => rows.slice(offset, offset + limit));
  shell.handle("delete_history", ({ id }) => {
    const at = rows.findIndex((r) => r.id === id);
    if (at >= 0) rows.splice(at, 1);
    return null;
  });
  shell.handle("plugin:dialog|save", () => window.__savePath);
  shell.handle("save_history_audio", () => null);
  shell.handle("retry_history", ({ id }) => {
    if (id !== 31) throw { message: "Please sign in first." };
    return new Promise((ok) => (window.__finishRetry = ok));
  });
`;

let sp: SettingsPage;
const entry = (id: number) => sp.page.locator(`[data-entry-id="${id}"]`);
const text = (id: number) => entry(id).getByTestId("entry-text");
const ids = () =>
  sp.page.$$eval("[data-testid=history-entry]", (rows) => rows.map((r) => Number(r.getAttribute("data-entry-id"))));

/** Selects `word` in the text of entry `id` (or from entry `id` to entry `toId`), then releases the mouse. */
function select(id: number, word: string, toId?: number) {
  return sp.page.evaluate(
    ([id, word, toId]) => {
      const node = (n: number) =>
        document.querySelector(`[data-entry-id="${n}"] [data-testid=entry-text]`)!.firstChild as Text;
      const start = node(id as number);
      const end = toId === null ? start : node(toId as number);
      const range = document.createRange();
      const at = start.data.indexOf(word as string);
      range.setStart(start, at);
      range.setEnd(end, toId === null ? at + (word as string).length : 3);
      getSelection()!.removeAllRanges();
      getSelection()!.addRange(range);
      end.parentElement!.dispatchEvent(new MouseEvent("mouseup", { bubbles: true }));
    },
    [id, word, toId ?? null] as const,
  );
}

async function openMenu(id: number) {
  await entry(id).hover();
  await entry(id).getByTestId("entry-menu-button").click();
}

beforeAll(async () => {
  sp = await openSettingsPage(SETUP, TZ);
  await sp.openTab("history");
  await sp.page.getByTestId("history-entry").nth(29).waitFor();
}, 60_000);

afterAll(async () => {
  await sp?.close();
});

describe("history tab in the browser", () => {
  it("shows the first 30 entries under Today, Yesterday and the date, in Tokyo time", async () => {
    expect(await ids()).toEqual(ROWS.slice(0, 30).map((r) => r.id));
    const labels = await sp.page.$$eval("[data-testid=day-group] > h3", (hs) => hs.map((h) => h.textContent));
    const older = await sp.page.evaluate(
      (stored) => new Intl.DateTimeFormat(undefined).format(new Date(stored.replace(" ", "T") + "Z")),
      ROWS[3].created_at,
    );
    expect(labels).toEqual(["Today", "Yesterday", older]);
    // stored on the UTC day before, shown at 00:05 local
    expect((await entry(31).getByTestId("entry-time").textContent())?.replace(/\s/g, " ")).toMatch(
      /^(00:05|12:05 AM)$/,
    );
    expect(await text(31).textContent()).toBe("Hello world.");
    expect(await text(29).textContent()).toBe("yesterday raw");
    expect(await text(30).textContent()).toBe("no   audio\nhere");
    expect(await entry(30).getByTestId("entry-download").count()).toBe(0);
    expect(await entry(31).getByTestId("entry-download").count()).toBe(1);
    expect(await sp.page.getByTestId("retention").inputValue()).toBe("90days");
    expect(await sp.page.getByTestId("load-more").textContent()).toBe("Load more");
    await sp.shot("history");
  });

  it("copies the shown text and marks the button for a moment", async () => {
    await entry(31).hover();
    const copy = entry(31).getByTestId("entry-copy");
    await copy.click();
    await sp.page.waitForFunction(
      () => document.querySelector('[data-entry-id="31"] [data-testid=entry-copy]')?.getAttribute("title") === "Copied",
    );
    expect(await sp.page.evaluate(() => navigator.clipboard.readText())).toBe("Hello world.");
    await sp.page.waitForFunction(
      () => document.querySelector('[data-entry-id="31"] [data-testid=entry-copy]')?.getAttribute("title") === "Copy",
      undefined,
      { timeout: 4000 },
    );
  });

  it("exports the recording to the chosen path, and nothing after a cancelled dialog", async () => {
    await entry(31).hover();
    await entry(31).getByTestId("entry-download").click();
    await sp.page.waitForFunction(() =>
      (window as any).__fakeShell.calls.some((c: any) => c.cmd === "plugin:dialog|save"),
    );
    const proposed = `murmelix-${ROWS[0].created_at.replace(/[: ]/g, "-")}.opus`;
    expect((await sp.calls("plugin:dialog|save")).map((c) => c.args)).toEqual([
      { options: { defaultPath: proposed, filters: [{ name: "Opus Audio", extensions: ["opus"] }] } },
    ]);
    await sp.inShell(`window.__savePath = "/home/u/take.opus";`);
    await entry(31).getByTestId("entry-download").click();
    await sp.page.waitForFunction(() =>
      (window as any).__fakeShell.calls.some((c: any) => c.cmd === "save_history_audio"),
    );
    expect((await sp.calls("save_history_audio")).map((c) => c.args)).toEqual([
      { fileName: "1765731.opus", targetPath: "/home/u/take.opus" },
    ]);
  });

  it("retries an entry: grey while the core works, then the answered text; a failed retry keeps the text", async () => {
    await openMenu(30);
    expect(await sp.page.getByTestId("entry-retry").count()).toBe(0); // no audio
    await sp.page.keyboard.press("Escape");
    await sp.page.getByTestId("entry-menu").waitFor({ state: "detached" });

    await openMenu(31);
    await sp.page.getByTestId("entry-retry").click();
    await sp.page.waitForFunction(() => typeof (window as any).__finishRetry === "function");
    expect(await text(31).textContent()).toBe("Retrying…");
    expect(await entry(31).getByTestId("entry-copy").isDisabled()).toBe(true);
    await sp.shot("history-retrying");
    await sp.page.evaluate(() => (window as any).__finishRetry("Hello again."));
    await sp.page.waitForFunction(
      () => document.querySelector('[data-entry-id="31"] [data-testid=entry-text]')?.textContent === "Hello again.",
    );
    expect(await entry(31).getByTestId("entry-copy").isDisabled()).toBe(false);

    await openMenu(29);
    await sp.page.getByTestId("entry-retry").click();
    await sp.page.waitForFunction(
      () => (window as any).__fakeShell.calls.filter((c: any) => c.cmd === "retry_history").length === 2,
    );
    await sp.page.waitForFunction(
      () => document.querySelector('[data-entry-id="29"] [data-testid=entry-text]')?.textContent === "yesterday raw",
    );
  });

  it("deletes an entry at once, and the next page neither skips nor repeats one", async () => {
    await openMenu(30);
    await sp.page.getByTestId("entry-delete").click();
    await entry(30).waitFor({ state: "detached" });
    await sp.page.getByTestId("load-more").click();
    await entry(1).waitFor();
    await sp.page.getByTestId("load-more").waitFor({ state: "detached" });
    expect(await ids()).toEqual(ROWS.filter((r) => r.id !== 30).map((r) => r.id));
    expect((await sp.calls("get_history")).map((c) => c.args)).toEqual([
      { limit: 30, offset: 0 },
      { limit: 30, offset: 29 },
    ]);
  });

  it("turns a selected word into a dictionary rule, sent once for a double Enter", async () => {
    await select(27, "abcdefghijklmnopqrstu"); // 21 characters
    await select(29, "yesterday", 28); // across two rows
    expect(await sp.page.getByTestId("dictionary-strip").count()).toBe(0);

    await select(28, "论色");
    const strip = entry(28).getByTestId("dictionary-strip");
    await strip.waitFor();
    expect(await strip.locator("span").first().textContent()).toBe('把 "论色" 换成');
    const field = entry(28).getByTestId("dictionary-input");
    expect(await field.evaluate((f) => f === document.activeElement)).toBe(true);
    expect(await entry(28).getByTestId("dictionary-add").isDisabled()).toBe(true);
    await field.pressSequentially("润色");
    await sp.shot("history-add-to-dictionary");
    await sp.standin.script("POST /api/v1/vocab", [{ delay_ms: 300 }]);
    // two Enters in one task, before the page has drawn again
    await field.evaluate((f) => {
      for (let i = 0; i < 2; i++) f.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    await strip.waitFor({ state: "detached" });
    expect(await text(28).textContent()).toBe("请把润色改好，润色很重要。");
    const sent = await sp.standin.requests("/api/v1/vocab", { method: "POST" });
    expect(sent.map((r: { json: unknown }) => r.json)).toEqual([{ kind: "replacement", from: "论色", to: "润色" }]);
  });

  it("keeps the strip open with its word and text when the rule cannot be added", async () => {
    await sp.inShell(`settings.auth_token = "";`);
    await select(29, "raw");
    await entry(29).getByTestId("dictionary-input").fill("row");
    // The refusal is over once the page has logged it: only then is what the strip kept known.
    const refused = sp.page.waitForEvent("console", {
      predicate: (m) => m.text().startsWith("add to dictionary failed"),
      timeout: 15_000,
    });
    await entry(29).getByTestId("dictionary-add").click();
    await refused;
    expect(await entry(29).getByTestId("dictionary-input").inputValue()).toBe("row");
    expect(await text(29).textContent()).toBe("yesterday raw");
    await entry(29).getByTestId("dictionary-input").press("Escape");
    await entry(29).getByTestId("dictionary-strip").waitFor({ state: "detached" });
    await sp.inShell(`settings.auth_token = "standin-token";`);
  });

  it("stores a new retention choice, and shows the stored texts when selected anew", async () => {
    await sp.page.getByTestId("retention").selectOption("7days");
    await sp.page.waitForFunction(() => (window as any).__settings.history_retention === "7days");
    expect(await sp.page.getByTestId("retention").inputValue()).toBe("7days");

    await sp.openTab("vocabulary");
    await sp.page.getByTestId("vocabulary-tab").waitFor();
    await sp.openTab("history");
    await entry(28).waitFor();
    expect(await text(28).textContent()).toBe("请把论色改好，论色很重要。");
    expect(await sp.page.getByTestId("retention").inputValue()).toBe("7days");
  });

  // The browser's own language is American English: the interface's language writes the dates.
  it.each([
    ["de", "Verlauf", ["Heute", "Gestern"], "Mehr laden", "00:05", /^\d{2}\.\d{2}\.\d{4}$/],
    ["ko", "기록", ["오늘", "어제"], "더 보기", "오전 12:05", /^\d{4}\. \d{1,2}\. \d{1,2}\.$/],
  ])(
    "draws its texts, times and dates anew in the stored interface language %s",
    async (code, title, days, loadMore, time, dateForm) => {
      await sp.inShell(`settings.interface_language = "${code}";`);
      await sp.openTab("vocabulary");
      await sp.page.getByTestId("vocabulary-tab").waitFor();
      await sp.openTab("history");
      await sp.page.getByText(title, { exact: true }).first().waitFor();
      await sp.page.waitForFunction(
        (today) => document.querySelector("[data-testid=day-group] > h3")?.textContent === today,
        days[0],
      );
      const labels = await sp.page.$$eval("[data-testid=day-group] > h3", (hs) => hs.map((h) => h.textContent));
      expect(labels.slice(0, 2)).toEqual(days);
      const older = await sp.page.evaluate(
        ([stored, locale, timeZone]) =>
          new Intl.DateTimeFormat(locale, { timeZone }).format(new Date(stored.replace(" ", "T") + "Z")),
        [ROWS[3].created_at, code, TZ],
      );
      expect(labels[2]).toBe(older);
      expect(labels[2]).toMatch(dateForm);
      expect((await entry(31).getByTestId("entry-time").textContent())?.replace(/\s/g, " ")).toBe(time);
      expect(await sp.page.getByTestId("load-more").textContent()).toBe(loadMore);
      await sp.shot(`history-${code}`);
    },
  );
});
