// The history tab from the keyboard alone, in a real browser with the fake shell: the More menu
// of an entry as menus go, and entries whose stored values the core could read only in part
// (a BLOB text, a date that is no date) at the top of the first page, in its middle and on the
// last page, all reachable and deletable.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openSettingsPage, type SettingsPage } from "./settings-page";

const row = (id: number, fields: Record<string, unknown> = {}) => ({
  id,
  raw_text: `entry ${id}`,
  polished_text: null,
  language: null,
  duration_ms: null,
  source_app: "",
  audio_path: `17657${id}.opus`,
  created_at: `2026-12-15 10:${String(id).padStart(2, "0")}:00`,
  ...fields,
});

// As get_history gives such rows: what could be read of them, the rest absent.
const ODD: Record<number, Record<string, unknown>> = {
  35: { raw_text: "hi", created_at: "20", audio_path: null },
  20: { raw_text: "\u0000\ufffd", polished_text: "Pol", created_at: "2026-12-15 10:20:00" },
  1: { raw_text: "", created_at: "", audio_path: null },
};
const ROWS = Array.from({ length: 35 }, (_, i) => row(35 - i, ODD[35 - i]));

const SETUP = `
  const rows = (window.__rows = ${JSON.stringify(ROWS)});
  shell.handle("get_history", ({ limit, offset }) => rows.slice(offset, offset + limit));
  shell.handle("delete_history", ({ id }) => {
    const at = rows.findIndex((r) => r.id === id);
    if (at >= 0) rows.splice(at, 1);
    return null;
  });
  // A retry ends when the test says so, so it can look at the page meanwhile.
  shell.handle("retry_history", ({ id }) => new Promise((ok) => (window.__finishRetry = () => ok("again " + id))));
`;

let sp: SettingsPage;
const entry = (id: number) => sp.page.locator(`[data-entry-id="${id}"]`);
const menuButton = (id: number) => entry(id).getByTestId("entry-menu-button");
const menu = () => sp.page.getByTestId("entry-menu");
const ids = () =>
  sp.page.$$eval("[data-testid=history-entry]", (rows) => rows.map((r) => Number(r.getAttribute("data-entry-id"))));
/** The focused element's test id and the entry it belongs to. */
const focused = () =>
  sp.page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    return {
      testId: el?.dataset.testid ?? el?.tagName ?? null,
      entry: Number(el?.closest("[data-entry-id]")?.getAttribute("data-entry-id") ?? 0),
    };
  });
/** A key pressed as a person does: down, held a moment, up. */
const press = (key: string) => sp.page.keyboard.press(key, { delay: 40 });

/** Puts the focus on an entry's More button as Tab would, without a pointer on the page. */
async function focusMenuButton(id: number) {
  await sp.page.mouse.move(0, 0);
  await menuButton(id).focus();
  expect(await focused()).toEqual({ testId: "entry-menu-button", entry: id });
}

beforeAll(async () => {
  sp = await openSettingsPage(SETUP);
  await sp.openTab("history");
  await sp.page.getByTestId("history-entry").nth(29).waitFor();
}, 60_000);

afterAll(async () => {
  await sp?.close();
});

describe("the More menu from the keyboard", () => {
  it("Enter moves the focus into the menu, the arrows move between its items, Escape gives it back", async () => {
    await focusMenuButton(33);
    await press("Enter");
    await menu().waitFor();
    expect(await menuButton(33).getAttribute("aria-expanded")).toBe("true");
    const steps: (string | null)[] = [(await focused()).testId];
    for (const key of ["ArrowDown", "ArrowDown", "ArrowUp", "End", "Home"]) {
      await press(key);
      steps.push((await focused()).testId);
    }
    expect(steps).toEqual([
      "entry-retry",
      "entry-delete",
      "entry-retry",
      "entry-delete",
      "entry-delete",
      "entry-retry",
    ]);
    await press("Escape");
    await menu().waitFor({ state: "detached" });
    expect(await focused()).toEqual({ testId: "entry-menu-button", entry: 33 });
    expect(await menuButton(33).getAttribute("aria-expanded")).toBe("false");

    // The up arrow on the button opens it at its last item.
    await press("ArrowUp");
    await menu().waitFor();
    expect((await focused()).testId).toBe("entry-delete");
    await press("Escape");
    await menu().waitFor({ state: "detached" });
  });

  it("Tab closes the open menu and goes on from its button, forwards and backwards", async () => {
    await focusMenuButton(33);
    await press("Enter");
    await menu().waitFor();
    await press("Tab");
    await menu().waitFor({ state: "detached" });
    expect(await focused()).toEqual({ testId: "entry-copy", entry: 32 });

    await focusMenuButton(33);
    await press("Space");
    await menu().waitFor();
    await press("Shift+Tab");
    await menu().waitFor({ state: "detached" });
    expect(await focused()).toEqual({ testId: "entry-download", entry: 33 });
  });

  it("Enter on an item chooses it: Retry, with the focus kept in the row meanwhile, then Delete", async () => {
    await focusMenuButton(32);
    await press("Enter");
    await menu().waitFor();
    await press("Enter");
    await menu().waitFor({ state: "detached" });
    await sp.page.waitForFunction(
      () => document.querySelector<HTMLButtonElement>('[data-entry-id="32"] [data-testid=entry-menu-button]')?.disabled,
    );
    // The browser lets go of a disabled element's focus by its next frame at the latest.
    await sp.page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => requestAnimationFrame(ok))));
    expect(await focused()).toEqual({ testId: "history-entry", entry: 32 });
    await sp.page.evaluate(() => (window as unknown as { __finishRetry: () => void }).__finishRetry());
    await sp.page.waitForFunction(
      () => document.querySelector('[data-entry-id="32"] [data-testid=entry-text]')?.textContent === "again 32",
    );
    expect(await focused()).toEqual({ testId: "entry-menu-button", entry: 32 });

    await press("ArrowDown");
    await menu().waitFor();
    await press("ArrowDown");
    await press("Enter");
    await entry(32).waitFor({ state: "detached" });
    expect((await sp.calls("delete_history")).map((c) => c.args)).toEqual([{ id: 32 }]);
  });
});

describe("entries read only in part", () => {
  it("hide none of the later entries and are deleted from the keyboard like any other", async () => {
    await sp.page.getByTestId("load-more").click();
    await entry(1).waitFor();
    await sp.page.getByTestId("load-more").waitFor({ state: "detached" });
    expect(await ids()).toEqual(ROWS.map((r) => r.id).filter((id) => id !== 32));
    expect(await entry(35).getByTestId("entry-text").textContent()).toBe("hi");
    expect(await entry(20).getByTestId("entry-text").textContent()).toBe("Pol");

    for (const id of [35, 20, 1]) {
      await focusMenuButton(id);
      await press("Enter");
      await menu().waitFor();
      await press("End");
      expect((await focused()).testId).toBe("entry-delete");
      await press("Enter");
      await entry(id).waitFor({ state: "detached" });
    }
    expect((await sp.calls("delete_history")).map((c) => c.args.id)).toEqual([32, 35, 20, 1]);
    expect(await ids()).toEqual(ROWS.map((r) => r.id).filter((id) => ![32, 35, 20, 1].includes(id)));
  });
});
