// Serves the built pages (web/dist) on a loopback port chosen by the system, and launches the
// machine's chromium through playwright-core with the fake shell injected before page scripts.
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { createServer, type Server } from "node:http";
import { tmpdir } from "node:os";
import { extname, join, normalize, resolve } from "node:path";
import { chromium, type BrowserContext, type Page } from "playwright-core";
import { COMMAND_TABLE_SCRIPT } from "../../src/shared/testing";

export const WEB_ROOT = resolve(import.meta.dirname, "../..");
export const DIST = join(WEB_ROOT, "dist");
export const ARTIFACTS = join(WEB_ROOT, "test-artifacts");
const CHROMIUM = process.env.MURMELIX_CHROMIUM ?? "/usr/bin/chromium";

const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
};

export async function servePages(): Promise<{ url: string; close: () => Promise<void> }> {
  if (!existsSync(join(DIST, "recorder.html"))) throw new Error("web/dist is missing: run `npm run build` first");
  const server: Server = createServer((req, res) => {
    const path = normalize(decodeURIComponent(new URL(req.url ?? "/", "http://x").pathname));
    const file = join(DIST, path === "/" ? "index.html" : path);
    if (!file.startsWith(DIST) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "content-type": TYPES[extname(file)] ?? "application/octet-stream" });
    res.end(readFileSync(file));
  });
  await new Promise<void>((ok) => server.listen(0, "127.0.0.1", ok));
  const address = server.address();
  if (!address || typeof address === "string") throw new Error("no server address");
  return {
    url: `http://127.0.0.1:${address.port}`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}

/** The windows' real sizes (the shell's window configuration); the only sizes pages are tested at. */
export const WINDOW_SIZES = {
  settings: { width: 720, height: 500 },
  recorder: { width: 300, height: 80 },
} as const;
export type WindowLabel = keyof typeof WINDOW_SIZES;

export interface LaunchedBrowser {
  context: BrowserContext;
  /** The browser's own profile folder, unique to this launch (its processes name it). */
  profile: string;
  /** Closes the browser; then fails when a page sent the fake shell a call it does not know. */
  close: () => Promise<void>;
}

/** Chromium with one context whose pages have the size of the window `label`; `args` adds switches. */
export async function launchBrowser(label: WindowLabel = "recorder", args: string[] = []): Promise<LaunchedBrowser> {
  if (!existsSync(CHROMIUM)) throw new Error(`chromium not found at ${CHROMIUM}`);
  const profile = mkdtempSync(join(tmpdir(), "murmelix-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--autoplay-policy=no-user-gesture-required",
      ...args,
    ],
    viewport: { ...WINDOW_SIZES[label] },
  });
  const faults: string[] = [];
  context.on("console", (m) => {
    if (m.text().startsWith("[fake shell] ")) faults.push(m.text());
  });
  return {
    context,
    profile,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
      if (faults.length > 0) throw new Error(`the pages sent calls the shell does not know:\n${faults.join("\n")}`);
    },
  };
}

/** The command table and the fake shell's source, followed by the script that installs it for the page. */
export function fakeShellScript(setup: string): string {
  const fake = readFileSync(join(WEB_ROOT, "src/shared/testing/fake-shell.js"), "utf8");
  return `${COMMAND_TABLE_SCRIPT}\n${fake}\n;(function(){ ${setup} })();`;
}

export interface OpenPages {
  baseUrl: string;
  context: BrowserContext;
  page: Page;
  close: () => Promise<void>;
}

/**
 * The built pages served and one browser page open on them at the real size of window `label`,
 * the fake shell installed with `setup`; `prepare` sees the context before the page opens
 * (routes, say).
 */
export async function openPages(
  setup: string,
  prepare?: (context: BrowserContext) => Promise<unknown>,
  label: WindowLabel = "recorder",
): Promise<OpenPages> {
  mkdirSync(ARTIFACTS, { recursive: true });
  const server = await servePages();
  const browser = await launchBrowser(label);
  const close = async () => {
    try {
      await browser.close();
    } finally {
      await server.close();
    }
  };
  try {
    await browser.context.addInitScript({ content: fakeShellScript(setup) });
    await prepare?.(browser.context);
    const page = await browser.context.newPage();
    page.on("pageerror", (e) => console.error("page error:", e));
    return { baseUrl: server.url, context: browser.context, page, close };
  } catch (e) {
    await close();
    throw e;
  }
}
