// Every press of the dictation shortcut toggles what the user sees, whatever the core's answers
// take, and no sequence leaves the page and the engine disagreeing about a running recording.
import { beforeEach, describe, expect, it } from "vitest";
import type { RecorderState } from "../../src/recorder/machine";
import { advance, settle, useHarness } from "./harness";
import { installFakeCore, type FakeCore } from "./fake-core";

const harness = useHarness();
let h: ReturnType<typeof harness>;
beforeEach(() => {
  h = harness();
});

type Action = "press" | "cancel" | "confirm";
// [ms after the first press, action, what the overlay shows right after it]
type Step = [number, Action, RecorderState];

// A press while a stopped recording is transcribed is kept: the next recording starts once the
// text is in the history (or once the result turned out empty).
const SEQUENCES: [string, Step[], "idle" | "recording"][] = [
  [
    "a second press before the start could answer",
    [
      [0, "press", "recording"],
      [20, "press", "transcribing"],
    ],
    "idle",
  ],
  [
    "a second press after the start answered",
    [
      [0, "press", "recording"],
      [2600, "press", "transcribing"],
    ],
    "idle",
  ],
  [
    "three quick presses",
    [
      [0, "press", "recording"],
      [20, "press", "transcribing"],
      [40, "press", "transcribing"],
    ],
    "recording",
  ],
  [
    "a press during the stop",
    [
      [0, "press", "recording"],
      [2600, "press", "transcribing"],
      [2610, "press", "transcribing"],
    ],
    "recording",
  ],
  [
    "a press after a cancel, and one to end it",
    [
      [0, "press", "recording"],
      [10, "cancel", "idle"],
      [20, "press", "recording"],
      [3000, "press", "transcribing"],
    ],
    "idle",
  ],
  [
    "a press during a stop by the confirm button",
    [
      [0, "press", "recording"],
      [30, "confirm", "transcribing"],
      [40, "press", "transcribing"],
    ],
    "recording",
  ],
];
const DELAYS = [0, 50, 300, 2000];
const CASES = SEQUENCES.flatMap(([name, steps, settled]) =>
  DELAYS.flatMap((startMs) => DELAYS.map((stopMs) => [name, startMs, stopMs, steps, settled] as const)),
);

async function act(core: FakeCore, action: Action): Promise<void> {
  if (action === "press") return core.press();
  // Not awaited: their commands answer only as the fake clock moves on.
  if (action === "cancel") void h.rec.cancel();
  else void h.rec.confirm(null, "refined");
  await settle();
}

// Long enough for every delayed answer, the transcription and the done or error phase.
const ALL_SETTLED_MS = 20_000;

describe("shortcut presses against slow answers", () => {
  it.each(CASES)("%s (start answers in %i ms, stop in %i ms)", async (_name, startMs, stopMs, steps, settled) => {
    const core = installFakeCore(h, { startMs, stopMs });
    let now = 0;
    const seen: RecorderState[] = [];
    for (const [at, action] of steps) {
      await advance(at - now);
      now = at;
      await act(core, action);
      seen.push(h.rec.state);
    }
    expect(seen).toEqual(steps.map((s) => s[2]));
    await advance(ALL_SETTLED_MS);
    if (settled === "recording") {
      // The kept press started a recording; the next press ends it.
      expect({ page: h.rec.state, microphone: core.recording }).toEqual({ page: "recording", microphone: true });
      expect(core.starts).toBe(2);
      await core.press();
      await advance(ALL_SETTLED_MS);
    }
    expect({ page: h.rec.state, microphone: core.recording, flag: core.flag }).toEqual({
      page: "idle",
      microphone: false,
      flag: false,
    });

    // The shortcut still works: one press starts a recording, the next one ends it.
    await core.press();
    expect(h.rec.state).toBe("recording");
    await advance(startMs + 1000);
    expect(core.recording).toBe(true);
    await core.press();
    expect(h.rec.state).toBe("transcribing");
    await advance(ALL_SETTLED_MS);
    expect({ page: h.rec.state, microphone: core.recording }).toEqual({ page: "idle", microphone: false });
  });
});
