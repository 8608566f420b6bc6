// The built settings page in a real browser with the fake shell, its web requests answered by the
// loopback stand-in service: the whole first run, then the main view's tabs. Screenshots go to
// test-artifacts/.
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { startStandIn } from "../../../tests/standin/standin.mjs";
import { ARTIFACTS, openPages } from "../browser/page-server";

// The address built into the page; the browser hands its requests to the stand-in instead.
const BUILT_SERVICE = "https://api.murmelix.app";

const SETUP = `
  const shell = MurmelixFakeShell.install({ label: "settings" });
  window.__fakeShell = shell;
  shell.settings = { interface_language: "en", hotkey: "CmdOrCtrl+Shift+Space", paste_hotkey: "Control+Shift+L",
                     language: "auto", audio_device: "default", auth_token: "" };
  shell.handle("get_settings", () => Object.assign({}, shell.settings));
  shell.handle("set_setting", (a) => { shell.settings[a.key] = a.value; return null; });
  shell.handle("list_audio_devices", () => [{ name: "USB Microphone" }, { name: "Built-in Audio" }]);
  shell.handle("get_available_models", () => []);
  shell.handle("check_microphone_permission", () => "unknown");
  shell.handle("check_accessibility_permission", () => true);
  shell.handle("plugin:app|version", () => "1.0.18");
  shell.handle("plugin:updater|check", () => ({ rid: 1, currentVersion: "1.0.18", version: "1.0.19", date: null, body: "" }));
  shell.handle("plugin:autostart|is_enabled", () => true);
`;

let page: Page;
let service: any;
let closePages: () => Promise<void>;
let baseUrl: string;

const settings = (): Promise<Record<string, string>> => page.evaluate(() => (window as any).__fakeShell.settings);
const commands = (): Promise<string[]> => page.evaluate(() => (window as any).__fakeShell.commands());
const emit = (event: string, payload?: unknown) =>
  page.evaluate(([e, p]) => (window as any).__fakeShell.emit(e, p), [event, payload] as const);
const shot = (name: string) => page.screenshot({ path: join(ARTIFACTS, `settings-${name}.png`) });
const step = (id: string) => page.waitForSelector(`[data-onboarding-step="${id}"]`);
const tabShown = (id: string) => page.waitForSelector(`main[data-tab="${id}"]`);

beforeAll(async () => {
  service = await startStandIn();
  ({
    page,
    baseUrl,
    close: closePages,
  } = await openPages(
    SETUP,
    (context) =>
      context.route(`${BUILT_SERVICE}/**`, async (route) => {
        const response = await route.fetch({ url: route.request().url().replace(BUILT_SERVICE, service.baseUrl) });
        await route.fulfill({ response });
      }),
    "settings",
  ));
}, 60_000);

afterAll(async () => {
  await closePages?.();
  await service?.stop();
});

