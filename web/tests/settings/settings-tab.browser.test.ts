// The settings tab of the built page in a real browser: what one opening asks of the core, and
// shortcuts the core refuses.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { openSettingsPage, selectEntries, type SettingsPage } from "./settings-page";

const SETUP = `
  settings.hotkey = "CmdOrCtrl+Shift+Space";
  settings.paste_hotkey = "Control+Shift+L";
  shell.handle("plugin:autostart|is_enabled", () => true);
  // The audio system lists its default device by the name of the drop-down's first entry.
  shell.handle("list_audio_devices", () => [{ name: "pulse" }, { name: "default" }, { name: "USB Microphone" }]);
  // The core's refusals: a key name it cannot parse, and a key another program holds.
  shell.handle("update_hotkey", ({ newHotkey }) => {
    if (newHotkey.endsWith("!")) throw { message: "Invalid dictate hotkey: " + newHotkey };
    return null;
  });
  shell.handle("update_paste_hotkey", ({ newPasteHotkey }) => {
    if (newPasteHotkey === "Control+Alt+P") throw "Control+Alt+P is already registered by another program";
    return null;
  });
`;

let sp: SettingsPage;
const field = (n: number) => sp.page.locator("[data-shortcut-field]").nth(n);
const caps = (n: number) => field(n).locator("kbd").allTextContents();

/** Opens the settings tab anew and waits until each of its reads has been answered. */
async function openSettingsTab() {
  await sp.openTab("about");
  await sp.page.locator('main[data-tab="about"]').waitFor();
  await sp.inShell(`shell.calls.length = 0;`);
  await sp.openTab("settings");
  await sp.page.locator('[role=switch][aria-checked="true"]').waitFor();
  await sp.page.waitForFunction(() => document.querySelectorAll("[data-shortcut-field] kbd").length === 6);
}

async function capture(n: number, keys: string) {
  await field(n).click();
  await sp.page.locator(`[data-shortcut-field][aria-disabled="true"]`).waitFor();
  await sp.page.keyboard.press(keys);
}

beforeAll(async () => {
  sp = await openSettingsPage(SETUP);
  await sp.page.locator("nav").waitFor();
}, 60_000);

afterAll(async () => {
  await sp?.close();
});

describe("settings tab in the browser", () => {
  it("reads the settings, and applies the interface language, once per opening", async () => {
    for (let opening = 0; opening < 2; opening++) {
      await openSettingsTab();
      expect((await sp.calls("get_settings")).length).toBe(1);
      expect((await sp.calls("update_tray_language")).length).toBe(1);
    }
  });

  it("offers the default input device once, as its first entry", async () => {
    await openSettingsTab();
    const input = sp.page.getByRole("combobox", { name: "Input Device" });
    expect(await selectEntries(input, "USB Microphone")).toEqual([
      ["default", "System Default"],
      ["pulse", "pulse"],
      ["USB Microphone", "USB Microphone"],
    ]);
    expect(await input.inputValue()).toBe("default");
  });

  it("shows the core's refusal beside the field, and the shortcut in force stays stored and shown", async () => {
    await openSettingsTab();
    await capture(0, "Control+Shift+Digit1");
    const error = sp.page.getByTestId("setting-error");
    await error.waitFor();
    expect(await error.textContent()).toBe("Couldn't set this shortcut: Invalid dictate hotkey: CmdOrCtrl+Shift+!");
    await sp.page.waitForFunction(() => (window as any).__settings.hotkey === "CmdOrCtrl+Shift+Space");
    expect(await caps(0)).toEqual(["Ctrl", "Shift", "Space"]);
    expect(await sp.calls("set_setting")).toEqual([]);
    await sp.shot("settings-hotkey-refused");

    // A shortcut that the core takes clears the message.
    await capture(0, "Control+Alt+KeyD");
    await error.waitFor({ state: "detached" });
    await sp.page.waitForFunction(() => (window as any).__settings.hotkey === "CmdOrCtrl+Alt+D");
    expect(await caps(0)).toEqual(["Ctrl", "Alt", "D"]);
  });

  it("does the same for the paste shortcut, with the lead-in in the interface language", async () => {
    await sp.inShell(`settings.interface_language = "de";`);
    await openSettingsTab();
    await capture(1, "Control+Alt+KeyP");
    const error = sp.page.getByTestId("setting-error");
    await error.waitFor();
    expect(await error.textContent()).toBe(
      "Dieses Tastenkürzel konnte nicht gesetzt werden: Control+Alt+P is already registered by another program",
    );
    await sp.page.waitForFunction(() => (window as any).__settings.paste_hotkey === "Control+Shift+L");
    expect(await caps(1)).toEqual(["Ctrl", "Shift", "L"]);
    await sp.inShell(`settings.interface_language = "en";`);
    await openSettingsTab();
  });
});

