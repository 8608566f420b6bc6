// The history tab's entry actions and marks through the real page bridge against the fake shell;
// the dictionary request goes to the loopback stand-in service.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { invoke, saveDialog } from "../../src/shared/ipc";
import { installFakeShell, type FakeShell } from "../../src/shared/testing";
import { addReplacement } from "../../src/settings/api";
import { HistoryList } from "../../src/settings/history/historyList";
import { COPIED_MARK_MS, HistoryTabActions } from "../../src/settings/history/historyActions";
import type { HistoryEntry } from "../../src/settings/history/historyModel";
import { useServiceStandIn } from "./history-service";

const service = useServiceStandIn();
let shell: FakeShell;
let list: HistoryList;
let actions: HistoryTabActions;
let clipboard: string[];
let clipboardFails: boolean;
let errors: [string, unknown][];

const ENTRY: HistoryEntry = {
  id: 7,
  raw_text: "我们来论色一下，论色",
  polished_text: "我们来论色一下，论色。",
  audio_path: "1765700709000.opus",
  created_at: "2026-12-14 08:05:09",
};
const NO_AUDIO: HistoryEntry = { ...ENTRY, id: 6, audio_path: "", polished_text: null };

const settle = async () => {
  for (let i = 0; i < 50; i++) await Promise.resolve();
};
const cmds = () => shell.commands().filter((c) => c !== "get_history");
const argsOf = (cmd: string) => shell.calls.filter((c) => c.cmd === cmd).map((c) => c.args);

beforeEach(async () => {
  await service().reset();
  shell = installFakeShell("settings");
  shell.handle("get_history", () => [ENTRY, NO_AUDIO]);
  shell.handle("get_settings", () => ({ auth_token: "standin-token", history_retention: "30days" }));
  clipboard = [];
  clipboardFails = false;
  errors = [];
  list = new HistoryList(invoke);
  await list.reload();
  actions = new HistoryTabActions({
    invoke,
    writeClipboard: async (text) => {
      if (clipboardFails) throw new Error("denied");
      clipboard.push(text);
    },
    saveDialog,
    addReplacement,
    patchEntry: list.patchEntry,
    entry: list.entry,
    logError: (text, e) => errors.push([text, e]),
  });
});
afterEach(() => vi.useRealTimers());

describe("retention choice", () => {
  it.each([
    ["30days", "30days"],
    ["7days", "7days"],
    ["365days", "forever"],
    [undefined, "forever"],
  ])("stored %s shows %s", async (stored, shown) => {
    shell.handle("get_settings", () => (stored === undefined ? {} : { history_retention: stored }));
    await actions.loadRetention();
    expect(actions.snapshot().retention).toBe(shown);
  });

  it("keeps forever when the settings cannot be read, and shows a choice at once even if storing fails", async () => {
    shell.refuse("get_settings", { message: "poisoned lock: another task failed inside" });
    await actions.loadRetention();
    expect(actions.snapshot().retention).toBe("forever");
    shell.refuse("set_setting", { message: "disk full" });
    await actions.chooseRetention("7days");
    expect(actions.snapshot().retention).toBe("7days");
    expect(argsOf("set_setting")).toEqual([{ key: "history_retention", value: "7days" }]);
    expect(cmds()).not.toContain("delete_history");
  });
});

describe("copy", () => {
  it("copies the shown text and marks the entry for 1500 ms after the latest copy", async () => {
    vi.useFakeTimers();
    await actions.copy(ENTRY);
    expect(clipboard).toEqual([ENTRY.polished_text]);
    expect(actions.snapshot().copiedId).toBe(7);
    await vi.advanceTimersByTimeAsync(1000);
    await actions.copy(NO_AUDIO);
    expect(actions.snapshot().copiedId).toBe(6);
    // the first copy's timer clears whichever entry is marked then
    await vi.advanceTimersByTimeAsync(COPIED_MARK_MS - 1000);
    expect(actions.snapshot().copiedId).toBeNull();
    expect(clipboard).toEqual([ENTRY.polished_text, NO_AUDIO.raw_text]);
  });

  it("sets no mark when the clipboard refuses", async () => {
    clipboardFails = true;
    await actions.copy(ENTRY);
    expect(actions.snapshot().copiedId).toBeNull();
  });
});

