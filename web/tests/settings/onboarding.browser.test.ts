// The first-run walk of the built page in a real browser, where it meets trouble: no browser to
// sign in with, a shortcut the core refuses, and sources the user had set to local.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openSettingsPage, selectEntries, type SettingsPage } from "./settings-page";

const SETUP = `
  settings.onboarding_complete = "false";
  settings.auth_token = "";
  settings.asr_source = "local";
  settings.polish_source = "local";
  shell.refuse("plugin:opener|open_url", "Failed to launch the browser: xdg-open not found");
  shell.handle("list_audio_devices", () => [{ name: "default" }, { name: "pulse" }, { name: "default" }]);
  shell.handle("update_hotkey", ({ newHotkey }) => {
    if (newHotkey.endsWith("!")) throw { message: "Invalid dictate hotkey: " + newHotkey };
    return null;
  });
`;

let sp: SettingsPage;
const step = (id: string) => sp.page.locator(`[data-onboarding-step="${id}"]`).waitFor();

beforeAll(async () => {
  sp = await openSettingsPage(SETUP);
  await step("welcome");
}, 60_000);

afterAll(async () => {
  await sp?.close();
});

describe("onboarding in the browser", () => {
  it("with the service out of reach: says so within seconds, lets the wait be cancelled, and says when a wait ran out", async () => {
    await sp.page.getByRole("button", { name: "Get Started" }).click();
    await step("login");
    await sp.inShell(`shell.handle("plugin:opener|open_url", () => null);`);
    await sp.standin.script("/auth/token", [{ drop: true, repeat: -1 }]);
    const signIn = sp.page.getByRole("button", { name: "Sign in with browser →" });
    await signIn.click();
    const waiting = sp.page.getByRole("button", { name: "Waiting for sign-in..." });
    expect(await waiting.isDisabled()).toBe(true);
    const alert = sp.page.getByTestId("signin-problem");
    // The first poll comes 2 s after the browser opened.
    await alert.waitFor({ timeout: 10_000 });
    expect(await alert.innerText()).toBe(
      "Can't reach the Murmelix service.\nCheck your internet connection; the sign-in goes on once the service answers.",
    );
    expect(await waiting.isDisabled()).toBe(true);
    await sp.shot("onboarding-service-unreachable");
    await sp.page.getByRole("button", { name: "Cancel" }).click();
    await alert.waitFor({ state: "detached" });
    expect(await signIn.isEnabled()).toBe(true);

    // Tried again, the service says the attempt is over.
    await sp.standin.script("/auth/token", [{ body: { status: "expired" } }]);
    await signIn.click();
    await sp.page.getByText("The sign-in timed out. Please try again.").waitFor({ timeout: 10_000 });
    expect(await signIn.isEnabled()).toBe(true);
    expect(await sp.page.getByRole("button", { name: "Cancel" }).count()).toBe(0);
    const [, again] = await sp.calls("plugin:opener|open_url");
    const session = new URL(again.args.url).searchParams.get("session_id");
    const polls = (await sp.standin.requests("/auth/token")).filter((r: any) => r.query.session_id === session);
    expect(polls).toHaveLength(1);
    await sp.inShell(`shell.refuse("plugin:opener|open_url", "Failed to launch the browser: xdg-open not found");`);
  });

  it("without a browser: says so, offers the address, and still takes a sign-in made through it", async () => {
    await sp.standin.script("/auth/token", [{ body: { status: "ok", token: "T-7", email: "ana@example.com" } }]);
    await sp.page.getByRole("button", { name: "Sign in with browser →" }).click();
    const notice = sp.page.getByTestId("signin-unopened");
    await notice.waitFor();
    // A new attempt starts without the last one's message.
    expect(await sp.page.getByTestId("signin-problem").count()).toBe(0);
    expect(await notice.textContent()).toContain("No browser could be opened.");
    const open = (await sp.calls("plugin:opener|open_url")).at(-1)!;
    expect(await sp.page.getByRole("textbox", { name: "Sign-in address" }).inputValue()).toBe(open.args.url);
    // The wait is over: the button is offered again.
    expect(await sp.page.getByRole("button", { name: "Sign in with browser →" }).isEnabled()).toBe(true);
    await sp.shot("onboarding-no-browser");
    // Signed in through the copied address: the next poll finds the token.
    await sp.page.getByText("ana@example.com").waitFor({ timeout: 10_000 });
    await step("permissions");
  });

  it("offers the default input device once, as its first entry", async () => {
    const input = sp.page.getByRole("combobox", { name: "Microphone" });
    expect(await selectEntries(input, "pulse")).toEqual([
      ["default", "Default Device"],
      ["pulse", "pulse"],
    ]);
  });

  it("keeps the local sources the user had stored when the mode step is shown", async () => {
    const readsBefore = (await sp.calls("get_settings")).length;
    await sp.page.getByRole("button", { name: "Next" }).click();
    await step("mode");
    // The step reads the sources; the fake answers within the task, so any write it would send
    // has been sent by the next task.
    await sp.page.waitForFunction(
      (n) => (window as any).__fakeShell.calls.filter((c: any) => c.cmd === "get_settings").length > n,
      readsBefore,
    );
    await sp.page.evaluate(() => new Promise((ok) => setTimeout(ok, 0)));
    const keys = (await sp.calls("set_setting")).map((c) => c.args.key);
    expect(keys).not.toContain("asr_source");
    expect(keys).not.toContain("polish_source");
    await sp.page.getByRole("button", { name: "Next" }).click();
    await step("hotkey");
    expect(await sp.inShell(`return [settings.asr_source, settings.polish_source];`)).toEqual(["local", "local"]);
  });

  it("shows the core's refusal of a captured shortcut, stores nothing, and shows the one in force", async () => {
    await sp.page.getByRole("button", { name: "Ctrl + Shift + Space" }).click();
    await sp.page.getByRole("button", { name: "Press keys..." }).waitFor();
    await sp.page.keyboard.press("Control+Shift+Digit1");
    const error = sp.page.getByTestId("hotkey-error");
    await error.waitFor();
    expect(await error.textContent()).toBe("Couldn't set this shortcut: Invalid dictate hotkey: CmdOrCtrl+Shift+!");
    await sp.page.getByRole("button", { name: "Ctrl + Shift + Space" }).waitFor();
    expect((await sp.calls("set_setting")).filter((c) => c.args.key === "hotkey")).toEqual([]);
    await sp.shot("onboarding-hotkey-refused");
  });

  it("says a chord another program holds is taken while the capture listens on", async () => {
    await sp.page.getByRole("button", { name: "Ctrl + Shift + Space" }).click();
    await sp.page.getByRole("button", { name: "Press keys..." }).waitFor();
    await sp.page.waitForFunction(() => (window as any).__fakeShell.listenerCount("shortcut:taken") === 1);
    await sp.inShell(
      `shell.emit("shortcut:taken", { ctrl: true, alt: true, shift: false, super: false, altgr: false, key: "T" });`,
    );
    const error = sp.page.getByTestId("hotkey-error");
    await error.waitFor();
    expect(await error.textContent()).toBe("Ctrl+Alt+T is already taken by another program: press another shortcut.");
    await sp.page.getByRole("button", { name: "Press keys..." }).waitFor();
    // Escape keeps the shortcut in force, and the words go with the capture.
    await sp.page.keyboard.press("Escape");
    await sp.page.getByRole("button", { name: "Ctrl + Shift + Space" }).waitFor();
    await error.waitFor({ state: "detached" });
    expect(await sp.page.evaluate(() => (window as any).__fakeShell.listenerCount("shortcut:taken"))).toBe(0);
  });

  it("names the shortcut in force on the last step, also after a refusal that came once the user had moved on", async () => {
    // The core takes Ctrl+Alt+K; Ctrl+Alt+J it refuses late, after the step is gone.
    await sp.inShell(`
      window.__refuse = null;
      shell.handle("update_hotkey", ({ newHotkey }) =>
        newHotkey.endsWith("J")
          ? new Promise((_, refuse) => {
              window.__refuse = () => refuse({ message: newHotkey + " is already taken by another program" });
            })
          : null);
    `);
    await sp.page.getByRole("button", { name: "Ctrl + Shift + Space" }).click();
    await sp.page.getByRole("button", { name: "Press keys..." }).waitFor();
    await sp.page.keyboard.press("Control+Alt+KeyK");
    await sp.page.getByRole("button", { name: "Ctrl + Alt + K" }).click();
    await sp.page.getByRole("button", { name: "Press keys..." }).waitFor();
    await sp.page.keyboard.press("Control+Alt+KeyJ");
    await sp.page.getByRole("button", { name: "Ctrl + Alt + J" }).waitFor();
    await sp.page.getByRole("button", { name: "Next" }).click();
    await step("input_language");
    await sp.page.waitForFunction(() => typeof (window as any).__refuse === "function");
    await sp.page.evaluate(() => (window as any).__refuse());
    await sp.page.waitForFunction(() => (window as any).__settings.hotkey === "CmdOrCtrl+Alt+K");
    await sp.page.getByRole("combobox").selectOption("de");
    await sp.page.getByRole("button", { name: "Next" }).click();
    await step("done");
    const shown = sp.page.locator("kbd");
    await shown.waitFor();
    expect(await shown.textContent()).toBe("Ctrl + Alt + K");
  });
});
