import { beforeEach, describe, expect, it } from "vitest";
import { errorLine } from "../../src/recorder/controls";
import { ERROR_PHASE_MS } from "../../src/recorder/machine";
import { t } from "../../src/shared/i18n";
import { advance, settle, useHarness } from "./harness";

const harness = useHarness();
let h: ReturnType<typeof harness>;
beforeEach(() => {
  h = harness();
});

const pasteCommands = ["put_paste_text", "simulate_paste", "restore_clipboard", "get_history"];
const clipboardCalls = () =>
  h.shell.calls
    .filter((c) => c.cmd.startsWith("plugin:clipboard-manager|") || pasteCommands.includes(c.cmd))
    .map((c) => [c.cmd, c.args.text ?? c.args.limit ?? null]);

async function dictate(text: string): Promise<void> {
  await h.toTranscribing();
  await h.result({ text, raw_text: text, needs_polish: false });
}

describe("dictation paste", () => {
  it("the core keeps the user's clipboard and is told the paste is over once the keystroke is answered", async () => {
    h.shell.clipboard = null;
    await dictate("B");
    await advance(50);
    expect(clipboardCalls()).toEqual([
      ["put_paste_text", "B"],
      ["simulate_paste", null],
      ["restore_clipboard", null],
    ]);
    expect(h.shell.clipboard).toBe(null);
    expect(h.rec.state).toBe("done");
  });

  it("a failed keystroke is logged, the user's clipboard comes back, and no done is shown", async () => {
    h.shell.clipboard = "A";
    h.shell.refuse("simulate_paste", { message: "SendInput failed to send all key events" });
    await dictate("B");
    await advance(49);
    expect(h.shell.clipboard).toBe("B");
    await advance(1);
    expect(h.errors).toEqual([["Auto-paste failed:", { message: "SendInput failed to send all key events" }]]);
    expect(h.shell.clipboard).toBe("A");
    expect(h.rec.snapshot()).toMatchObject({ state: "error", error: { kind: "not_pasted", kept: true } });
  });

  it.each([
    [true, "done", "A"],
    [false, "error", "A"],
    // Another program took the clipboard meanwhile (the user copied something): whatever the
    // application got, it was not surely the dictation, and that program's content stays.
    [null, "error", "C"],
  ])(
    "a keystroke answered %j (whether the application took the text) ends in %s, the clipboard %s",
    async (answer, state, clipboard) => {
      h.shell.clipboard = "A";
      // The core answers once the application asked, or once it gave up waiting; null once the
      // user's copy of "C" took the clipboard, which the core keeps as it is.
      h.shell.handle(
        "simulate_paste",
        (_args, s) =>
          new Promise((resolve) =>
            setTimeout(() => {
              if (answer === null) {
                s.clipboard = "C";
                s.kept = null;
              }
              resolve(answer);
            }, 3000),
          ),
      );
      await dictate("B");
      // 50 ms before the keystroke, and its 3 s.
      await advance(50 + 2999);
      expect(h.shell.clipboard).toBe("B");
      expect(h.rec.state).toBe("transcribing");
      await advance(1);
      expect(h.shell.clipboard).toBe(clipboard);
      expect(h.shell.clipboardWrites.map((w) => w.text)).toEqual(answer === null ? ["B"] : ["B", "A"]);
      expect(h.rec.state).toBe(state);
      if (answer !== true) {
        expect(h.rec.snapshot().error).toEqual({ kind: "not_pasted", kept: true });
        const from = h.mark();
        await advance(ERROR_PHASE_MS);
        expect(h.commandsSince(from).filter((c) => c !== "show_recorder")).toEqual([
          "hide_recorder",
          "reset_hotkey_state",
        ]);
        expect(h.rec.state).toBe("idle");
      }
    },
  );

  it("a dictation neither pasted nor saved says so once", async () => {
    h.shell.handle("simulate_paste", () => false);
    h.shell.refuse("save_history", { message: "database or disk is full" });
    await dictate("B");
    await advance(150);
    expect(h.rec.snapshot()).toMatchObject({ state: "error", error: { kind: "not_pasted", kept: false } });
    await advance(ERROR_PHASE_MS);
    expect(h.rec.state).toBe("idle");
    await advance(ERROR_PHASE_MS);
    expect(h.rec.state).toBe("idle");
  });

  it("when the text cannot go on the clipboard nothing is pasted, and the overlay says so", async () => {
    h.shell.clipboard = "A";
    h.shell.refuse("put_paste_text", { message: "the clipboard could not be taken over" });
    await dictate("B");
    await advance(1000);
    expect(clipboardCalls()).toEqual([["put_paste_text", "B"]]);
    expect(h.rec.snapshot()).toMatchObject({ state: "error", error: { kind: "not_pasted", kept: true } });
    await advance(ERROR_PHASE_MS);
    expect(h.commandsSince(0).slice(-2)).toEqual(["hide_recorder", "reset_hotkey_state"]);
    expect(h.rec.state).toBe("idle");
  });

  it("a refused restore changes nothing on the page: the paste finishes", async () => {
    h.shell.clipboard = "A";
    h.shell.refuse("restore_clipboard", "the call ended without an answer");
    await dictate("B");
    await advance(50);
    expect(h.rec.state).toBe("done");
  });
});

