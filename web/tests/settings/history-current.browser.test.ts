// The history tab shows the history as stored now, however it comes into view: chosen again in
// the sidebar or from the tray while shown, the window shown again, a dictation stored while the
// tab is in view. What the user had open stays open.
import { afterAll, beforeAll, expect, it } from "vitest";
import { openSettingsPage, type SettingsPage } from "./settings-page";

const SETUP = `
  const rows = (window.__rows = []);
  window.__store = (id) =>
    rows.unshift({ id, raw_text: "dictation " + id, polished_text: null, audio_path: "a.opus", created_at: "2026-12-14 08:00:00" });
  shell.handle("get_history", ({ limit, offset }) => rows.slice(offset, offset + limit));
`;

let sp: SettingsPage;

const shown = () =>
  sp.page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>("[data-testid=history-entry]")].map((li) => Number(li.dataset.entryId)),
  );
const until = async (want: number[]) => {
  await expect.poll(shown, { timeout: 10_000 }).toEqual(want);
};

beforeAll(async () => {
  sp = await openSettingsPage(SETUP);
  await sp.openTab("history");
  await sp.page.getByTestId("history-empty").waitFor();
}, 60_000);

afterAll(async () => {
  await sp?.close();
});

it("lists what was stored since, whichever way the tab comes into view again", async () => {
  await sp.inShell(`window.__store(1);`);
  await sp.openTab("history");
  await until([1]);

  await sp.inShell(`window.__store(2); shell.emit("navigate:tab", "history");`);
  await until([2, 1]);

  // The window hidden and shown again (its close only hides it).
  await sp.page.evaluate(() => {
    const seen = (state: string) => {
      Object.defineProperty(document, "visibilityState", { value: state, configurable: true });
      document.dispatchEvent(new Event("visibilitychange"));
    };
    seen("hidden");
    (window as any).__store(3);
    seen("visible");
  });
  await until([3, 2, 1]);

  // A dictation stored while the tab is in view comes in at the top; the menu the user opened
  // stays open on its entry.
  const one = sp.page.locator('[data-entry-id="1"]');
  await one.hover();
  await one.getByTestId("entry-menu-button").click();
  await sp.page.getByTestId("entry-retry").waitFor();
  await sp.inShell(`window.__store(4); shell.emit("history:saved", 4);`);
  await until([4, 3, 2, 1]);
  expect(await sp.page.getByTestId("entry-retry").isVisible()).toBe(true);
  expect(await one.getByTestId("entry-menu-button").getAttribute("aria-expanded")).toBe("true");
});
