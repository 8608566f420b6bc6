import { beforeEach, describe, expect, it, vi } from "vitest";
import { listenUntilStopped } from "../../src/shared/ipc";
import { ERROR_PHASE_MS, RESULT_TIMEOUT_MS, type RecorderState } from "../../src/recorder/machine";
import { advance, settle, T0, useHarness } from "./harness";

const harness = useHarness();
let h: ReturnType<typeof harness>;
beforeEach(() => {
  h = harness();
});

async function enter(state: RecorderState): Promise<void> {
  switch (state) {
    case "idle":
      return;
    case "recording":
      return h.toRecording();
    case "transcribing":
      return h.toTranscribing();
    case "done":
      await h.toTranscribing();
      await h.result({ text: "hello", raw_text: "hello", needs_polish: false });
      await advance(150);
      break;
    case "error":
      await h.result({ text: "", raw_text: "", error_kind: "asr_failed" });
      break;
  }
  expect(h.rec.state).toBe(state);
}

type Trigger = "hotkey:start" | "hotkey:stop" | "confirm" | "cancel" | "empty result" | "error result";

async function fire(trigger: Trigger): Promise<void> {
  switch (trigger) {
    case "hotkey:start":
    case "hotkey:stop":
      return h.emit(trigger);
    case "confirm":
      await h.rec.confirm("Deutsch", "faithful");
      return settle();
    case "cancel":
      await h.rec.cancel();
      return settle();
    case "empty result":
      return h.result({ text: "", raw_text: "", needs_polish: false, is_final: true, audio_duration_secs: 0.2 });
    case "error result":
      return h.result({ text: "", raw_text: "", error_kind: "asr_failed" });
  }
}

const R = "reset_hotkey_state";
const STOP = [R, "set_dictate_options", "stop_recording"];
// state, trigger, commands issued at once, state afterwards. Both shortcut events are a press:
// which one the core sends says only how its flag stood.
const TABLE: [RecorderState, Trigger, string[], RecorderState][] = [
  ["idle", "hotkey:start", ["start_recording", "show_recorder"], "recording"],
  ["idle", "hotkey:stop", ["start_recording", "show_recorder"], "recording"],
  ["idle", "confirm", [], "idle"],
  ["idle", "cancel", [R, "hide_recorder"], "idle"],
  ["idle", "empty result", ["hide_recorder", R], "idle"],
  ["idle", "error result", ["show_recorder"], "error"],
  ["recording", "hotkey:start", STOP, "transcribing"],
  ["recording", "hotkey:stop", STOP, "transcribing"],
  ["recording", "confirm", STOP, "transcribing"],
  ["recording", "cancel", ["cancel_recording", R, "hide_recorder"], "idle"],
  ["recording", "empty result", ["cancel_recording", "hide_recorder", R], "idle"],
  ["recording", "error result", ["cancel_recording", "show_recorder"], "error"],
  ["transcribing", "hotkey:start", [R], "transcribing"],
  ["transcribing", "hotkey:stop", [R], "transcribing"],
  ["transcribing", "confirm", [], "transcribing"],
  ["transcribing", "cancel", [R, "hide_recorder"], "idle"],
  ["transcribing", "empty result", ["hide_recorder", R], "idle"],
  ["transcribing", "error result", ["show_recorder"], "error"],
  // A dictation that has ended gives the overlay to the next one at once.
  ["done", "hotkey:start", ["start_recording", "show_recorder"], "recording"],
  ["done", "hotkey:stop", ["start_recording", "show_recorder"], "recording"],
  ["done", "confirm", [], "done"],
  ["done", "cancel", [R, "hide_recorder"], "idle"],
  ["error", "hotkey:start", ["start_recording", "show_recorder"], "recording"],
  ["error", "hotkey:stop", ["start_recording", "show_recorder"], "recording"],
  ["error", "confirm", [], "error"],
  ["error", "cancel", [R, "hide_recorder"], "idle"],
  ["error", "empty result", ["hide_recorder", R], "idle"],
];

