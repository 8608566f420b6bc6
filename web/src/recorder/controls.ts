// The recorder view's pure rules: presets, meter, progress timing, window height, error line.
import type { RecorderError } from "./machine";

export interface Preset {
  id: string;
  icon: "mic" | "pen";
  tooltipKey: string;
}

export const PRESETS: readonly Preset[] = [
  { id: "refined", icon: "mic", tooltipKey: "preset.smart" },
  { id: "faithful", icon: "pen", tooltipKey: "preset.original" },
];

export const presetTooltipKey = (id: string) => (id === "refined" ? "preset.smart" : "preset.original");

export const LEVEL_WINDOW = 20;
export const emptyLevels = (): number[] => new Array(LEVEL_WINDOW).fill(0);

/** Drops the oldest value and appends the newest. */
export function pushLevel(levels: readonly number[], value: number): number[] {
  return [...levels.slice(1), value];
}

export const METER_HEIGHT_PX = 20;

/** Bar height in pixels: a level of 1/15 or more fills the 20-pixel meter, silence leaves 2. */
export function barHeight(level: number): number {
  return Math.max(2, Math.min(1, level * 15) * METER_HEIGHT_PX);
}

/** A bar is drawn full height and scaled, so a new level costs no re-layout. */
export function barStyle(level: number) {
  return { transform: `scaleY(${barHeight(level) / METER_HEIGHT_PX})` };
}

/** How long processing is expected to take, from the recording's length in seconds. */
export function expectedProcessingMs(recordingSecs: number): number {
  if (recordingSecs < 5) return 1000;
  if (recordingSecs <= 20) return 2000;
  return 5000;
}

export interface BarStep {
  atMs: number;
  widthPct: number;
}

/**
 * The processing bar moves a few times a second and is drawn once per step, with no transition
 * in between: the pages are painted in software here, so a continuous animation repaints on
 * every frame and takes CPU from the transcription it shows.
 */
export const BAR_STEP_MS = 250;
const TO_95_MS = 5000;

// The bar's easing, cubic-bezier(0.4, 0.1, 0.3, 1), at progress t in [0, 1].
function ease(t: number): number {
  const curve = (a: number, b: number, u: number) => 3 * a * u * (1 - u) ** 2 + 3 * b * u * u * (1 - u) + u ** 3;
  let lo = 0;
  let hi = 1;
  for (let i = 0; i < 30; i++) {
    const mid = (lo + hi) / 2;
    if (curve(0.4, 0.3, mid) < t) lo = mid;
    else hi = mid;
  }
  return curve(0.1, 1, (lo + hi) / 2);
}

/**
 * The fill steps of the processing bar, timed from when it is first shown: towards 80 % over
 * the expected time, then towards 95 % over 5 s, in whole percents.
 */
export function processingSteps(expectedMs: number): BarStep[] {
  const steps: BarStep[] = [];
  const add = (atMs: number, widthPct: number) => {
    if (steps.at(-1)?.widthPct !== widthPct) steps.push({ atMs, widthPct });
  };
  for (let at = 0; at < expectedMs; at += BAR_STEP_MS) add(at, Math.round(80 * ease(at / expectedMs)));
  for (let at = 0; at <= TO_95_MS; at += BAR_STEP_MS) add(expectedMs + at, Math.round(80 + 15 * ease(at / TO_95_MS)));
  return steps;
}

export const DONE_PCT = 100;

/** The fill is as wide as its track and slid in from the left, so a step costs no re-layout. */
export function fillStyle(widthPct: number) {
  return { transform: `translateX(${widthPct - 100}%)` };
}

export function wantedHeight(pickerOpen: boolean, presetMenuOpen: boolean): number {
  if (pickerOpen) return 400;
  if (presetMenuOpen) return 150;
  return 80;
}

/** Remembers the height last sent so the window is resized only on a change. */
export class HeightControl {
  private last = 80;
  constructor(private readonly send: (height: number) => void) {}

  want(height: number): void {
    if (height === this.last) return;
    // Counted as sent even when the command fails, so a failure is not retried.
    this.last = height;
    this.send(height);
  }
}

/** Style of the i-th of n other presets (nearest first) in the preset menu. */
export function presetMenuItemStyle(i: number, n: number, open: boolean) {
  return open
    ? {
        opacity: 1,
        transform: "translateY(0) scale(1)",
        transition: `transform 300ms cubic-bezier(0.34, 1.56, 0.64, 1) ${i * 40}ms, opacity 300ms cubic-bezier(0.34, 1.56, 0.64, 1) ${i * 40}ms`,
        pointerEvents: "auto" as const,
      }
    : {
        opacity: 0,
        transform: "translateY(10px) scale(0.3)",
        transition: `transform 180ms cubic-bezier(0.55, 0, 1, 0.45) ${(n - 1 - i) * 25}ms, opacity 180ms cubic-bezier(0.55, 0, 1, 0.45) ${(n - 1 - i) * 25}ms`,
        pointerEvents: "none" as const,
      };
}

/** The stored target read at each recording start: on with that value, or off. */
export function storedTarget(settings: unknown): string | null {
  const value = (settings as Record<string, unknown> | null)?.translation_target;
  return typeof value === "string" && value !== "" && value !== "none" ? value : null;
}

// The engine's text for a local start without a speech model; the page has its own words for it.
const NO_MODEL = "No model loaded.";

/** The error line of the overlay, in the interface language. */
export function errorLine(error: RecorderError | null, t: (key: string) => string): string {
  const kept = (plain: string, keptKey: string) =>
    t(error?.kept === true ? keptKey : error?.kept === false ? "recorder.error.not_kept" : plain);
  switch (error?.kind) {
    case "asr_failed":
      return kept("recorder.error.asr_failed", "recorder.error.asr_failed_kept");
    case "auth_failed":
      return kept("recorder.error.auth_failed", "recorder.error.auth_failed_kept");
    case "not_saved":
      return t("recorder.error.not_saved");
    case "not_pasted":
      return t(error.kept === false ? "recorder.error.not_pasted_not_saved" : "recorder.error.not_pasted");
    case "clipboard_too_large":
      return t("recorder.error.clipboard_too_large");
    case "clipboard_owner_silent":
      return t("recorder.error.clipboard_owner_silent");
    case "x11_only":
      return t("recorder.error.x11_only");
    case "start_failed": {
      const reason = error.reason ?? "";
      if (reason.startsWith(NO_MODEL)) return t("recorder.error.no_model");
      if (reason !== "") return t("recorder.error.start_failed").replace("{reason}", reason);
      return t("recorder.error.generic");
    }
    default:
      return t("recorder.error.generic");
  }
}
