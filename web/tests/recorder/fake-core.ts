// The core's side of a dictation for the recorder tests: the shortcut flag that each press flips,
// and the engine's recording (the microphone) that start, stop and cancel change once they
// answer. Every answer can be delayed; the effect lands when the answer is sent, as for a command
// that waited behind another one.
import type { Harness } from "./harness";

export interface CoreTimings {
  startMs: number;
  stopMs: number;
  transcribeMs?: number;
}

export interface FakeCore {
  /** The engine's recording: the microphone is open. */
  recording: boolean;
  /** The shortcut flag (HotkeyState). */
  flag: boolean;
  /** Recordings started by the engine so far. */
  starts: number;
  /** A refusal that start_recording answers instead of starting. */
  refuseStart: string | null;
  /** One press of the dictation shortcut, as the core sends it. */
  press(): Promise<void>;
}

// Recordings shorter than this end with an empty result, as in the engine.
const MIN_RECORDING_MS = 500;

export function installFakeCore(h: Harness, timings: CoreTimings): FakeCore {
  const wait = (ms: number) => new Promise<void>((r) => setTimeout(r, ms));
  let startedAt = 0;
  const core: FakeCore = {
    recording: false,
    flag: false,
    starts: 0,
    refuseStart: null,
    press: async () => {
      const was = core.flag;
      core.flag = !was;
      await h.emit(was ? "hotkey:stop" : "hotkey:start");
    },
  };
  h.shell.handle("reset_hotkey_state", () => {
    core.flag = false;
    return null;
  });
  h.shell.handle("start_recording", async () => {
    await wait(timings.startMs);
    if (core.refuseStart !== null) throw { message: core.refuseStart };
    if (core.recording) throw { message: "Already recording" };
    core.recording = true;
    core.starts += 1;
    startedAt = Date.now();
    return null;
  });
  h.shell.handle("stop_recording", async () => {
    await wait(timings.stopMs);
    if (!core.recording) throw { message: "Not recording" };
    core.recording = false;
    const long = Date.now() - startedAt >= MIN_RECORDING_MS;
    setTimeout(
      () =>
        h.shell.emit("asr:result", {
          text: long ? "hello" : "",
          raw_text: long ? "hello" : "",
          needs_polish: false,
          is_final: true,
        }),
      timings.transcribeMs ?? 100,
    );
    return null;
  });
  h.shell.handle("cancel_recording", async () => {
    await wait(timings.stopMs);
    core.recording = false;
    return null;
  });
  return core;
}
