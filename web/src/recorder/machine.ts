// The dictation state machine of the recorder overlay, without React or the DOM: it reacts to
// the shortcut events and the transcription result, drives the engine's commands, and pastes.
import { DICTATION_PASTE, pasteKeepingClipboard, pasteLast, type PasteDeps } from "./paste";

export type RecorderState = "idle" | "recording" | "transcribing" | "done" | "error";

export interface AsrResult {
  text?: string;
  raw_text?: string;
  needs_polish?: boolean;
  is_final?: boolean;
  audio_duration_secs?: number;
  audio_file?: string;
  error_kind?: string;
}

export interface RecorderDeps extends PasteDeps {
  playTone: (frequency: number) => void;
  now: () => number;
}

/** Listens to an event until the returned function is called (`listenUntilStopped`). */
export type SubscribeFn = <T>(
  event: string,
  handler: (payload: T) => void,
  onError?: (e: unknown) => void,
) => () => void;

export interface RecorderSnapshot {
  state: RecorderState;
  audioDuration: number;
  error: string | null;
}

export const START_TONE_HZ = 880;
export const STOP_TONE_HZ = 660;
export const ERROR_PHASE_MS = 4000;
export const DONE_PHASE_MS = 400;
export const KEEP_VISIBLE_MS = 500;
// A stopped recording that never gets its result (a failed stop) must not hold the overlay forever;
// local transcription of a long recording can take minutes, so this is generous.
export const RESULT_TIMEOUT_MS = 180_000;

const seconds = (ms: number) => (ms / 1000).toFixed(1);

export class Recorder {
  private snap: RecorderSnapshot = { state: "idle", audioDuration: 0, error: null };
  private readonly subscribers = new Set<() => void>();
  private translateTo: string | null = null;
  private preset = "refined";
  private startTime = 0;
  private menuOpen = false;
  private startPending = false;
  // An empty result (or a cancel) came while the start was still pending: the recording that
  // start_recording begins has already ended for the page and is cancelled once it answers.
  private abandonStart = false;
  private stopping = false;
  private keepVisible: ReturnType<typeof setInterval> | null = null;
  private resultGuard: ReturnType<typeof setTimeout> | null = null;
  // Paste sequences run one after another so their clipboard saves and restores never interleave.
  private pasteChain: Promise<void> = Promise.resolve();

  constructor(private readonly deps: RecorderDeps) {}

  // --- view side ---------------------------------------------------------------------------

  snapshot = (): RecorderSnapshot => this.snap;

  subscribe = (fn: () => void): (() => void) => {
    this.subscribers.add(fn);
    return () => this.subscribers.delete(fn);
  };

  get state(): RecorderState {
    return this.snap.state;
  }

  setTranslateTo(target: string | null): void {
    this.translateTo = target;
  }

  setPolishPreset(preset: string): void {
    this.preset = preset;
  }

  /** A menu that holds the window taller pauses the periodic re-placing of the window. */
  setMenuOpen(open: boolean): void {
    this.menuOpen = open;
    this.updateKeepVisible();
  }

  /** Registers the page's listeners; the returned function removes them. */
  attach(subscribe: SubscribeFn): () => void {
    const failed = (event: string) => (e: unknown) => this.deps.log.error(`Failed to listen to ${event}:`, e);
    const stops = [
      subscribe("hotkey:start", () => void this.onHotkeyStart(), failed("hotkey:start")),
      subscribe("hotkey:stop", () => void this.onHotkeyStop(), failed("hotkey:stop")),
      subscribe<AsrResult>("asr:result", (payload) => void this.onResult(payload ?? {}), failed("asr:result")),
      subscribe("paste:last", () => void this.onPasteLast(), failed("paste:last")),
    ];
    return () => {
      for (const stop of stops) stop();
    };
  }

  // --- transitions -------------------------------------------------------------------------

  async onHotkeyStart(): Promise<void> {
    if (this.snap.state !== "idle" || this.startPending) {
      // The press has just set the shortcut flag; clearing it makes the next press a start again.
      await this.quietly("reset_hotkey_state");
      return;
    }
    this.set({ error: null });
    this.deps.playTone(START_TONE_HZ);
    this.startPending = true;
    this.abandonStart = false;
    try {
      await this.deps.invoke("show_recorder");
      await this.deps.invoke("start_recording");
    } catch {
      this.startPending = false;
      this.set({ state: "idle" });
      await this.quietly("hide_recorder");
      await this.quietly("reset_hotkey_state");
      return;
    }
    this.startPending = false;
    if (this.abandonStart) {
      this.abandonStart = false;
      await this.quietly("cancel_recording");
      return;
    }
    this.startTime = this.deps.now();
    this.set({ state: "recording" });
  }

  async onHotkeyStop(): Promise<void> {
    if (this.snap.state !== "recording" || this.stopping) {
      await this.quietly("reset_hotkey_state");
      return;
    }
    await this.stop(this.translateTo, this.preset);
  }

  async confirm(translateTo: string | null, polishPreset: string): Promise<void> {
    if (this.snap.state !== "recording" || this.stopping) return;
    this.translateTo = translateTo;
    this.preset = polishPreset;
    await this.stop(translateTo, polishPreset);
  }

