// The built settings page in a real browser for the tab tests: the fake shell
// with a settings map that says onboarding is done, and the page's web-service requests routed
// to the loopback stand-in service. Screenshots go to test-artifacts/.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Locator, Page } from "playwright-core";
import { ARTIFACTS, fakeShellScript, launchBrowser, servePages } from "../browser/page-server";
import { serviceBaseUrl } from "../../src/settings/api";
import { startStandIn } from "../../../tests/standin/standin.mjs";
import type { StandIn } from "./history-service";

/** A drop-down's entries as [value, text], once the entry with `text` is there. */
export async function selectEntries(select: Locator, text: string): Promise<[string, string | null][]> {
  await select.locator("option", { hasText: text }).waitFor({ state: "attached" });
  return select
    .locator("option")
    .evaluateAll((all) => all.map((o): [string, string | null] => [(o as HTMLOptionElement).value, o.textContent]));
}

export interface Call {
  cmd: string;
  args: Record<string, any>;
  at: number;
}

export interface SettingsPage {
  page: Page;
  context: BrowserContext;
  /** The browser's profile folder, by which its processes can be found. */
  profile: string;
  standin: StandIn;
  origin: string;
  /** The page's commands (without the event plumbing), optionally only those named `cmd`. */
  calls(cmd?: string): Promise<Call[]>;
  /** Runs `body` in the page with `shell` and `settings` in scope (the fake shell and its map). */
  inShell(body: string): Promise<unknown>;
  /** Selects the tab with this id from the sidebar, in any interface language. */
  openTab(id: string): Promise<void>;
  shot(name: string): Promise<void>;
  close(): Promise<void>;
}

const BASE_SETUP = `
  const shell = MurmelixFakeShell.install({ label: "settings" });
  window.__fakeShell = shell;
  const settings = (window.__settings = {
    onboarding_complete: "true",
    autostart_initialized: "true",
    interface_language: "en",
    auth_token: "standin-token",
  });
  shell.handle("get_settings", () => ({ ...settings }));
  shell.handle("set_setting", (args) => { settings[args.key] = args.value; return null; });
  shell.handle("get_available_models", () => []);
`;

/**
 * Opens the settings page; `setup` runs in the page after the base fake shell is installed,
 * `browserArgs` are added to the browser's switches.
 */
export async function openSettingsPage(
  setup = "",
  timeZone?: string,
  browserArgs: string[] = [],
): Promise<SettingsPage> {
  mkdirSync(ARTIFACTS, { recursive: true });
  const standin = await startStandIn();
  const server = await servePages();
  const browser = await launchBrowser("settings", browserArgs);
  const { context } = browser;
  // The page keeps its built-in service address; its requests are answered by the stand-in.
  const service = serviceBaseUrl();
  await context.route(`${service}/**`, async (route) => {
    const url = new URL(route.request().url());
    let response;
    try {
      response = await route.fetch({ url: `${standin.baseUrl}${url.pathname}${url.search}` });
    } catch {
      // The stand-in dropped the connection: the page meets the same failure.
      await route.abort("connectionreset");
      return;
    }
    await route.fulfill({ response });
  });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: server.url });
  await context.addInitScript({ content: fakeShellScript(BASE_SETUP + setup) });
  const page = await context.newPage();
  if (timeZone) {
    const cdp = await context.newCDPSession(page);
    await cdp.send("Emulation.setTimezoneOverride", { timezoneId: timeZone });
  }
  page.on("pageerror", (e) => console.error("page error:", e));
  await page.goto(`${server.url}/index.html`);

  const sp: SettingsPage = {
    page,
    context,
    profile: browser.profile,
    standin,
    origin: server.url,
    calls: async (cmd) => {
      const all: Call[] = await page.evaluate(() => (window as any).__fakeShell.calls);
      return all.filter((c) => !c.cmd.startsWith("plugin:event|") && (cmd === undefined || c.cmd === cmd));
    },
    inShell: (body) =>
      page.evaluate(
        (b) => new Function("shell", "settings", b)((window as any).__fakeShell, (window as any).__settings),
        body,
      ),
    openTab: async (id) => {
      await page.locator(`nav button[data-tab-id="${id}"]`).click();
    },
    shot: async (name) => {
      await page.screenshot({ path: join(ARTIFACTS, `settings-${name}.png`) });
    },
    close: async () => {
      try {
        await browser.close();
      } finally {
        await server.close();
        await standin.stop();
      }
    },
  };
  return sp;
}