describe("state machine", () => {
  it.each(TABLE)("%s + %s → %j, then %s", async (state, trigger, commands, after) => {
    await enter(state);
    const tonesBefore = h.tones.length;
    const from = h.mark();
    await fire(trigger);
    expect(h.commandsSince(from)).toEqual(commands);
    expect(h.rec.state).toBe(after);
    const press = trigger === "hotkey:start" || trigger === "hotkey:stop";
    const wantTone =
      state === "recording" && (press || trigger === "confirm")
        ? [660]
        : state !== "transcribing" && press
          ? [880]
          : [];
    expect(h.tones.slice(tonesBefore).map((t) => t.hz)).toEqual(wantTone);
  });

  it("shows the recording at the press; a press before the start answered stops it once it has", async () => {
    let answerStart!: () => void;
    h.shell.handle("start_recording", () => new Promise<null>((r) => (answerStart = () => r(null))));
    await h.emit("hotkey:start");
    expect(h.tones).toEqual([{ hz: 880, at: T0 }]);
    expect(h.commandsSince(0)).toEqual(["start_recording", "show_recorder"]);
    expect(h.rec.state).toBe("recording");
    await h.emit("hotkey:stop");
    expect(h.rec.state).toBe("transcribing");
    expect(h.commandsSince(0)).toEqual(["start_recording", "show_recorder", R]);
    answerStart();
    await settle();
    expect(h.commandsSince(0)).toEqual(["start_recording", "show_recorder", ...STOP]);
    expect(h.rec.state).toBe("transcribing");
  });

  it("a refused start_recording shows the core's reason, then hides with the flag cleared", async () => {
    const reason = "No model loaded. Please load a model first or switch to cloud mode.";
    h.shell.refuse("start_recording", { message: reason });
    await h.emit("hotkey:start");
    const commands = ["start_recording", "show_recorder", R, "show_recorder"];
    expect(h.commandsSince(0)).toEqual(commands);
    expect(h.rec.snapshot()).toMatchObject({ state: "error", error: { kind: "start_failed", reason } });
    expect(h.tones.map((t) => t.hz)).toEqual([880]);
    await advance(ERROR_PHASE_MS);
    // kept shown meanwhile
    expect(h.commandsSince(0).filter((c, i) => i < commands.length || c !== "show_recorder")).toEqual([
      ...commands,
      "hide_recorder",
      R,
    ]);
    expect(h.rec.snapshot()).toMatchObject({ state: "idle", error: null });
  });

  it.each([
    ["sounds", () => {}],
    [
      "throws",
      () => {
        throw new Error("no audio output");
      },
    ],
  ])("the capture is asked for before the start tone, and the dictation goes on when the tone %s", async (_, tone) => {
    const sentByTone: string[][] = [];
    h.onTone = (hz) => {
      sentByTone.push(h.commandsSince(0));
      // however long the tone holds the page
      vi.advanceTimersByTime(hz === 880 ? 1200 : 0);
      tone();
    };
    let answerStart!: () => void;
    h.shell.handle("start_recording", () => new Promise<null>((r) => (answerStart = () => r(null))));
    await h.emit("hotkey:start");
    expect(sentByTone).toEqual([["start_recording", "show_recorder"]]);
    answerStart();
    await settle();
    expect(h.rec.state).toBe("recording");
    await h.emit("hotkey:stop");
    expect(h.tones.map((t) => t.hz)).toEqual([880, 660]);
    // (the window is placed again meanwhile)
    expect(h.commandsSince(0).filter((c) => c !== "show_recorder")).toEqual(["start_recording", ...STOP]);
    expect(h.rec.state).toBe("transcribing");
  });

  it("the capture does not wait for the window: it is asked for at once, and a refused show changes nothing", async () => {
    let answerShow!: () => void;
    h.shell.handle("show_recorder", () => new Promise<null>((r) => (answerShow = () => r(null))));
    await h.emit("hotkey:start");
    expect(h.commandsSince(0)).toEqual(["start_recording", "show_recorder"]);
    expect(h.rec.state).toBe("recording");
    answerShow();
    await settle();

    await h.emit("hotkey:stop");
    await h.result({ text: "", raw_text: "" });
    h.shell.refuse("show_recorder", { message: "no window" });
    const from = h.shell.calls.length;
    await h.emit("hotkey:start");
    expect(h.commandsSince(from)).toEqual(["start_recording", "show_recorder"]);
    expect(h.rec.state).toBe("recording");
    expect(h.tones.map((t) => t.hz)).toEqual([880, 660, 880]);
  });

  it("a start refused after the user pressed again still shows why; a cancelled one shows nothing", async () => {
    let refuse!: () => void;
    h.shell.handle(
      "start_recording",
      () => new Promise((_, no) => (refuse = () => no({ message: "Already recording" }))),
    );
    await h.emit("hotkey:start");
    await h.emit("hotkey:stop");
    refuse();
    await settle();
    expect(h.commandsSince(0)).not.toContain("stop_recording");
    expect(h.rec.snapshot()).toMatchObject({
      state: "error",
      error: { kind: "start_failed", reason: "Already recording" },
    });
    await advance(ERROR_PHASE_MS);

    await h.emit("hotkey:start");
    await h.rec.cancel();
    refuse();
    await settle();
    expect(h.rec.state).toBe("idle");
    expect(h.commandsSince(0)).not.toContain("cancel_recording");
  });

  it("an empty result while the start is pending cancels the recording once the start answers", async () => {
    let answerStart!: () => void;
    h.shell.handle("start_recording", () => new Promise<null>((r) => (answerStart = () => r(null))));
    await h.emit("hotkey:start");
    await h.result({ text: "", raw_text: "" });
    answerStart();
    await settle();
    expect(h.commandsSince(0)).toEqual(["start_recording", "show_recorder", "hide_recorder", R, "cancel_recording"]);
    expect(h.rec.state).toBe("idle");
    await advance(2000);
    expect(h.commandsSince(0).filter((c) => c === "show_recorder")).toHaveLength(1);
  });

  it("a stop by shortcut sends the choices the view set last; confirm sends its arguments", async () => {
    h.rec.setPolishPreset("faithful");
    h.rec.setTranslateTo("Deutsch");
    await h.toTranscribing();
    const first = h.shell.calls.find((c) => c.cmd === "set_dictate_options")!;
    expect(first.args).toEqual({ polishPreset: "faithful", translateTo: "Deutsch" });

    await h.result({ text: "x", raw_text: "x", needs_polish: false });
    await advance(600);
    await h.toRecording();
    await h.rec.confirm(null, "refined");
    await settle();
    const second = h.shell.calls.filter((c) => c.cmd === "set_dictate_options")[1];
    expect(second.args).toEqual({ polishPreset: "refined", translateTo: null });
  });

  it("measures the recording from the answered start to the accepted stop", async () => {
    await h.toRecording();
    await advance(3200);
    await h.emit("hotkey:stop");
    expect(h.rec.snapshot().audioDuration).toBeCloseTo(3.2, 5);
    expect(h.tones.map((t) => [t.hz, t.at - T0])).toEqual([
      [880, 0],
      [660, 3200],
    ]);
  });

  it("sends no keep-visible show while one is still on its way", async () => {
    let answer!: () => void;
    h.shell.handle("show_recorder", () => new Promise<null>((r) => (answer = () => r(null))));
    await h.toRecording();
    await advance(2000);
    expect(h.commandsSince(0).filter((c) => c === "show_recorder")).toHaveLength(1);
    answer();
    await advance(500);
    expect(h.commandsSince(0).filter((c) => c === "show_recorder")).toHaveLength(2);
  });

  it("keeps the window visible every 500 ms while recording, paused while a menu is open", async () => {
    await h.toRecording();
    const shows = () => h.commandsSince(0).filter((c) => c === "show_recorder").length;
    expect(shows()).toBe(1);
    await advance(499);
    expect(shows()).toBe(1);
    await advance(1);
    expect(shows()).toBe(2);
    await advance(1000);
    expect(shows()).toBe(4);
    h.rec.setMenuOpen(true);
    await advance(2000);
    expect(shows()).toBe(4);
    h.rec.setMenuOpen(false);
    await advance(500);
    expect(shows()).toBe(5);
    await h.emit("hotkey:stop");
    await advance(2000);
    expect(shows()).toBe(5);
  });

  it("shows an error for 4000 ms, then hides and clears the flag", async () => {
    await h.toTranscribing();
    const from = h.mark();
    await h.result({ text: "", raw_text: "", error_kind: "asr_failed" });
    expect(h.rec.snapshot()).toMatchObject({ state: "error", error: { kind: "asr_failed" } });
    // Shown at once, and again every 500 ms: kept above whatever window comes in front.
    expect(h.commandsSince(from)).toEqual(["show_recorder"]);
    await advance(3999);
    expect(h.commandsSince(from)).toEqual(Array(8).fill("show_recorder"));
    await advance(1);
    expect(h.commandsSince(from).filter((c) => c !== "show_recorder")).toEqual(["hide_recorder", R]);
    await advance(2000);
    expect(h.commandsSince(from).filter((c) => c === "show_recorder")).toHaveLength(8);
    expect(h.rec.snapshot()).toMatchObject({ state: "idle", error: null });
  });

  it("gives up on a result that never comes", async () => {
    await h.toTranscribing();
    const from = h.mark();
    await advance(RESULT_TIMEOUT_MS - 1);
    expect(h.rec.state).toBe("transcribing");
    await advance(1);
    expect(h.commandsSince(from)).toEqual(["hide_recorder", R]);
    expect(h.rec.state).toBe("idle");
  });

  it("a refused stop means nothing was recording: no result will come, the overlay hides at once", async () => {
    h.shell.refuse("stop_recording", { message: "Not recording" });
    await h.toRecording();
    await h.emit("hotkey:stop");
    expect(h.rec.state).toBe("idle");
    expect(h.commandsSince(0).slice(-2)).toEqual(["hide_recorder", R]);
  });

  it("ignores events after its listeners are removed, and removes late registrations at once", async () => {
    h.detach();
    await settle();
    expect(h.shell.listenerCount()).toBe(0);
    const from = h.mark();
    await h.emit("hotkey:start");
    expect(h.commandsSince(from)).toEqual([]);

    // strict mode: attach, detach before the shell answered, attach again
    const detachFirst = h.rec.attach(listenUntilStopped);
    detachFirst();
    const detachSecond = h.rec.attach(listenUntilStopped);
    await settle();
    expect(h.shell.listenerCount()).toBe(5);
    for (const e of ["hotkey:start", "hotkey:stop", "asr:result", "paste:last"])
      expect(h.shell.listenerCount(e)).toBe(1);
    await h.emit("hotkey:start");
    expect(h.commandsSince(from).filter((c) => c === "start_recording")).toHaveLength(1);
    detachSecond();
  });
});

