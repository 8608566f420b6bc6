// The vocabulary tab of the built settings page in a real browser, signed out and signed in,
// against the stand-in service's in-memory dictionary.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openSettingsPage, type SettingsPage } from "./settings-page";

let sp: SettingsPage;
const tab = () => sp.page.getByTestId("vocabulary-tab");
const rules = () => sp.page.$$eval("[data-testid=rule]", (rs) => rs.map((r) => r.textContent));
const terms = () => sp.page.$$eval("[data-testid=term]", (ts) => ts.map((t) => t.textContent));
const posts = async () =>
  ((await sp.standin.requests("/api/v1/vocab", { method: "POST" })) as { json: unknown }[]).map((r) => r.json);

async function reopen() {
  await sp.openTab("history");
  await sp.page.getByTestId("history-tab").waitFor();
  await sp.openTab("vocabulary");
  await tab().waitFor();
}

async function seed(item: object) {
  const res = await fetch(`${sp.standin.baseUrl}/api/v1/vocab`, {
    method: "POST",
    headers: { Authorization: "Bearer standin-token", "Content-Type": "application/json" },
    body: JSON.stringify(item),
  });
  expect(res.status).toBe(200);
}

beforeAll(async () => {
  sp = await openSettingsPage(`settings.auth_token = "";`);
}, 60_000);

afterAll(async () => {
  await sp?.close();
});

describe("vocabulary tab in the browser", () => {
  it("signed out: opens empty without an error; an addition shows the sign-in text and sends nothing", async () => {
    await sp.openTab("vocabulary");
    await tab().waitFor();
    for (const fixed of [
      "VOCABULARY",
      "Custom replacements and terms to improve your dictation. Synced across your devices.",
      "Replacements · 替换规则",
      "Proper Nouns · 专名",
      "Press Enter to add. Click × to remove.",
    ]) {
      expect(await tab().getByText(fixed, { exact: true }).count()).toBe(1);
    }
    expect(await sp.page.getByTestId("vocabulary-error").count()).toBe(0);
    await sp.page.getByTestId("term-input").fill("MCP");
    await sp.page.getByTestId("term-input").press("Enter");
    await sp.page.getByTestId("vocabulary-error").waitFor();
    expect(await sp.page.getByTestId("vocabulary-error").textContent()).toBe("Please sign in to use the dictionary.");
    expect(await sp.page.getByTestId("term-input").inputValue()).toBe("MCP");
    expect(await sp.standin.requests("/api/v1/vocab")).toEqual([]);
    await sp.shot("vocabulary-signed-out");
  });

  it("signed in: lists the dictionary, refuses a duplicate without sending, adds with Enter", async () => {
    await seed({ kind: "replacement", from: "论色", to: "润色" });
    await seed({ kind: "term", from: "MCP" });
    await sp.inShell(`settings.auth_token = "standin-token";`);
    await reopen();
    await sp.page.getByTestId("rule").first().waitFor();
    expect(await rules()).toEqual(["论色→润色×"]);
    expect(await terms()).toEqual(["MCP×"]);
    expect(await sp.page.getByTestId("vocabulary-error").count()).toBe(0);
    const before = (await posts()).length;

    // A duplicate is refused at the click, before anything is sent; the addition after it is
    // the event that shows nothing was: the two would go out in the order they were made.
    await sp.page.getByTestId("rule-from").fill(" 论色 ");
    await sp.page.getByTestId("rule-to").fill("别的");
    await sp.page.getByTestId("rule-add").click();
    expect(await sp.page.getByTestId("rule-from").inputValue()).toBe(" 论色 ");
    expect(await sp.page.getByTestId("vocabulary-error").count()).toBe(0);

    await sp.page.getByTestId("rule-from").fill(" murmel ");
    await sp.page.getByTestId("rule-to").fill("Murmelix");
    await sp.page.getByTestId("rule-to").press("Enter");
    await sp.page.getByTestId("rule").nth(1).waitFor();
    expect(await rules()).toEqual(["论色→润色×", "murmel→Murmelix×"]);
    expect((await posts()).slice(before)).toEqual([{ kind: "replacement", from: "murmel", to: "Murmelix" }]);
    expect(await sp.page.getByTestId("rule-from").inputValue()).toBe("");
    expect(await sp.page.getByTestId("rule-to").inputValue()).toBe("");

    // two Enters in one task: the second finds the first still on its way
    await sp.standin.script("POST /api/v1/vocab", [{ delay_ms: 300 }]);
    await sp.page.getByTestId("term-input").fill(" Vitest ");
    await sp.page.getByTestId("term-input").evaluate((f) => {
      for (let i = 0; i < 2; i++) f.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", bubbles: true }));
    });
    // The first is held back 300 ms, so a second one sent beside it would be answered, and
    // recorded, before the first one's answer draws its term.
    await sp.page.getByTestId("term").nth(1).waitFor();
    expect(await terms()).toEqual(["MCP×", "Vitest×"]);
    expect((await posts()).slice(before)).toEqual([
      { kind: "replacement", from: "murmel", to: "Murmelix" },
      { kind: "term", from: "Vitest" },
    ]);
    await sp.shot("vocabulary");
  });

  it("keeps an item whose deletion failed, with the message, past a later success", async () => {
    await sp.standin.script("DELETE /api/v1/vocab", [{ status: 500, body: { error: "nope" } }]);
    await sp.page.getByRole("button", { name: "Remove 论色" }).click();
    await sp.page.getByTestId("vocabulary-error").waitFor();
    expect(await sp.page.getByTestId("vocabulary-error").textContent()).toBe("Delete failed (500)");
    expect(await rules()).toHaveLength(2);

    await sp.page.getByRole("button", { name: "Remove MCP" }).click();
    await sp.page.waitForFunction(() => document.querySelectorAll("[data-testid=term]").length === 1);
    expect(await sp.page.getByTestId("vocabulary-error").textContent()).toBe("Delete failed (500)");
    const deletes = await sp.standin.requests("/api/v1/vocab", { method: "DELETE" });
    expect(deletes.map((r: { reply: unknown }) => r.reply)).toEqual([500, 200]);
    await sp.shot("vocabulary-failed-delete");
  });
});