describe("download audio", () => {
  it("proposes the file name from the stored time and copies the recording to the chosen path", async () => {
    shell.handle("plugin:dialog|save", () => "/home/u/Music/take.opus");
    await actions.download(ENTRY);
    expect(argsOf("plugin:dialog|save")).toEqual([
      {
        options: {
          defaultPath: "murmelix-2026-12-14-08-05-09.opus",
          filters: [{ name: "Opus Audio", extensions: ["opus"] }],
        },
      },
    ]);
    expect(argsOf("save_history_audio")).toEqual([
      { fileName: "1765700709000.opus", targetPath: "/home/u/Music/take.opus" },
    ]);
    expect(errors).toEqual([]);
  });

  it("sends nothing when the dialog is cancelled, and logs a failed copy", async () => {
    shell.handle("plugin:dialog|save", () => null);
    await actions.download(ENTRY);
    expect(cmds()).toEqual(["plugin:dialog|save"]);
    shell.handle("plugin:dialog|save", () => "/tmp/x.opus");
    shell.refuse("save_history_audio", { message: "No such file or directory (os error 2)" });
    await actions.download(ENTRY);
    expect(errors).toEqual([["download audio failed", { message: "No such file or directory (os error 2)" }]]);
  });
});

describe("retry", () => {
  it("marks the entry while the core transcribes again, then shows the answered text", async () => {
    let answer!: (v: string) => void;
    shell.handle("retry_history", () => new Promise<string>((ok) => (answer = ok)));
    const running = actions.retry(ENTRY);
    await settle();
    expect(actions.snapshot().retryingId).toBe(7);
    await actions.retry(ENTRY); // already being retried
    expect(argsOf("retry_history")).toEqual([{ id: 7 }]);
    answer("Hello again.");
    await running;
    expect(actions.snapshot().retryingId).toBeNull();
    expect(list.entry(7)).toMatchObject({ raw_text: "Hello again.", polished_text: null });
  });

  it("keeps the text when the retry fails, and never retries an entry without audio", async () => {
    shell.refuse("retry_history", { message: "Please sign in first." });
    await actions.retry(ENTRY);
    await actions.retry(NO_AUDIO);
    expect(argsOf("retry_history")).toEqual([{ id: 7 }]);
    expect(list.entry(7)).toEqual(ENTRY);
    expect(actions.snapshot().retryingId).toBeNull();
    expect(errors).toEqual([["retry failed", { message: "Please sign in first." }]]);
  });
});

describe("add to dictionary", () => {
  it("adds the rule to the service and shows it applied to both texts of the entry only", async () => {
    await actions.addToDictionary(ENTRY, "论色", "润色");
    const sent = await service().requests("/api/v1/vocab", { method: "POST" });
    expect(sent.map((r: { body_text: string }) => r.body_text)).toEqual([
      '{"kind":"replacement","from":"论色","to":"润色"}',
    ]);
    expect(sent[0].headers.authorization).toBe("Bearer standin-token");
    expect(list.entry(7)).toMatchObject({ raw_text: "我们来润色一下，润色", polished_text: "我们来润色一下，润色。" });
    expect(list.entry(6)).toEqual(NO_AUDIO);
    expect(cmds().filter((c) => c !== "get_settings")).toEqual([]); // the stored entry is not changed
  });

  it("signed out: rejects, logs and leaves the entry", async () => {
    shell.handle("get_settings", () => ({ auth_token: "" }));
    await expect(actions.addToDictionary(ENTRY, "论色", "润色")).rejects.toThrow(
      "Please sign in to use the dictionary.",
    );
    expect(await service().requests("/api/v1/vocab")).toEqual([]);
    expect(errors.map((e) => e[0])).toEqual(["add to dictionary failed"]);
    expect(list.entry(7)).toEqual(ENTRY);
  });
});
