// Drives the recorder's state machine through the real page bridge against the fake shell,
// with fake timers so every wait is exact.
import { afterEach, beforeEach, vi } from "vitest";
import { invoke, listenUntilStopped } from "../../src/shared/ipc";
import { installFakeShell, type FakeShell } from "../../src/shared/testing";
import { Recorder, type AsrResult } from "../../src/recorder/machine";

export const T0 = 1_700_000_000_000;

// Taken before any test fakes the timers.
const realSetImmediate = globalThis.setImmediate;

/** Lets every answer and handler that needs no timer run: one real turn drains all of them. */
export function settle(): Promise<void> {
  return new Promise((resolve) => realSetImmediate(resolve));
}

export async function advance(ms: number): Promise<void> {
  await vi.advanceTimersByTimeAsync(ms);
  await settle();
}

export interface Harness {
  shell: FakeShell;
  rec: Recorder;
  tones: { hz: number; at: number }[];
  /** Runs inside each tone, after it is counted: to see what was sent by then, or to make it fail. */
  onTone: ((hz: number) => void) | null;
  logs: string[];
  errors: unknown[][];
  detach: () => void;
  /** Commands issued from call index `from` on, without the event plumbing. */
  commandsSince(from: number): string[];
  mark(): number;
  emit(event: string, payload?: unknown): Promise<void>;
  toRecording(): Promise<void>;
  toTranscribing(): Promise<void>;
  result(r: AsrResult): Promise<void>;
}

export async function makeHarness(): Promise<Harness> {
  vi.useFakeTimers({ now: T0 });
  const shell = installFakeShell("recorder");
  const tones: { hz: number; at: number }[] = [];
  const logs: string[] = [];
  const errors: unknown[][] = [];
  const rec = new Recorder({
    invoke,
    playTone: (hz) => {
      tones.push({ hz, at: Date.now() });
      h.onTone?.(hz);
    },
    now: () => Date.now(),
    log: {
      log: (...a: unknown[]) => logs.push(a.join(" ")),
      error: (...a: unknown[]) => errors.push(a),
    },
  });
  const detach = rec.attach(listenUntilStopped);
  await settle();
  const h: Harness = {
    shell,
    rec,
    tones,
    onTone: null,
    logs,
    errors,
    detach,
    mark: () => shell.calls.length,
    commandsSince: (from) =>
      shell.calls
        .slice(from)
        .map((c) => c.cmd)
        .filter((c) => !c.startsWith("plugin:event|")),
    emit: async (event, payload) => {
      shell.emit(event, payload);
      await settle();
    },
    toRecording: async () => {
      await h.emit("hotkey:start");
      if (rec.state !== "recording") throw new Error(`not recording: ${rec.state}`);
    },
    toTranscribing: async () => {
      await h.toRecording();
      await h.emit("hotkey:stop");
      if (rec.state !== "transcribing") throw new Error(`not transcribing: ${rec.state}`);
    },
    result: (r) => h.emit("asr:result", r),
  };
  return h;
}

/** A fresh harness for each test of the calling file; read it through the returned getter. */
export function useHarness(): () => Harness {
  let h: Harness | null = null;
  beforeEach(async () => {
    h = await makeHarness();
  });
  afterEach(() => {
    h?.detach();
    vi.useRealTimers();
  });
  return () => h!;
}