describe("a chord another program holds", () => {
  const takenChord = (chord: object) => sp.inShell(`shell.emit("shortcut:taken", ${JSON.stringify(chord)});`);
  const ctrlAltT = { ctrl: true, alt: true, shift: false, super: false, altgr: false, key: "T" };
  const listening = (n: number) =>
    sp.page.waitForFunction((n) => (window as any).__fakeShell.listenerCount("shortcut:taken") === n, n);

  it("is said taken while the capture listens on, by the field's rule and key caps", async () => {
    await openSettingsTab();
    await field(1).click();
    await sp.page.locator(`[data-shortcut-field][aria-disabled="true"]`).waitFor();
    await listening(1);
    await takenChord(ctrlAltT);
    const error = sp.page.getByTestId("setting-error");
    await error.waitFor();
    expect(await error.textContent()).toBe("Ctrl+Alt+T is already taken by another program: press another shortcut.");
    await takenChord({ ...ctrlAltT, ctrl: false, alt: false, super: true, shift: true, key: "F5" });
    await sp.page.waitForFunction(() =>
      document.querySelector("[data-testid=setting-error]")?.textContent?.startsWith("Super+Shift+F5 "),
    );
    expect(await field(1).getAttribute("aria-disabled")).toBe("true");
    expect(await sp.calls("update_paste_hotkey")).toEqual([]);

    // The next chord the page hears is the shortcut, and the words go.
    await sp.page.keyboard.press("Control+Alt+KeyK");
    await error.waitFor({ state: "detached" });
    await sp.page.waitForFunction(() => (window as any).__settings.paste_hotkey === "Control+Alt+K");
  });

  it("is said nothing of once the capture has ended", async () => {
    await openSettingsTab();
    await field(0).click();
    await sp.page.locator(`[data-shortcut-field][aria-disabled="true"]`).waitFor();
    await listening(1);
    await sp.page.keyboard.press("Escape");
    await sp.page.locator(`[data-shortcut-field][aria-disabled="true"]`).waitFor({ state: "detached" });
    await listening(0);
    await takenChord(ctrlAltT);
    // The fake shell hands events over at once: two frames later the page has drawn what they did.
    await sp.page.evaluate(
      () => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(null)))),
    );
    expect(await sp.page.getByTestId("setting-error").count()).toBe(0);
    await sp.inShell(`settings.paste_hotkey = "Control+Shift+L";`);
  });
});

describe("a stored shortcut of any length", () => {
  it("is shown cut short, with its clear button and its refusal inside the window", async () => {
    const one = "A".repeat(10_000);
    const many = "Control+".repeat(1_250) + "L";
    await sp.inShell(`
      settings.hotkey = ${JSON.stringify(one)};
      settings.paste_hotkey = ${JSON.stringify(many)};
      shell.handle("get_hotkey_status", () => ({
        hotkey: "Invalid dictate hotkey: " + settings.hotkey,
        paste_hotkey: "Invalid paste hotkey: " + settings.paste_hotkey,
      }));
    `);
    await sp.openTab("about");
    await sp.page.locator('main[data-tab="about"]').waitFor();
    await sp.openTab("settings");
    const errors = sp.page.getByTestId("setting-error");
    await sp.page.waitForFunction(() => document.querySelectorAll("[data-testid=setting-error]").length === 2);
    const width = sp.page.viewportSize()!.width;
    for (const n of [0, 1]) {
      const clear = field(n).locator('button[title="Disable this shortcut"]');
      const box = (await clear.boundingBox())!;
      expect(box.x, `field ${n}`).toBeGreaterThanOrEqual(0);
      expect(box.x + box.width, `field ${n}`).toBeLessThanOrEqual(width);
      expect(
        await clear.evaluate(
          (b) =>
            document.elementFromPoint(b.getBoundingClientRect().x + 2, b.getBoundingClientRect().y + 2) === b ||
            b.contains(document.elementFromPoint(b.getBoundingClientRect().x + 2, b.getBoundingClientRect().y + 2)),
        ),
      ).toBe(true);
      const fieldBox = (await field(n).boundingBox())!;
      expect(fieldBox.x + fieldBox.width, `field ${n}`).toBeLessThanOrEqual(width);
      const error = errors.nth(n);
      expect((await error.textContent())!.length, `refusal ${n}`).toBeLessThanOrEqual(160);
      expect((await error.boundingBox())!.height, `refusal ${n}`).toBeLessThan(70);
    }
    expect((await caps(0))[0]).toBe(`${"A".repeat(15)}…`);
    await sp.shot("settings-long-shortcut");

    // Cleared, the field invites a new shortcut.
    await field(0).locator('button[title="Disable this shortcut"]').click();
    await sp.page.waitForFunction(() => (window as any).__settings.hotkey === "");
    await sp.inShell(`
      settings.hotkey = "CmdOrCtrl+Shift+Space";
      settings.paste_hotkey = "Control+Shift+L";
      shell.handle("get_hotkey_status", () => ({ hotkey: null, paste_hotkey: null }));
    `);
  });
});

describe("sidebar sign-in in the browser", () => {
  it("says when no browser could be opened, and copies the address to open by hand", async () => {
    await sp.page.getByRole("button", { name: "Sign out" }).click();
    await sp.inShell(`shell.refuse("plugin:opener|open_url", "Failed to launch the browser: xdg-open not found");`);
    const signIn = sp.page.locator("aside button", { hasText: "Sign in" });
    await signIn.click();
    const notice = sp.page.getByTestId("sidebar-unopened");
    await notice.waitFor();
    expect(await notice.textContent()).toContain("No browser could be opened.");
    expect(await signIn.isEnabled()).toBe(true);
    const [open] = await sp.calls("plugin:opener|open_url");
    // The address itself is shown, whole and selectable, for when copying fails too.
    const address = notice.getByRole("textbox", { name: "Sign-in address" });
    expect(await address.inputValue()).toBe(open.args.url);
    await address.click();
    expect(await address.evaluate((e: HTMLInputElement) => e.value.slice(e.selectionStart!, e.selectionEnd!))).toBe(
      open.args.url,
    );
    await notice.getByRole("button", { name: "Copy sign-in address" }).click();
    await notice.getByRole("button", { name: "Copied" }).waitFor();
    expect(await sp.page.evaluate(() => navigator.clipboard.readText())).toBe(open.args.url);
    await sp.shot("sidebar-no-browser");
  });
});