  async cancel(): Promise<void> {
    if (this.snap.state === "recording") await this.quietly("cancel_recording");
    if (this.startPending) this.abandonStart = true;
    await this.quietly("reset_hotkey_state");
    await this.quietly("hide_recorder");
    this.set({ state: "idle", error: null });
  }

  async onResult(result: AsrResult): Promise<void> {
    const arrived = this.deps.now();
    this.clearResultGuard();
    if (result.error_kind) {
      this.set({ state: "error", error: result.error_kind });
      setTimeout(async () => {
        await this.quietly("hide_recorder");
        await this.quietly("reset_hotkey_state");
        this.set({ state: "idle", error: null });
      }, ERROR_PHASE_MS);
      return;
    }
    const text = result.text ?? "";
    if (!text) {
      // A capture that could not start still counts as running in the engine: end it, so the
      // next dictation can start.
      if (this.snap.state === "recording") await this.quietly("cancel_recording");
      if (this.startPending) this.abandonStart = true;
      await this.quietly("hide_recorder");
      await this.quietly("reset_hotkey_state");
      this.set({ state: "idle" });
      return;
    }
    const { log } = this.deps;
    log.log(`[perf] Recording duration: ${seconds(arrived - this.startTime)}s, chars: ${text.length}`);

    const raw = result.raw_text ? result.raw_text : text;
    let final = text;
    if (result.needs_polish === true) {
      const polishStart = this.deps.now();
      try {
        const polished = await this.deps.invoke("polish_text", {
          text: final,
          translateTo: this.translateTo,
          polishPreset: this.preset,
        });
        if (typeof polished === "string" && polished.trim() !== "") final = polished;
      } catch {
        // the unpolished text is pasted
      }
      log.log(`[perf] Polish (local frontend): ${seconds(this.deps.now() - polishStart)}s`);
    }

    const saveStart = this.deps.now();
    this.deps
      .invoke("save_history", {
        rawText: raw,
        polishedText: final === raw ? null : final,
        audioPath: result.audio_file ?? null,
      })
      .catch((e) => log.error("Failed to save history:", e));
    log.log(`[perf] History save: ${Math.round(this.deps.now() - saveStart)}ms`);

    const pasteStart = this.deps.now();
    try {
      await this.serialized(() => pasteKeepingClipboard(this.deps, final, DICTATION_PASTE));
    } catch (e) {
      // The text never reached the clipboard: nothing to show, just leave.
      log.error("Failed to put the dictation on the clipboard:", e);
      await this.quietly("hide_recorder");
      this.set({ state: "idle" });
      return;
    }
    log.log(`[perf] Paste + clipboard: ${seconds(this.deps.now() - pasteStart)}s`);
    log.log(
      `[perf] === Total end-to-end: ${seconds(this.deps.now() - arrived)}s (input: ${text.length} chars, output: ${final.length} chars) ===`,
    );

    this.set({ state: "done" });
    setTimeout(async () => {
      await this.quietly("hide_recorder");
      this.set({ state: "idle" });
    }, DONE_PHASE_MS);
  }

  async onPasteLast(): Promise<void> {
    await pasteLast(this.deps, (paste) => this.serialized(paste));
  }

  // --- helpers -----------------------------------------------------------------------------

  private async stop(translateTo: string | null, polishPreset: string): Promise<void> {
    this.stopping = true;
    try {
      await this.quietly("set_dictate_options", { polishPreset, translateTo });
      this.deps.playTone(STOP_TONE_HZ);
      this.set({ state: "transcribing", audioDuration: (this.deps.now() - this.startTime) / 1000 });
    } finally {
      this.stopping = false;
    }
    this.armResultGuard();
    await this.quietly("stop_recording");
  }

  private armResultGuard(): void {
    this.clearResultGuard();
    this.resultGuard = setTimeout(async () => {
      this.resultGuard = null;
      if (this.snap.state !== "transcribing") return;
      this.deps.log.error("No transcription result arrived; the overlay gives up waiting.");
      await this.quietly("hide_recorder");
      await this.quietly("reset_hotkey_state");
      this.set({ state: "idle" });
    }, RESULT_TIMEOUT_MS);
  }

  private clearResultGuard(): void {
    if (this.resultGuard !== null) clearTimeout(this.resultGuard);
    this.resultGuard = null;
  }

  private serialized(run: () => Promise<void>): Promise<void> {
    const next = this.pasteChain.then(run);
    this.pasteChain = next.catch(() => {});
    return next;
  }

  private async quietly(cmd: string, args?: Record<string, unknown>): Promise<void> {
    try {
      await this.deps.invoke(cmd, args);
    } catch {
      // failures of these commands change nothing on the page
    }
  }

  private set(change: Partial<RecorderSnapshot>): void {
    this.snap = { ...this.snap, ...change };
    this.updateKeepVisible();
    for (const fn of [...this.subscribers]) fn();
  }

  private updateKeepVisible(): void {
    const want = this.snap.state === "recording" && !this.menuOpen;
    if (want && this.keepVisible === null) {
      this.keepVisible = setInterval(() => void this.quietly("show_recorder"), KEEP_VISIBLE_MS);
    } else if (!want && this.keepVisible !== null) {
      clearInterval(this.keepVisible);
      this.keepVisible = null;
    }
  }
}