describe("result handling", () => {
  it("polishes a local result, stores it and pastes it with the clipboard kept", async () => {
    h.shell.clipboard = "A";
    h.shell.handle("polish_text", () => "Hello, world.");
    h.rec.setTranslateTo("English");
    await h.toRecording();
    await advance(3000);
    await h.emit("hotkey:stop");
    await advance(1000);
    const from = h.mark();
    const arrived = Date.now();
    await h.result({
      text: "hello world",
      raw_text: "hello world",
      needs_polish: true,
      is_final: true,
      audio_duration_secs: 3,
      audio_file: "1700000004000.opus",
    });
    await advance(50);
    const calls = h.shell.calls.slice(from).filter((c) => !c.cmd.startsWith("plugin:event|"));
    expect(calls.map((c) => [c.cmd, c.args, c.at - arrived])).toEqual([
      ["polish_text", { text: "hello world", translateTo: "English", polishPreset: "refined" }, 0],
      ["save_history", { rawText: "hello world", polishedText: "Hello, world.", audioPath: "1700000004000.opus" }, 0],
      ["put_paste_text", { text: "Hello, world." }, 0],
      ["simulate_paste", {}, 50],
      ["restore_clipboard", {}, 50],
    ]);
    expect(h.shell.clipboard).toBe("A");
    expect(h.rec.state).toBe("done");
    await advance(399);
    expect(h.rec.state).toBe("done");
    await advance(1);
    expect(h.commandsSince(from).slice(-2)).toEqual(["hide_recorder", R]);
    expect(h.rec.state).toBe("idle");
    expect(h.logs).toEqual([
      "[perf] Recording duration: 4.0s, chars: 11",
      "[perf] Polish (local frontend): 0.0s",
      "[perf] History save: 0ms",
      "[perf] Paste + clipboard: 0.1s",
      "[perf] === Total end-to-end: 0.1s (input: 11 chars, output: 13 chars) ===",
    ]);
    expect(h.logs.join("\n")).not.toContain("hello");
  });

  it.each([
    [
      "a cloud result is pasted as it came",
      { text: "Hi.", raw_text: "hi", needs_polish: false },
      null,
      { rawText: "hi", polishedText: "Hi.", audioPath: null },
      "Hi.",
    ],
    [
      "a raw text missing stands in with the text",
      { text: "Hi.", needs_polish: false },
      null,
      { rawText: "Hi.", polishedText: null, audioPath: null },
      "Hi.",
    ],
    [
      "a polished text equal to the raw text is stored as null",
      { text: "same", raw_text: "same", needs_polish: true },
      "same",
      { rawText: "same", polishedText: null, audioPath: null },
      "same",
    ],
    [
      "a blank polish answer keeps the text",
      { text: "keep", raw_text: "keep", needs_polish: true },
      "  \n",
      { rawText: "keep", polishedText: null, audioPath: null },
      "keep",
    ],
    [
      "a failed polish keeps the text",
      { text: "keep", raw_text: "keep", needs_polish: true },
      new Error("Polish model not downloaded"),
      { rawText: "keep", polishedText: null, audioPath: null },
      "keep",
    ],
    [
      "a polish answer is pasted untrimmed",
      { text: "a", raw_text: "a", needs_polish: true },
      " A ",
      { rawText: "a", polishedText: " A ", audioPath: null },
      " A ",
    ],
  ])("%s", async (_name, result, polish, saved, pasted) => {
    if (polish instanceof Error) h.shell.refuse("polish_text", { message: polish.message });
    else if (polish !== null) h.shell.handle("polish_text", () => polish);
    await h.toTranscribing();
    await h.result(result);
    await advance(150);
    const cmds = h.commandsSince(0);
    expect(cmds.includes("polish_text")).toBe(result.needs_polish);
    expect(h.shell.calls.find((c) => c.cmd === "save_history")!.args).toEqual(saved);
    expect(h.shell.clipboardWrites[0].text).toBe(pasted);
    expect(h.rec.state).toBe("done");
  });

  it("a failed history save is logged and told once; the text is still pasted", async () => {
    h.shell.refuse("save_history", { message: "database or disk is full" });
    await h.toTranscribing();
    await h.result({ text: "x", raw_text: "x" });
    await advance(150);
    expect(h.commandsSince(0)).toContain("simulate_paste");
    expect(h.errors).toEqual([["Failed to save history:", { message: "database or disk is full" }]]);
    expect(h.rec.snapshot()).toMatchObject({ state: "error", error: { kind: "not_saved" } });
    const from = h.mark();
    await advance(ERROR_PHASE_MS);
    expect(h.commandsSince(from).filter((c) => c !== "show_recorder")).toEqual(["hide_recorder", R]);
    expect(h.rec.state).toBe("idle");
  });

  it("a start in a Wayland session is told in the overlay once, after a dictation that holds it", async () => {
    await h.emit("session:x11_only");
    expect(h.rec.snapshot()).toMatchObject({ state: "error", error: { kind: "x11_only" } });
    expect(h.commandsSince(0)).toEqual(["show_recorder"]);
    await advance(ERROR_PHASE_MS);
    expect(h.rec.state).toBe("idle");

    await h.toRecording();
    await h.emit("session:x11_only");
    expect(h.rec.state).toBe("recording");
    await h.rec.cancel();
    await settle();
    expect(h.rec.snapshot()).toMatchObject({ state: "error", error: { kind: "x11_only" } });
  });

  it("a history save that fails after the overlay hid shows it again to say so", async () => {
    let refuse!: () => void;
    h.shell.handle("save_history", () => new Promise((_, no) => (refuse = () => no({ message: "disk full" }))));
    await h.toTranscribing();
    await h.result({ text: "x", raw_text: "x" });
    await advance(1000);
    expect(h.rec.state).toBe("idle");
    // a dictation that holds the overlay meanwhile is not interrupted
    await h.toRecording();
    refuse();
    await settle();
    expect(h.rec.state).toBe("recording");
    await h.rec.cancel();
    await settle();
    expect(h.rec.snapshot()).toMatchObject({ state: "error", error: { kind: "not_saved" } });
    expect(h.commandsSince(0).at(-1)).toBe("show_recorder");
  });

  it("after a dictation stopped with the confirm button, the next press starts one", async () => {
    await h.toRecording();
    await h.rec.confirm(null, "refined");
    await settle();
    await h.result({ text: "x", raw_text: "x" });
    await advance(600);
    expect(h.rec.state).toBe("idle");
    await h.emit("hotkey:stop"); // what the next press sends: the confirm left the flag as it was
    expect(h.rec.state).toBe("recording");
  });
});

