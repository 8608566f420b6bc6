// Rows for scripts/bench's table, in the form bench/bench_report.h writes them: comparison,
// measured, target, verdict, separated by tabs. Run by hand, the rows are only printed.
import { appendFileSync } from "node:fs";

function row(comparison: string, measured: string, target: string, verdict: string): void {
  const line = [comparison, measured, target, verdict].map((c) => c.replace(/[\t\r\n]/g, " ")).join("\t");
  console.log(line);
  const path = process.env.MURMELIX_BENCH_RATIOS;
  if (path) appendFileSync(path, `${line}\n`);
}

/** A figure held against an upper bound: "<= 1.2x", pass or MISS. */
export function reportAtMost(comparison: string, measured: number, unit: string, bound: number, decimals = 2) {
  const ok = Number.isFinite(measured) && measured <= bound;
  row(comparison, `${measured.toFixed(decimals)}${unit}`, `<= ${bound}${unit}`, ok ? "pass" : "MISS");
}

/** A figure shown beside the table, in the output only: every row of the table can fail. */
export function reportText(comparison: string, measured: string): void {
  console.log(`${comparison}: ${measured}`);
}

export function reportFailure(what: string): void {
  row(what, "-", "-", "FAILED");
}

export function median(values: number[]): number {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

/** "min / median / max" of the values, with their unit. */
export function spread(values: number[], unit: string, decimals = 1): string {
  const f = (v: number) => v.toFixed(decimals);
  return `${f(Math.min(...values))} / ${f(median(values))} / ${f(Math.max(...values))}${unit}`;
}
