// The dictation state machine of the recorder overlay, without React or the DOM: it reacts to
// the shortcut events and the transcription result, drives the engine's commands, and pastes.
import type { CallArgs, ClipboardNotKept, CommandName } from "../shared/commands";
import { DICTATION_PASTE, pasteKeepingClipboard, pasteLast, PasteWait, type PasteDeps } from "./paste";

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

/** What the error phase tells the user. */
export interface RecorderError {
  /**
   * A result's `error_kind`; "start_failed" for a refused start; "not_saved" for a failed history
   * save; "not_pasted" for a dictation that no application took; "x11_only" in a Wayland session,
   * where the shortcuts and the paste reach only X11 programs.
   */
  kind: string;
  /** The core's text for a refused start. */
  reason?: string;
  /**
   * A failed dictation whose recording the core kept, or a dictation not pasted: true once its
   * history entry is stored, false when that failed.
   */
  kept?: boolean;
}

export interface RecorderSnapshot {
  state: RecorderState;
  audioDuration: number;
  error: RecorderError | null;
}

export const START_TONE_HZ = 880;
export const STOP_TONE_HZ = 660;
export const ERROR_PHASE_MS = 4000;
export const DONE_PHASE_MS = 400;
export const KEEP_VISIBLE_MS = 500;
// A stopped recording that never gets its result must not hold the overlay forever; local
// transcription of a long recording can take minutes, so this is generous.
export const RESULT_TIMEOUT_MS = 180_000;

const seconds = (ms: number) => (ms / 1000).toFixed(1);
const ignore = () => {};

/** The text of a refusal: an AppError's message, or the bare text. */
export function refusalText(e: unknown): string {
  if (typeof e === "string") return e;
  const message = (e as { message?: unknown } | null)?.message;
  return typeof message === "string" ? message : "";
}

interface Delivering {
  wait: PasteWait;
  /** Its text is in the history. */
  kept: boolean;
  /** A press started the next dictation while the text was still offered. */
  handedOver: boolean;
}

