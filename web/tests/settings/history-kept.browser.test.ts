// A dictation whose transcription failed is kept with its recording and no text: the history tab
// says so, offers no copy, and a retry once the service is back gives the entry its text.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openSettingsPage, type SettingsPage } from "./settings-page";

const SETUP = `
  const rows = (window.__rows = [
    { id: 5, raw_text: "", polished_text: null, audio_path: "1765805.opus", created_at: "2026-12-14 08:00:00" },
    { id: 4, raw_text: "an earlier dictation", polished_text: null, audio_path: null, created_at: "2026-12-14 07:00:00" },
  ]);
  window.__serviceUp = false;
  shell.handle("get_history", ({ limit, offset }) => rows.slice(offset, offset + limit));
  shell.handle("retry_history", ({ id }) => {
    if (!window.__serviceUp) throw { message: "Cloud transcription failed: service unreachable" };
    const row = rows.find((r) => r.id === id);
    row.raw_text = "Hello from the kept recording.";
    return row.raw_text;
  });
`;

let sp: SettingsPage;
const kept = () => sp.page.locator('[data-entry-id="5"]');
const text = () => kept().getByTestId("entry-text");
const retries = async () => (await sp.calls("retry_history")).length;

beforeAll(async () => {
  sp = await openSettingsPage(SETUP);
  await sp.openTab("history");
  await kept().waitFor();
}, 60_000);

afterAll(async () => {
  await sp?.close();
});

describe("a dictation kept without its text", () => {
  it("says the transcription failed and can be retried, with nothing to copy", async () => {
    expect(await text().textContent()).toBe(
      "Transcription failed. The recording is kept: choose Retry to transcribe it again.",
    );
    expect(await kept().getByTestId("entry-copy").count()).toBe(0);
    expect(await kept().getByTestId("entry-download").count()).toBe(1);
    await kept().hover();
    expect(await kept().getByTestId("entry-retry-now").isVisible()).toBe(true);
    await sp.shot("history-kept");
  });

  it("keeps saying so while the service is still down", async () => {
    await kept().hover();
    await kept().getByTestId("entry-retry-now").click();
    await sp.page.waitForFunction(
      () =>
        (window as any).__fakeShell.calls.some((c: any) => c.cmd === "retry_history") &&
        !document.querySelector('[data-entry-id="5"] [data-testid=entry-retry-now]')?.hasAttribute("disabled"),
    );
    expect(await retries()).toBe(1);
    expect(await text().getAttribute("data-failed")).toBe("");
  });

  it("gets its text from a retry once the service is back, and then copies like any entry", async () => {
    await sp.inShell(`window.__serviceUp = true;`);
    await kept().hover();
    await kept().getByTestId("entry-menu-button").click();
    await sp.page.getByTestId("entry-retry").click();
    await sp.page.waitForFunction(
      () =>
        document.querySelector('[data-entry-id="5"] [data-testid=entry-text]')?.textContent ===
        "Hello from the kept recording.",
    );
    expect(await text().getAttribute("data-failed")).toBeNull();
    await kept().hover();
    await kept().getByTestId("entry-copy").click();
    await sp.page.waitForFunction(
      () => document.querySelector('[data-entry-id="5"] [data-testid=entry-copy]')?.getAttribute("title") === "Copied",
    );
    expect(await sp.page.evaluate(() => navigator.clipboard.readText())).toBe("Hello from the kept recording.");

    // Opened anew, the entry shows the text the core stored.
    await sp.openTab("vocabulary");
    await sp.openTab("history");
    await kept().getByText("Hello from the kept recording.").waitFor();
  });
});
