// The history tab with 100 000 stored dictations, in Chromium with the fake shell: the time from a
// "Load more" click to the frame that shows the new rows, for the first and the twentieth page,
// and what each loaded row adds to the page's renderer process (PSS, after garbage collection).
import { readdirSync, readFileSync } from "node:fs";
import { afterAll, beforeAll, it } from "vitest";
import { openSettingsPage, type SettingsPage } from "../tests/settings/settings-page";
import { median, reportAtMost, reportFailure, reportText, spread } from "./report";

const STORED = 100_000;
const PAGES = 20;
const RUNS = 5;

// Rows made on demand, newest first, a minute apart; every third has no recording.
const SETUP = `
  const start = Date.UTC(2026, 11, 15, 12, 0, 0);
  const row = (i) => ({
    id: ${STORED} - i,
    raw_text: "dictation number " + i + ", a sentence of ordinary length that wraps in the narrow window",
    polished_text: i % 2 ? null : "Dictation number " + i + ", a sentence of ordinary length that wraps.",
    language: null,
    duration_ms: 4200,
    source_app: "editor",
    audio_path: i % 3 ? "1765800" + i + ".opus" : null,
    created_at: new Date(start - i * 60000).toISOString().slice(0, 19).replace("T", " "),
  });
  shell.handle("get_history", ({ limit, offset }) =>
    Array.from({ length: Math.max(0, Math.min(limit, ${STORED} - offset)) }, (_, k) => row(offset + k)));
`;

let sp: SettingsPage;

/** Proportional set size of the browser's renderer processes, in KiB. */
function rendererPss(profile: string): number {
  const procs = readdirSync("/proc").filter((d) => /^\d+$/.test(d));
  const parent = new Map<string, string>();
  const cmdline = new Map<string, string>();
  for (const pid of procs) {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
      parent.set(pid, stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      cmdline.set(pid, readFileSync(`/proc/${pid}/cmdline`, "utf8"));
    } catch {
      // gone meanwhile
    }
  }
  const root = [...cmdline].find(([, c]) => c.includes(`--user-data-dir=${profile}`) && !c.includes("--type="));
  if (!root) throw new Error("the browser process was not found");
  const descends = (pid: string): boolean => {
    for (let p = parent.get(pid); p && p !== "0" && p !== "1"; p = parent.get(p)) if (p === root[0]) return true;
    return false;
  };
  let total = 0;
  for (const [pid, c] of cmdline) {
    if (!c.includes("--type=renderer") || !descends(pid)) continue;
    const rollup = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    total += Number(/^Pss:\s+(\d+) kB/m.exec(rollup)?.[1] ?? 0);
  }
  return total;
}

async function collectGarbage(): Promise<void> {
  const cdp = await sp.context.newCDPSession(sp.page);
  for (let i = 0; i < 3; i++) await cdp.send("HeapProfiler.collectGarbage");
  await cdp.detach();
  await sp.page.evaluate(() => new Promise((ok) => requestAnimationFrame(() => setTimeout(ok, 0))));
}

// Clicks "Load more" in the page and answers the milliseconds until the frame with its new rows.
const LOAD_MORE = readFileSync(new URL("./history-load-more.js", import.meta.url), "utf8");
const loadMore = (added: number): Promise<number> => sp.page.evaluate(`(${LOAD_MORE})(${added})`);

beforeAll(async () => {
  sp = await openSettingsPage(SETUP, undefined, ["--disable-gpu-vsync", "--disable-frame-rate-limit"]);
}, 120_000);

afterAll(async () => {
  await sp?.close();
});

it("history tab: Load more stays flat", async () => {
  const first: number[] = [];
  const second: number[] = [];
  const last: number[] = [];
  const perRow: number[] = [];
  try {
    for (let run = 0; run < RUNS; run++) {
      await sp.page.reload();
      await sp.openTab("history");
      await sp.page.getByTestId("history-entry").nth(29).waitFor();
      await collectGarbage();
      const before = rendererPss(sp.profile);
      for (let page = 1; page <= PAGES; page++) {
        const ms = await loadMore(30);
        if (page === 1) first.push(ms);
        if (page === 2) second.push(ms);
        if (page === PAGES) last.push(ms);
      }
      await collectGarbage();
      perRow.push((rendererPss(sp.profile) - before) / (30 * PAGES));
    }
  } catch (e) {
    reportFailure(`history tab: ${e instanceof Error ? e.message : String(e)}`);
    throw e;
  }
  reportText("history tab: click to drawn, page 1 (min / median / max)", spread(first, " ms"));
  reportText(`history tab: click to drawn, page ${PAGES} (min / median / max)`, spread(last, " ms"));
  // The first click after opening the tab also runs code for the first time, so the twentieth
  // is held against the second: a first click that slow would hide what the rows add.
  reportText(`history tab: page ${PAGES} / page 1 (median)`, `${(median(last) / median(first)).toFixed(2)}x`);
  reportAtMost(`history tab: page ${PAGES} / page 2 (median)`, median(last) / median(second), "x", 1.2);
  reportText("history tab: renderer PSS per loaded row (min / median / max)", spread(perRow, " KiB"));
  reportAtMost("history tab: renderer PSS per loaded row (median)", median(perRow), " KiB", 20, 1);
});
