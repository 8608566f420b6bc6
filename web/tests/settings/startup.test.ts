// The start-up sequence: settings map × model list → commands, in order.
import { afterEach, describe, expect, it, vi } from "vitest";
import { runStartup, type View } from "../../src/settings/startup";
import { settingsShell } from "./shell";

const speech = (status: string) => ({
  id: "whisper-small",
  languages: ["auto"],
  status,
  display_name: "",
  size_bytes: 1,
});
const polish = (status: string) => ({ id: "qwen", languages: [], status, display_name: "", size_bytes: 1 });

afterEach(() => vi.restoreAllMocks());

async function start(
  settings: Record<string, string>,
  models: unknown[],
  setup?: (p: ReturnType<typeof settingsShell>) => void,
) {
  const page = settingsShell(settings);
  page.shell.handle("get_available_models", () => models);
  setup?.(page);
  const views: View[] = [];
  const errors: unknown[][] = [];
  vi.spyOn(console, "error").mockImplementation((...a) => void errors.push(a));
  await runStartup((v) => views.push(v));
  return { page, views, errors };
}

describe("first run", () => {
  it.each([
    [{}],
    [{ onboarding_complete: "false" }],
    [{ onboarding_complete: "TRUE" }],
    [{ onboarding_complete: "True" }],
  ])("%j shows the onboarding and does nothing else", async (settings) => {
    const { page, views } = await start(settings, [speech("ready"), polish("ready")]);
    expect(views).toEqual(["onboarding"]);
    expect(page.log()).toEqual(["get_settings"]);
  });
});

describe("later starts", () => {
  const done = { onboarding_complete: "true", autostart_initialized: "true", auth_token: "" };

  it.each([
    ["both ready", [speech("ready"), polish("ready")], ["load_asr_model whisper-small", "load_polish_model"]],
    ["speech missing", [speech("not_downloaded"), polish("ready")], []],
    ["polish missing", [speech("ready"), polish("not_downloaded")], []],
    ["only one entry", [speech("ready")], []],
    ["no speech entry among ready ones", [polish("ready"), polish("ready")], ["load_polish_model"]],
  ])("%s: loads %j before the main view", async (_, models, loads) => {
    const { page, views } = await start(done, models);
    expect(views).toEqual(["main"]);
    expect(page.log()).toEqual(["get_settings", "get_available_models", ...loads, "get_settings"]);
  });

  it("a failed speech load skips the polish model and still shows the main view", async () => {
    const { page, views } = await start(done, [speech("ready"), polish("ready")], (p) =>
      p.shell.refuse("load_asr_model", { message: "Failed to load Whisper model: bad" }),
    );
    expect(views).toEqual(["main"]);
    expect(page.log()).toEqual([
      "get_settings",
      "get_available_models",
      "load_asr_model whisper-small",
      "get_settings",
    ]);
  });

  it("the main view waits for both loads", async () => {
    let release!: () => void;
    const views: View[] = [];
    const page = settingsShell(done);
    page.shell.handle("get_available_models", () => [speech("ready"), polish("ready")]);
    page.shell.handle("load_polish_model", () => new Promise<void>((ok) => (release = ok)));
    const run = runStartup((v) => views.push(v));
    await vi.waitFor(() => expect(page.shell.commands()).toContain("load_polish_model"));
    expect(views).toEqual([]);
    release();
    await run;
    expect(views).toEqual(["main"]);
  });

  it.each([
    ["enables launch at login once", null, []],
    ["goes on when the shell refuses", "not permitted", [["autostart enable failed:", "not permitted"]]],
  ])("without the flag it %s and stores the flag", async (_, refusal, errors) => {
    const {
      page,
      views,
      errors: logged,
    } = await start({ onboarding_complete: "true" }, [], (p) => {
      if (refusal) p.shell.refuse("plugin:autostart|enable", refusal);
      p.failWrite("autostart_initialized");
    });
    expect(page.log().slice(0, 4)).toEqual([
      "get_settings",
      "plugin:autostart|enable",
      "set_setting autostart_initialized=true",
      "get_available_models",
    ]);
    expect(views).toEqual(["main"]);
    expect(logged).toEqual(errors);
  });

  it("with the flag set launch at login is neither asked nor changed", async () => {
    const { page } = await start(done, []);
    expect(page.log().some((c) => c.startsWith("plugin:autostart"))).toBe(false);
  });

  it("an unreadable model list leaves the loading screen", async () => {
    const page = settingsShell(done);
    page.shell.refuse("get_available_models", { message: "boom" });
    const views: View[] = [];
    await expect(runStartup((v) => views.push(v))).rejects.toEqual({ message: "boom" });
    expect(views).toEqual([]);
  });
});