describe("a user's clipboard that could not be kept whole", () => {
  it.each([
    ["a dictation", "too_large", "Clipboard not kept whole — it was too large"],
    ["a paste-last", "owner_silent", "Clipboard not kept whole — the program you copied from did not answer"],
  ])("%s tells it once the paste is over (%s)", async (variant, why, line) => {
    h.shell.handle("put_paste_text", () => why);
    h.shell.handle("get_history", () => [{ raw_text: "B", polished_text: null }]);
    if (variant === "a dictation") await dictate("B");
    else await h.emit("paste:last");
    await advance(300);
    expect(h.rec.snapshot()).toMatchObject({ state: "error", error: { kind: `clipboard_${why}` } });
    expect(errorLine(h.rec.snapshot().error, t)).toBe(line);
    if (variant === "a paste-last") expect(h.commandsSince(0)).toContain("show_recorder");
    await advance(ERROR_PHASE_MS);
    expect(h.rec.state).toBe("idle");
  });
});

describe("a dictation press while the text is still offered", () => {
  // The core's wait for the application: answered false once the next dictation starts.
  function waitingCore() {
    let end: (() => void) | null = null;
    h.shell.handle("simulate_paste", () => new Promise((resolve) => (end = () => resolve(false))));
    h.shell.handle("start_recording", () => {
      end?.();
      return null;
    });
  }

  it("starts the next recording once the text is in the history, ends the wait and gives the clipboard back", async () => {
    h.shell.clipboard = "A";
    waitingCore();
    await dictate("B");
    await advance(1050);
    expect(h.rec.state).toBe("transcribing");
    const from = h.mark();
    await h.emit("hotkey:start");
    expect(h.commandsSince(from)).toEqual(["start_recording", "show_recorder", "restore_clipboard"]);
    expect(h.rec.state).toBe("recording");
    await settle();
    expect(h.shell.clipboard).toBe("A");
    // The new dictation keeps the overlay; nothing about the old one comes after it.
    await advance(ERROR_PHASE_MS);
    expect(h.rec.snapshot()).toMatchObject({ state: "recording", error: null });
  });

  it("a press before the text is in the history starts the next recording once it is; the keystroke not sent yet is not sent", async () => {
    h.shell.clipboard = "A";
    waitingCore();
    let saved!: () => void;
    h.shell.handle("save_history", () => new Promise((resolve) => (saved = () => resolve(1))));
    await h.toTranscribing();
    await h.emit("hotkey:start");
    expect(h.rec.state).toBe("transcribing");
    await h.result({ text: "B", raw_text: "B", needs_polish: false });
    expect(h.rec.state).toBe("transcribing");
    const from = h.mark();
    saved();
    await settle();
    expect(h.rec.state).toBe("recording");
    await advance(150);
    expect(h.commandsSince(from).filter((c) => !c.startsWith("plugin:"))).toEqual([
      "start_recording",
      "show_recorder",
      "restore_clipboard",
    ]);
    expect(h.shell.clipboardWrites.map((w) => w.text)).toEqual(["B", "A"]);
  });

  it("a press while transcribing gets the error of a failed result as its answer", async () => {
    await h.toTranscribing();
    await h.emit("hotkey:start");
    await h.result({ text: "", raw_text: "", error_kind: "asr_failed" });
    await advance(ERROR_PHASE_MS);
    expect(h.rec.state).toBe("idle");
    expect(h.commandsSince(0)).not.toContain("end_paste_wait");
  });

  it("a press while transcribing starts the next recording after an empty result", async () => {
    await h.toTranscribing();
    await h.emit("hotkey:start");
    await h.result({ text: "", raw_text: "", needs_polish: false });
    expect(h.rec.state).toBe("recording");
  });
});