describe("settings page in the browser", () => {
  it("walks the first run from welcome to the main view", async () => {
    await page.goto(`${baseUrl}/index.html`);
    expect(await page.title()).toBe("Murmelix");
    await step("welcome");
    await page.getByText("Voice input for any app, powered by AI").waitFor();
    await shot("onboarding-welcome");
    // A tray selection during the walk-through is kept for the main view.
    await emit("navigate:tab", "history");
    await page.getByRole("button", { name: "Get Started" }).click();

    await step("login");
    await page.getByRole("button", { name: "Sign in with browser →" }).click();
    await page.getByText("Complete sign-in in your browser. This page will update automatically.").waitFor();
    await page.getByText("Test User").waitFor({ timeout: 10_000 });
    await shot("onboarding-signed-in");
    const opened = await page.evaluate(
      () => (window as any).__fakeShell.calls.find((c: any) => c.cmd === "plugin:opener|open_url").args.url,
    );
    expect(opened).toMatch(new RegExp(`^${BUILT_SERVICE}/auth/signin\\?session_id=[0-9a-f]{32}$`));
    const [poll] = await service.requests("/auth/token");
    expect(poll.query.session_id).toBe(new URL(opened).searchParams.get("session_id"));

    await step("permissions");
    expect(await page.getByText("Accessibility Access").count()).toBe(0);
    const mic = page.getByRole("combobox", { name: "Microphone" });
    expect(await mic.inputValue()).toBe("default");
    await mic.selectOption("USB Microphone");
    await page.getByRole("button", { name: "Next" }).click();

    await step("mode");
    await page.getByText("Cloud Speech & Polish").waitFor();
    await page.getByRole("button", { name: "Next" }).click();

    await step("hotkey");
    await page.getByRole("button", { name: "Ctrl + Shift + Space" }).click();
    await page.getByRole("button", { name: "Press keys..." }).waitFor();
    await page.keyboard.press("Control+Shift+K");
    await page.getByRole("button", { name: "Ctrl + Shift + K" }).waitFor();
    await page.getByRole("button", { name: "Next" }).click();

    await step("input_language");
    const next = page.getByRole("button", { name: "Next" });
    expect(await next.isDisabled()).toBe(true);
    await page.getByRole("combobox").selectOption("yue");
    await next.click();

    await step("done");
    // The shortcut in force: the one captured above.
    await page.getByText("Ctrl + Shift + K").waitFor();
    await shot("onboarding-done");
    await page.getByRole("button", { name: "Start Using Murmelix" }).click();

    await tabShown("history");
    expect(await settings()).toMatchObject({
      auth_token: "standin-token",
      auth_user_email: "tester@example.com",
      auth_user_name: "Test User",
      openai_api_key: "",
      audio_device: "USB Microphone",
      asr_source: "cloud",
      polish_source: "cloud",
      hotkey: "CmdOrCtrl+Shift+K",
      language: "yue",
      onboarding_complete: "true",
      autostart_initialized: "true",
    });
    const cmds = await commands();
    expect(cmds).toContain("update_hotkey");
    // Model loading waits for the next start.
    expect(cmds).not.toContain("get_available_models");
    expect(cmds.filter((c) => c === "plugin:autostart|enable")).toHaveLength(1);
  });

  it("switches tabs from the sidebar and from the tray, and shows the update the silent check found", async () => {
    await page.getByRole("button", { name: "Settings" }).click();
    await tabShown("settings");
    await page.getByRole("heading", { name: "Keyboard Shortcut" }).waitFor();
    const hotkeyField = page.locator("[data-shortcut-field]").first();
    expect(await hotkeyField.locator("kbd").allTextContents()).toEqual(["Ctrl", "Shift", "K"]);
    expect(await page.locator("[data-shortcut-field]").nth(1).locator("kbd").allTextContents()).toEqual([
      "Ctrl",
      "Shift",
      "L",
    ]);
    // A capture opened from the keyboard takes the next press, not the Enter that opened it.
    const pasteField = page.locator("[data-shortcut-field]").nth(1);
    await pasteField.focus();
    await page.keyboard.press("Enter");
    await pasteField.getByText("Press keys...").waitFor();
    await page.keyboard.press("Control+Alt+F5");
    await page.waitForFunction(() => (window as any).__fakeShell.settings.paste_hotkey === "Control+Alt+F5");
    expect(await pasteField.locator("kbd").allTextContents()).toEqual(["Ctrl", "Alt", "F5"]);
    const update = await page.evaluate(() =>
      (window as any).__fakeShell.calls.filter((c: any) => c.cmd === "update_paste_hotkey").map((c: any) => c.args),
    );
    expect(update).toEqual([{ newPasteHotkey: "Control+Alt+F5" }]);
    expect(await page.getByRole("switch").getAttribute("aria-checked")).toBe("true");
    expect(await page.getByText("✓ Allowed").count()).toBe(2);
    await shot("settings-tab");

    await page.getByRole("button", { name: "About" }).click();
    await tabShown("about");
    await page.getByText("Version 1.0.18").waitFor();
    await page.getByRole("button", { name: "Install Update — v1.0.19" }).waitFor();
    await shot("about-update");

    await emit("navigate:tab", "Settings");
    await emit("navigate:tab", "account");
    await tabShown("account");
    await page.locator("main").getByText("tester@example.com").waitFor();
    expect(await page.locator('main[data-tab="account"]').count()).toBe(1);
    await shot("account");
  });
});
