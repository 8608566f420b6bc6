// The vocabulary tab's state against the loopback stand-in service (its dictionary lives in
// memory) and the fake shell, which answers the sign-in token through get_settings.
import { beforeEach, describe, expect, it } from "vitest";
import { installFakeShell, type FakeShell } from "../../src/shared/testing";
import * as api from "../../src/settings/api";
import { failureText, VocabularyEditor } from "../../src/settings/vocabulary/vocabularyEditor";
import { useServiceStandIn } from "./history-service";

const service = useServiceStandIn();
let shell: FakeShell;
let token: string;
let seeded = 0; // requests made while seeding the dictionary

interface Recorded {
  method: string;
  path: string;
  body_text: string;
}
const sent = async (method: string): Promise<string[]> =>
  ((await service().requests("/api/v1/vocab")) as Recorded[])
    .slice(seeded)
    .filter((r) => r.method === method)
    .map((r) => (method === "DELETE" ? r.path : r.body_text));

async function editorWith(seed: { rules?: [string, string][]; terms?: string[] } = {}) {
  for (const [from, to] of seed.rules ?? []) await api.addReplacement(from, to);
  for (const word of seed.terms ?? []) await api.addTerm(word);
  seeded = (await service().requests("/api/v1/vocab")).length + 1; // and the load below
  const editor = new VocabularyEditor(api);
  await editor.load();
  return editor;
}

beforeEach(async () => {
  await service().reset();
  seeded = 0;
  token = "standin-token";
  shell = installFakeShell("settings");
  shell.handle("get_settings", () => ({ auth_token: token }));
});