export class Recorder {
  private snap: RecorderSnapshot = { state: "idle", audioDuration: 0, error: null };
  private readonly subscribers = new Set<() => void>();
  private translateTo: string | null = null;
  private preset = "refined";
  private startTime = 0;
  private menuOpen = false;
  // Counts the dictations begun, so a late answer knows whether its dictation is still the one shown.
  private dictation = 0;
  // Whether the engine records, as its last answered start, stop or cancel left it.
  private engineRecording = false;
  // Start, stop and cancel reach the engine one after another, each once the one before has
  // answered: whatever their answers take, the engine sees the presses in the order they came.
  private recordingCommands: Promise<void> = Promise.resolve();
  private recordingCommandsPending = 0;
  // Showing and hiding the window likewise keep their order.
  private windowCommands: Promise<void> = Promise.resolve();
  private windowCommandsPending = 0;
  // Counts the done and error phases; a phase's timer ends only its own phase.
  private phase = 0;
  // A failed history save waits here while a dictation holds the overlay.
  private pendingNotice: RecorderError | null = null;
  private keepVisible: ReturnType<typeof setInterval> | null = null;
  private resultGuard: ReturnType<typeof setTimeout> | null = null;
  // Paste sequences run one after another so their clipboard saves and restores never interleave.
  private pasteChain: Promise<unknown> = Promise.resolve();
  // The dictation whose text is being pasted: once the text is in the history, a press hands the
  // overlay over to the next dictation.
  private delivering: Delivering | null = null;
  // A press while the last dictation was being transcribed, before its text was in the history.
  private pressWaiting = false;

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
    // Which of the two the core sends depends only on its flag; the page goes by what it shows.
    const stops = [
      subscribe("hotkey:start", () => void this.onPress(), failed("hotkey:start")),
      subscribe("hotkey:stop", () => void this.onPress(), failed("hotkey:stop")),
      subscribe<AsrResult>("asr:result", (payload) => void this.onResult(payload ?? {}), failed("asr:result")),
      subscribe("paste:last", () => void this.onPasteLast(), failed("paste:last")),
      // Sent once, at a start in a Wayland session.
      subscribe("session:x11_only", () => this.notice({ kind: "x11_only" }), failed("session:x11_only")),
    ];
    return () => {
      for (const stop of stops) stop();
    };
  }

  // --- transitions -------------------------------------------------------------------------

  /** A press of the dictation shortcut: starts a dictation when none is shown, ends a recording. */
  async onPress(): Promise<void> {
    switch (this.snap.state) {
      case "idle":
        return this.begin();
      case "recording":
        return this.stop(this.translateTo, this.preset);
      case "done":
      case "error":
        // The dictation is over; what the overlay still says gives way to the next one.
        return this.begin();
      default: {
        const d = this.delivering;
        if (d?.kept) return this.handOver(d);
        // The text is not in the history yet: the next recording starts once it is. Clearing
        // the flag keeps the core's next event a start.
        this.pressWaiting = true;
        await this.quietly("reset_hotkey_state");
      }
    }
  }

  async confirm(translateTo: string | null, polishPreset: string): Promise<void> {
    if (this.snap.state !== "recording") return;
    this.translateTo = translateTo;
    this.preset = polishPreset;
    await this.stop(translateTo, polishPreset);
  }

  async cancel(): Promise<void> {
    this.pressWaiting = false;
    if (this.snap.state === "recording") this.endEngineRecording();
    this.clearResultGuard();
    this.phase += 1;
    this.set({ state: "idle", error: null });
    await this.quietly("reset_hotkey_state");
    await this.hide();
    this.showPendingNotice();
  }

  async onResult(result: AsrResult): Promise<void> {
    const arrived = this.deps.now();
    this.clearResultGuard();
    // A result during a recording means its capture ended on its own; the engine may still
    // count the recording as running until it is cancelled.
    if (this.snap.state === "recording") this.endEngineRecording();
    if (result.error_kind) {
      // A press meanwhile gets the error as its answer.
      this.pressWaiting = false;
      this.showError({ kind: result.error_kind });
      if (result.audio_file) this.keepFailedDictation(result.audio_file);
      return;
    }
    const text = result.text ?? "";
    if (!text) {
      if (this.takePressWaiting()) return this.begin();
      await this.toIdle();
      return;
    }
    if (this.snap.state === "recording") this.set({ state: "transcribing" });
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
    const saved = this.deps
      .invoke("save_history", {
        rawText: raw,
        polishedText: final === raw ? null : final,
        audioPath: result.audio_file ?? null,
      })
      .then(
        () => true,
        (e) => {
          log.error("Failed to save history:", e);
          return false;
        },
      )
      .finally(() => log.log(`[perf] History save: ${Math.round(this.deps.now() - saveStart)}ms`));

    const delivering: Delivering = { wait: new PasteWait(this.deps.invoke), kept: false, handedOver: false };
    this.delivering = delivering;
    void saved.then((ok) => {
      if (!ok || this.delivering !== delivering) return;
      delivering.kept = true;
      if (this.takePressWaiting()) void this.handOver(delivering);
    });
    const pasteStart = this.deps.now();
    let pasted: boolean;
    try {
      pasted = await this.serialized(() =>
        pasteKeepingClipboard(this.deps, final, DICTATION_PASTE, delivering.wait, this.clipboardNotKept),
      );
    } catch (e) {
      // The text never reached the clipboard (another program kept it): not pasted, as when no
      // application took it.
      log.error("Failed to put the dictation on the clipboard:", e);
      pasted = false;
    }
    log.log(`[perf] Paste + clipboard: ${seconds(this.deps.now() - pasteStart)}s`);
    log.log(
      `[perf] === Total end-to-end: ${seconds(this.deps.now() - arrived)}s (input: ${text.length} chars, output: ${final.length} chars) ===`,
    );
    if (this.delivering === delivering) this.delivering = null;
    // The next dictation has the overlay; the text is in the history.
    if (delivering.handedOver) return;
    // A press came before the text was in the history: it starts the next recording once it is.
    if (this.pressWaiting && (await saved) && this.takePressWaiting()) {
      void this.begin();
      return;
    }

    if (!pasted) {
      // No application took the text (a terminal does not paste on Ctrl+V): no done, the
      // overlay says where the text is.
      const notice = { kind: "not_pasted", kept: await saved };
      // A dictation begun meanwhile (after a late result) keeps the overlay until it ends.
      if (this.snap.state === "recording") this.notice(notice);
      else this.showError(notice);
      return;
    }
    // A history save that fails is told once the overlay is free.
    void saved.then((ok) => ok || this.notice({ kind: "not_saved" }));
    // A dictation begun meanwhile (after a late result) keeps the overlay.
    if (this.snap.state === "recording") return;
    this.showPhase({ state: "done" }, DONE_PHASE_MS);
    // A history save that failed meanwhile is told at once.
    this.showPendingNotice();
  }

  async onPasteLast(): Promise<void> {
    await pasteLast(this.deps, (paste) => this.serialized(paste), this.clipboardNotKept);
  }

  /** The user's clipboard could not be kept whole for a paste: told once the overlay is free. */
  private readonly clipboardNotKept = (why: ClipboardNotKept): void => this.notice({ kind: `clipboard_${why}` });

  // --- helpers -----------------------------------------------------------------------------

  private begin(): Promise<void> {
    const dictation = ++this.dictation;
    this.phase += 1;
    this.startTime = this.deps.now();
    this.set({ state: "recording", error: null, audioDuration: 0 });
    return this.inOrder(async () => {
      // The capture first, at once (before the overlay renders): the words said while the window
      // comes up are recorded. The window is shown beside it; a refused show is put right by the
      // next one of the recording.
      const started = this.deps.invoke("start_recording");
      void this.windowCommand("show_recorder").catch(ignore);
      // Once the overlay has rendered the recording: the first tone makes the page's audio
      // output, which holds the page for a while (seconds on a busy machine). It sounds on every
      // accepted start, also a refused one.
      await null;
      this.tone(START_TONE_HZ);
      try {
        await started;
      } catch (e) {
        this.startRefused(dictation, e);
        return;
      }
      this.engineRecording = true;
      if (dictation === this.dictation && this.snap.state === "recording") this.startTime = this.deps.now();
    });
  }

  private takePressWaiting(): boolean {
    const waiting = this.pressWaiting;
    this.pressWaiting = false;
    return waiting;
  }

  /** The next dictation starts while this one's text, already in the history, is still offered. */
  private handOver(d: Delivering): Promise<void> {
    d.handedOver = true;
    d.wait.end();
    if (this.delivering === d) this.delivering = null;
    return this.begin();
  }

  private startRefused(dictation: number, e: unknown): void {
    void this.quietly("reset_hotkey_state");
    // A dictation cancelled meanwhile shows nothing.
    if (dictation !== this.dictation || (this.snap.state !== "recording" && this.snap.state !== "transcribing")) return;
    this.clearResultGuard();
    this.showError({ kind: "start_failed", reason: refusalText(e) });
  }

  private stop(translateTo: string | null, polishPreset: string): Promise<void> {
    const dictation = this.dictation;
    this.tone(STOP_TONE_HZ);
    this.set({ state: "transcribing", audioDuration: (this.deps.now() - this.startTime) / 1000 });
    this.armResultGuard();
    void this.quietly("reset_hotkey_state");
    return this.inOrder(async () => {
      // The engine reads the options after the stop, so they go first.
      await this.quietly("set_dictate_options", { polishPreset, translateTo });
      // A refused start has shown its error; nothing runs to stop.
      if (!this.engineRecording) return;
      try {
        await this.deps.invoke("stop_recording");
      } catch {
        // Nothing was recording, so no result will come.
        this.engineRecording = false;
        if (dictation === this.dictation && this.snap.state === "transcribing") await this.toIdle();
        return;
      }
      this.engineRecording = false;
    });
  }

  private tone(frequency: number): void {
    try {
      this.deps.playTone(frequency);
    } catch (e) {
      // A tone that fails changes nothing about the dictation.
      this.deps.log.error("Tone failed:", e);
    }
  }

  private endEngineRecording(): void {
    void this.inOrder(async () => {
      if (!this.engineRecording) return;
      await this.quietly("cancel_recording");
      this.engineRecording = false;
    });
  }

  /** Stores a failed dictation whose recording the core kept, so it can be retried from the history. */
  private keepFailedDictation(audioFile: string): void {
    const phase = this.phase;
    const mark = (kept: boolean) => {
      if (phase === this.phase && this.snap.error) this.set({ error: { ...this.snap.error, kept } });
    };
    this.deps.invoke("save_history", { rawText: "", polishedText: null, audioPath: audioFile }).then(
      () => mark(true),
      (e) => {
        this.deps.log.error("Failed to save history:", e);
        if (phase === this.phase) mark(false);
        else this.notice({ kind: "not_saved" });
      },
    );
  }

  /** Shown and kept above the other windows for its whole time, as a recording is. */
  private showError(error: RecorderError): void {
    this.showPhase({ state: "error", error }, ERROR_PHASE_MS);
    void this.windowCommand("show_recorder").catch(ignore);
  }

  /** A done or error phase: shown for `ms`, then the overlay hides, unless another phase came. */
  private showPhase(change: Partial<RecorderSnapshot>, ms: number): void {
    const phase = ++this.phase;
    // Set first, so its end comes before a keep-visible show due at the same time.
    setTimeout(() => {
      if (phase === this.phase) void this.toIdle();
    }, ms);
    this.set(change);
  }

  private async toIdle(): Promise<void> {
    this.phase += 1;
    this.set({ state: "idle", error: null });
    await this.hide();
    await this.quietly("reset_hotkey_state");
    this.showPendingNotice();
  }

  /** Tells the user once; while a dictation holds the overlay, once it is free again. */
  private notice(error: RecorderError): void {
    this.pendingNotice = error;
    this.showPendingNotice();
  }

  private showPendingNotice(): void {
    const error = this.pendingNotice;
    if (error === null) return;
    if (this.snap.state !== "idle" && this.snap.state !== "done") return;
    this.pendingNotice = null;
    this.showError(error);
  }

  private armResultGuard(): void {
    this.clearResultGuard();
    this.resultGuard = setTimeout(() => {
      this.resultGuard = null;
      if (this.snap.state !== "transcribing") return;
      this.pressWaiting = false;
      this.deps.log.error("No transcription result arrived; the overlay gives up waiting.");
      void this.toIdle();
    }, RESULT_TIMEOUT_MS);
  }

  private clearResultGuard(): void {
    if (this.resultGuard !== null) clearTimeout(this.resultGuard);
    this.resultGuard = null;
  }

  /** Runs at once when nothing is on its way (a start's command goes out before the overlay renders). */
  private inOrder(step: () => Promise<void>): Promise<void> {
    const run = (this.recordingCommandsPending === 0 ? step() : this.recordingCommands.then(step)).finally(() => {
      this.recordingCommandsPending -= 1;
    });
    this.recordingCommandsPending += 1;
    this.recordingCommands = run.catch(ignore);
    return run;
  }

  /** Rejects with the command's refusal; the next window command waits for this one's answer. */
  private windowCommand(cmd: "show_recorder" | "hide_recorder"): Promise<unknown> {
    // Sent at once when none is on its way: what the page does next (the first tone) may hold it.
    const send = () => this.deps.invoke(cmd);
    const sent = this.windowCommandsPending === 0 ? send() : this.windowCommands.then(send);
    this.windowCommandsPending += 1;
    const run = sent.finally(() => {
      this.windowCommandsPending -= 1;
    });
    this.windowCommands = run.then(ignore, ignore);
    return run;
  }

  private hide(): Promise<void> {
    return this.windowCommand("hide_recorder").then(ignore, ignore);
  }

  private serialized<T>(run: () => Promise<T>): Promise<T> {
    const next = this.pasteChain.then(run);
    this.pasteChain = next.catch(ignore);
    return next;
  }

  private async quietly<C extends CommandName>(cmd: C, ...args: CallArgs<C>): Promise<void> {
    try {
      await this.deps.invoke(cmd, ...args);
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
    const want = (this.snap.state === "recording" && !this.menuOpen) || this.snap.state === "error";
    if (want && this.keepVisible === null) {
      this.keepVisible = setInterval(() => {
        // Skipped while a show or hide is still on its way, so they never pile up.
        if (this.windowCommandsPending === 0) void this.windowCommand("show_recorder").catch(ignore);
      }, KEEP_VISIBLE_MS);
    } else if (!want && this.keepVisible !== null) {
      clearInterval(this.keepVisible);
      this.keepVisible = null;
    }
  }
}