describe("a failed dictation whose recording the core kept", () => {
  const failed = (kind: string, audio?: string) => ({
    text: "",
    raw_text: "",
    needs_polish: false,
    is_final: true,
    audio_duration_secs: 3,
    error_kind: kind,
    ...(audio ? { audio_file: audio } : {}),
  });

  it.each([
    ["asr_failed", "1700000004000.opus", true, { kind: "asr_failed", kept: true }],
    ["auth_failed", "1700000004000.opus", true, { kind: "auth_failed", kept: true }],
    ["asr_failed", "1700000004000.opus", false, { kind: "asr_failed", kept: false }],
    ["auth_failed", undefined, true, { kind: "auth_failed" }],
  ])("%s with audio %s, saved %s: the error says %j", async (kind, audio, saves, error) => {
    if (!saves) h.shell.refuse("save_history", { message: "disk full" });
    await h.toTranscribing();
    const from = h.mark();
    await h.result(failed(kind, audio));
    expect(h.rec.snapshot()).toEqual({ state: "error", audioDuration: 0, error });
    const saved = h.shell.calls.slice(from).filter((c) => c.cmd === "save_history");
    expect(saved.map((c) => c.args)).toEqual(
      audio ? [{ rawText: "", polishedText: null, audioPath: "1700000004000.opus" }] : [],
    );
    // nothing is pasted for it
    expect(h.commandsSince(from).filter((c) => c !== "save_history" && c !== "show_recorder")).toEqual([]);
    await advance(ERROR_PHASE_MS);
    expect(h.rec.state).toBe("idle");
  });
});