describe("vocabulary editor", () => {
  it("loads the dictionary, adds trimmed rules and terms, and deletes them", async () => {
    const editor = await editorWith({ rules: [["论色", "润色"]], terms: ["MCP"] });
    expect(editor.snapshot()).toMatchObject({
      rules: [{ from: "论色", to: "润色" }],
      terms: [{ word: "MCP" }],
      error: "",
    });
    editor.setFrom("  murmel  ");
    editor.setTo(" Murmelix ");
    await editor.addRule();
    editor.setTerm("  Vitest ");
    await editor.addTerm();
    const s = editor.snapshot();
    expect(s.rules.map((r) => [r.from, r.to])).toEqual([
      ["论色", "润色"],
      ["murmel", "Murmelix"],
    ]);
    expect(s.terms.map((t) => t.word)).toEqual(["MCP", "Vitest"]);
    expect([s.from, s.to, s.term]).toEqual(["", "", ""]);
    await editor.remove(s.rules[0].id);
    await editor.remove(s.terms[1].id);
    expect(editor.snapshot().rules.map((r) => r.from)).toEqual(["murmel"]);
    expect(editor.snapshot().terms.map((t) => t.word)).toEqual(["MCP"]);
    // the service agrees
    expect(await api.fetchVocabulary()).toMatchObject({ replacements: [{ from: "murmel" }], terms: [{ word: "MCP" }] });
  });

  it.each([
    ["论色", "别的", "an existing from, whatever its to"],
    ["  论色 ", "x", "an existing from after trimming"],
    ["   ", "x", "a blank from"],
    ["新", "  ", "a blank to"],
  ])("sends nothing for %j → %j (%s) and keeps the fields", async (from, to) => {
    const editor = await editorWith({ rules: [["论色", "润色"]] });
    editor.setFrom(from);
    editor.setTo(to);
    await editor.addRule();
    expect(await sent("POST")).toEqual([]);
    expect(editor.snapshot()).toMatchObject({ from, to, error: "" });
  });

  it("sends no term twice, nor a blank one", async () => {
    const editor = await editorWith({ terms: ["MCP"] });
    for (const word of [" MCP ", "  "]) {
      editor.setTerm(word);
      await editor.addTerm();
    }
    expect(await sent("POST")).toEqual([]);
    // case counts: "mcp" is another term
    editor.setTerm("mcp");
    await editor.addTerm();
    expect(await sent("POST")).toEqual(['{"kind":"term","from":"mcp"}']);
  });

  it("sends one addition for a fast double Enter", async () => {
    const editor = await editorWith();
    await service().script("POST /api/v1/vocab", [{ delay_ms: 200 }, { delay_ms: 200 }]);
    editor.setFrom("a");
    editor.setTo("b");
    editor.setTerm("T");
    await Promise.all([editor.addRule(), editor.addRule(), editor.addTerm(), editor.addTerm()]);
    // The rule and the term are sent at once; they may reach the service in either order.
    expect((await sent("POST")).sort()).toEqual(
      ['{"kind":"replacement","from":"a","to":"b"}', '{"kind":"term","from":"T"}'].sort(),
    );
    expect(editor.snapshot().rules).toHaveLength(1);
    expect(editor.snapshot().terms).toHaveLength(1);
  });

  it("signed out: empty lists without a request or an error; each change shows the sign-in text", async () => {
    token = "";
    const editor = new VocabularyEditor(api);
    await editor.load();
    expect(editor.snapshot()).toMatchObject({ rules: [], terms: [], error: "" });
    editor.setTerm("MCP");
    await editor.addTerm();
    expect(editor.snapshot()).toMatchObject({ term: "MCP", error: "Please sign in to use the dictionary." });
    expect(await service().requests("/api/v1/vocab")).toEqual([]);
  });

  it("shows the refusals of the service; a later success keeps the message", async () => {
    const editor = await editorWith({ rules: [["a", "b"]] });
    await service().script("DELETE /api/v1/vocab", [{ status: 500, body: "oops" }]);
    await editor.remove(editor.snapshot().rules[0].id);
    expect(editor.snapshot().error).toBe("Delete failed (500)");
    expect(editor.snapshot().rules).toHaveLength(1);
    editor.setTerm("ok");
    await editor.addTerm();
    expect(editor.snapshot()).toMatchObject({ terms: [{ word: "ok" }], error: "Delete failed (500)" });

    await service().script("POST /api/v1/vocab", [
      { status: 409, body: { error: "Already in your dictionary" } },
      { status: 502, body: "<html>bad gateway</html>" },
    ]);
    editor.setFrom("x");
    editor.setTo("y");
    await editor.addRule();
    expect(editor.snapshot()).toMatchObject({ from: "x", to: "y", error: "Already in your dictionary" });
    await editor.addRule();
    expect(editor.snapshot().error).toBe("Add failed (502)");
  });

  it("shows a failed load with its status, and a network failure with its own message", async () => {
    await service().script("GET /api/v1/vocab", [{ status: 503, body: {} }, { drop: true }]);
    const first = new VocabularyEditor(api);
    await first.load();
    expect(first.snapshot()).toMatchObject({ rules: [], terms: [], error: "Failed to load dictionary (503)" });
    const second = new VocabularyEditor(api);
    await second.load();
    expect(second.snapshot().error).not.toBe("");
  });

  it("leaves out listed items it could not draw as text", async () => {
    await service().script("GET /api/v1/vocab", [
      {
        body: {
          replacements: [{ id: 1, from: "a", to: "b" }, { id: 2, from: { html: "<b>" }, to: "c" }, null],
          terms: [{ id: "t1", word: "MCP" }, { id: 3, word: 7 }, { word: "no id" }],
        },
      },
    ]);
    const editor = new VocabularyEditor(api);
    await editor.load();
    expect(editor.snapshot()).toMatchObject({
      rules: [{ id: 1, from: "a", to: "b" }],
      terms: [{ id: "t1", word: "MCP" }],
    });
  });

  it.each([
    [new Error("boom"), "boom"],
    [{ message: "poisoned lock: another task failed inside" }, "poisoned lock: another task failed inside"],
    ["bare text", "bare text"],
  ])("failure %o reads as %s", (e, text) => {
    expect(failureText(e)).toBe(text);
  });
});
