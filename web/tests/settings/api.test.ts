// The page's web requests against the loopback stand-in service.
import { beforeEach, describe, expect, it, vi } from "vitest";
import {
  addReplacement,
  addTerm,
  applyUserStatus,
  deleteVocabularyItem,
  fetchVocabulary,
  syncServiceConfig,
} from "../../src/settings/api";
import { settingsShell, type SettingsShell, useStandInService } from "./shell";

const standIn = useStandInService();
let page: SettingsShell;

beforeEach(() => {
  page = settingsShell({ auth_token: "tok-1" });
});

const served = async (path: string) =>
  (await standIn.current.requests(path)).filter((r: any) => r.method !== "OPTIONS");

describe("signed out", () => {
  it("lists nothing and refuses changes without sending anything", async () => {
    page = settingsShell({ auth_token: "" });
    expect(await fetchVocabulary()).toEqual({ replacements: [], terms: [] });
    await expect(addTerm("Kubernetes")).rejects.toThrow("Please sign in to use the dictionary.");
    await expect(deleteVocabularyItem(3)).rejects.toThrow("Please sign in to use the dictionary.");
    await syncServiceConfig();
    expect(await standIn.current.requests("/api")).toEqual([]);
  });
});

describe("vocabulary", () => {
  it("adds, lists and deletes with the bearer token", async () => {
    const rule = await addReplacement("teh", "the");
    const term = await addTerm("Murmelix");
    expect(rule).toMatchObject({ from: "teh", to: "the" });
    expect(term).toMatchObject({ word: "Murmelix" });
    const list = await fetchVocabulary();
    expect(list.replacements).toEqual([{ id: rule.id, from: "teh", to: "the" }]);
    expect(list.terms).toEqual([{ id: term.id, word: "Murmelix" }]);
    await deleteVocabularyItem(rule.id);
    expect((await fetchVocabulary()).replacements).toEqual([]);

    const posts = await standIn.current.requests("/api/v1/vocab", { method: "POST" });
    expect(posts.map((r: any) => r.body_text)).toEqual([
      '{"kind":"replacement","from":"teh","to":"the"}',
      '{"kind":"term","from":"Murmelix"}',
    ]);
    expect(posts[0].headers["content-type"]).toBe("application/json");
    for (const r of await served("/api/v1/vocab")) expect(r.headers.authorization).toBe("Bearer tok-1");
  });

  it.each([
    [{ status: 409, body: { error: "Already in your dictionary" } }, "Already in your dictionary"],
    [{ status: 400, body: { error: "" } }, "Add failed (400)"],
    [{ status: 500, body: "<html>oops</html>" }, "Add failed (500)"],
    [{ status: 422, body: { message: "no" } }, "Add failed (422)"],
  ])("a refused add reads %j as %s", async (reply, text) => {
    await standIn.current.script("POST /api/v1/vocab", [reply]);
    await expect(addTerm("x")).rejects.toThrow(text);
  });

  it("names the status of a failed list or delete, and escapes the id in the path", async () => {
    await standIn.current.script("GET /api/v1/vocab", [{ status: 503, body: {} }]);
    await expect(fetchVocabulary()).rejects.toThrow("Failed to load dictionary (503)");
    await expect(deleteVocabularyItem("a/../b?c")).rejects.toThrow("Delete failed (404)");
    const [del] = await standIn.current.requests("/api/v1/vocab", { method: "DELETE" });
    // Unescaped, the dots would climb out of the item's path and "?" would start a query.
    expect(del.path).toBe("/api/v1/vocab/a/../b?c");
    expect(del.raw_query).toBe("");
  });
});

describe("configuration", () => {
  const config = {
    prompts_version: "7",
    prompt_chat: "Be brief.",
    hotkey: "Alt+D",
    prompt_unknown: "?",
    language: "de",
    auth_token: "someone-else",
    api_base_url: "https://elsewhere.example",
    onboarding_complete: "false",
    prompt_email: 42,
    audio_device: { name: "x" },
  };

  beforeEach(() => {
    page.shell.handle("write_prompt_file", ({ key }) => {
      if (key === "prompt_unknown") throw `unknown prompt key: ${key}`;
      return null;
    });
  });

  it("at sign-in: clears the old key, writes prompts and ordinary preferences in order, never the sign-in or the service address", async () => {
    await standIn.current.script("/api/v1/user/status", [{ body: { plan: "pro", config } }]);
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    await applyUserStatus("fresh-token");
    const warnings = warn.mock.calls.map((c) => c[0]);
    warn.mockRestore();
    expect(page.log()).toEqual([
      "set_setting openai_api_key=",
      "write_prompt_file prompts_version=7",
      "write_prompt_file prompt_chat=Be brief.",
      "set_setting hotkey=Alt+D",
      "write_prompt_file prompt_unknown=?",
      "set_setting language=de",
    ]);
    expect(warnings).toEqual([
      "Failed to apply config key prompt_unknown:",
      "Failed to apply config key auth_token:",
      "Failed to apply config key api_base_url:",
      "Failed to apply config key onboarding_complete:",
    ]);
    expect(page.store.auth_token).toBe("tok-1");
    const [req] = await standIn.current.requests("/api/v1/user/status");
    expect(req.headers.authorization).toBe("Bearer fresh-token");
  });

  it.each([
    ["an unreachable service", { drop: true }],
    ["a reply that is not JSON", { body: "down for maintenance" }],
  ])("at sign-in: %s applies nothing and does not fail", async (_, reply) => {
    await standIn.current.script("/api/v1/user/status", [reply]);
    await applyUserStatus("fresh-token");
    expect(page.log()).toEqual([]);
  });

  it("at start-up: only prompt texts are written, a refused one does not stop the rest", async () => {
    await standIn.current.script("/api/v1/config", [{ body: config }]);
    await syncServiceConfig();
    expect(page.log()).toEqual([
      "get_settings",
      "write_prompt_file prompts_version=7",
      "write_prompt_file prompt_chat=Be brief.",
      "write_prompt_file prompt_unknown=?",
    ]);
  });

  it.each([
    ["a refusal", { status: 401, body: { prompt_chat: "x" } }],
    ["a dropped connection", { drop: true }],
    ["a body that is not JSON", { body: "nope" }],
  ])("at start-up: %s stops silently", async (_, reply) => {
    await standIn.current.script("/api/v1/config", [reply]);
    await expect(syncServiceConfig()).resolves.toBeUndefined();
    expect(page.log()).toEqual(["get_settings"]);
  });
});