describe("paste-last", () => {
  it.each([
    ["polished text first", [{ raw_text: "raw", polished_text: "Polished." }], "Polished."],
    ["raw text when polished is null", [{ raw_text: "raw", polished_text: null }], "raw"],
    ["raw text when polished is empty", [{ raw_text: "raw", polished_text: "" }], "raw"],
  ])("%s", async (_name, history, pasted) => {
    h.shell.clipboard = "A";
    h.shell.handle("get_history", () => history);
    await h.emit("paste:last");
    const start = Date.now();
    await advance(200);
    const calls = h.shell.calls.filter((c) => !c.cmd.startsWith("plugin:event|"));
    expect(calls.map((c) => [c.cmd, c.args, c.at - start])).toEqual([
      ["get_history", { limit: 20, offset: 0 }, 0],
      ["put_paste_text", { text: pasted }, 0],
      ["simulate_paste", {}, 100],
      ["restore_clipboard", {}, 100],
    ]);
    expect(h.shell.clipboard).toBe("A");
    expect(h.rec.state).toBe("idle");
    expect(h.tones).toEqual([]);
  });

  it.each([
    ["both texts empty", () => [{ raw_text: "", polished_text: null }]],
    ["no history", () => []],
    [
      "history unreadable",
      () => {
        throw { message: "database is locked" };
      },
    ],
  ])("does nothing with %s", async (_name, answer) => {
    h.shell.clipboard = "A";
    h.shell.handle("get_history", answer);
    await h.emit("paste:last");
    await advance(500);
    expect(h.commandsSince(0)).toEqual(["get_history"]);
  });

  it("skips the newest entries without text, across pages, and never pastes an empty one", async () => {
    const empty = { raw_text: "", polished_text: null };
    const history = [...Array.from({ length: 25 }, () => empty), { raw_text: "older", polished_text: "" }];
    h.shell.handle("get_history", (args) => history.slice(args.offset, args.offset + args.limit));
    await h.emit("paste:last");
    await advance(200);
    expect(clipboardCalls().filter((c) => c[0] === "get_history")).toEqual([
      ["get_history", 20],
      ["get_history", 20],
    ]);
    expect(h.shell.clipboardWrites[0].text).toBe("older");

    history.pop();
    const from = h.shell.clipboardWrites.length;
    await h.emit("paste:last");
    await advance(200);
    expect(h.shell.clipboardWrites.length).toBe(from);
  });

  it("changes nothing in the overlay when no application took the text", async () => {
    h.shell.clipboard = "A";
    h.shell.handle("get_history", () => [{ raw_text: "x", polished_text: null }]);
    h.shell.handle("simulate_paste", () => false);
    await h.emit("paste:last");
    await advance(200);
    expect(h.shell.clipboard).toBe("A");
    expect(h.rec.snapshot()).toMatchObject({ state: "idle", error: null });
    expect(h.commandsSince(0)).not.toContain("show_recorder");
  });

  it("logs its own text when the keystroke fails", async () => {
    h.shell.handle("get_history", () => [{ raw_text: "x", polished_text: null }]);
    h.shell.refuse("simulate_paste", { message: "no focus" });
    await h.emit("paste:last");
    await advance(200);
    expect(h.errors).toEqual([["Paste last failed:", { message: "no focus" }]]);
  });

  it("runs during a recording without disturbing it", async () => {
    h.shell.handle("get_history", () => [{ raw_text: "older", polished_text: null }]);
    await h.toRecording();
    const from = h.mark();
    await h.emit("paste:last");
    await advance(200);
    expect(h.commandsSince(from).filter((c) => c !== "show_recorder")).toEqual([
      "get_history",
      "put_paste_text",
      "simulate_paste",
      "restore_clipboard",
    ]);
    expect(h.rec.state).toBe("recording");
  });

  it("waits for a running dictation paste, so the user's clipboard text comes back", async () => {
    h.shell.clipboard = "A";
    h.shell.handle("get_history", () => [{ raw_text: "last", polished_text: null }]);
    await dictate("B");
    await h.emit("paste:last");
    await advance(1000);
    expect(h.shell.clipboardWrites.map((w) => w.text)).toEqual(["B", "A", "last", "A"]);
    expect(h.shell.clipboard).toBe("A");
  });

  it("does nothing once the page's listeners are gone", async () => {
    h.detach();
    await h.emit("paste:last");
    expect(h.commandsSince(0)).toEqual([]);
  });
});
