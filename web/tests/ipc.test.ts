import { beforeEach, describe, expect, it, onTestFinished, vi } from "vitest";
import type { CommandName } from "../src/shared/commands";
import { channel, checkUpdate, invoke, listen, readClipboardText, windowOps } from "../src/shared/ipc";
import { installFakeShell, takeFakeShellFaults, type FakeShell } from "../src/shared/testing";

const flush = () => new Promise((r) => setTimeout(r, 0));

describe("shell bridge, page side", () => {
  let shell: FakeShell;
  beforeEach(() => {
    shell = installFakeShell("settings");
  });

  it("resolves a reply's value and rejects with the refusal exactly as given", async () => {
    shell.handle("get_settings", () => ({ hotkey: "Control+Shift+L" }));
    shell.refuse("start_recording", { message: "Already recording" });
    shell.refuse("write_prompt_file", "unknown prompt key: x");
    await expect(invoke("get_settings")).resolves.toEqual({ hotkey: "Control+Shift+L" });
    await expect(invoke("start_recording")).rejects.toEqual({ message: "Already recording" });
    await expect(invoke("write_prompt_file", { key: "x", content: "" })).rejects.toBe("unknown prompt key: x");
    await expect(invoke("hide_recorder")).resolves.toBeNull();
    expect(shell.calls.map((c) => [c.cmd, c.args])).toEqual([
      ["get_settings", {}],
      ["start_recording", {}],
      ["write_prompt_file", { key: "x", content: "" }],
      ["hide_recorder", {}],
    ]);
  });

  it("refuses what the command table does not admit, and keeps it as a fault", async () => {
    const quiet = vi.spyOn(console, "error").mockImplementation(() => {});
    onTestFinished(() => quiet.mockRestore());
    // What a page could send if it went around the types.
    const untyped = invoke as (cmd: string, args?: object) => Promise<unknown>;
    await expect(untyped("no_such_command")).rejects.toBe("unknown command `no_such_command`");
    await expect(untyped("set_setting", { key: "k", value: "v", extra: 1 })).rejects.toBe(
      "unknown argument `extra` for command `set_setting`",
    );
    await expect(untyped("set_setting", { key: "k" })).rejects.toBe("command set_setting missing required key value");
    await expect(untyped("get_history", {})).resolves.toBeNull();
    expect(shell.faults).toHaveLength(3);
    expect(takeFakeShellFaults()).toEqual(shell.faults);
    expect(() => shell.handle("no_such_command" as CommandName, () => null)).toThrow("not a command");
  });

  it("matches replies to calls by id when they arrive out of order", async () => {
    let releaseSlow!: (v: string) => void;
    shell.handle("get_platform_key", () => new Promise((r) => (releaseSlow = r)));
    shell.handle("get_frontmost_app", () => "fast");
    const slow = invoke("get_platform_key");
    await expect(invoke("get_frontmost_app")).resolves.toBe("fast");
    releaseSlow("slow");
    await expect(slow).resolves.toBe("slow");
  });

  it("rejects when the page runs without the shell", async () => {
    const saved = globalThis.__MURMELIX_IPC__;
    globalThis.__MURMELIX_IPC__ = undefined;
    try {
      await expect(invoke("get_settings")).rejects.toThrow("the shell bridge is missing");
    } finally {
      globalThis.__MURMELIX_IPC__ = saved;
    }
  });

  it("passes channels as {__channel__: id} and delivers their messages", async () => {
    const got: unknown[] = [];
    const ch = channel((m) => got.push(m));
    shell.handle("download_model", (args, s) => {
      s.sendChannel(args.onProgress.__channel__, { event: "Complete" });
      return null;
    });
    await invoke("download_model", { modelId: "m", onProgress: ch });
    await flush();
    expect(shell.calls[0].args).toEqual({ modelId: "m", onProgress: { __channel__: ch.id } });
    expect(got).toEqual([{ event: "Complete" }]);
  });

  it("delivers events to listeners until they unlisten", async () => {
    const got: unknown[] = [];
    const unlisten = await listen<number>("audio:level", (m) => got.push(m.payload));
    expect(shell.calls[0].args).toMatchObject({ event: "audio:level", target: { kind: "Any" } });
    shell.emit("audio:level", 0.5);
    shell.emit("other", 1);
    await flush();
    unlisten();
    await flush();
    shell.emit("audio:level", 0.7);
    await flush();
    expect(got).toEqual([0.5]);
    expect(shell.listenerCount()).toBe(0);
    expect(shell.calls.at(-1)).toMatchObject({
      cmd: "plugin:event|unlisten",
      args: { event: "audio:level", eventId: 1 },
    });
  });

  it("addresses window operations to this window's label by default", async () => {
    await windowOps().hide();
    await windowOps("recorder").show();
    shell.handle("plugin:window|is_maximized", () => true);
    await expect(windowOps().isMaximized()).resolves.toBe(true);
    expect(shell.calls.map((c) => [c.cmd, c.args.label])).toEqual([
      ["plugin:window|hide", "settings"],
      ["plugin:window|show", "recorder"],
      ["plugin:window|is_maximized", "settings"],
    ]);
  });

  it("reads the clipboard and refuses when it holds no text", async () => {
    await expect(readClipboardText()).rejects.toBeTypeOf("string");
    shell.clipboard = "A";
    await expect(readClipboardText()).resolves.toBe("A");
  });

  it("downloads an update with progress on a channel", async () => {
    shell.handle("plugin:updater|check", () => ({
      rid: 7,
      currentVersion: "1.0.0",
      version: "1.1.0",
      date: null,
      body: "",
    }));
    shell.handle("plugin:updater|download_and_install", (args, s) => {
      s.sendChannel(args.onEvent.__channel__, { event: "Started", data: { contentLength: 10 } });
      s.sendChannel(args.onEvent.__channel__, { event: "Finished" });
      return new Promise((r) => setTimeout(() => r(null), 5));
    });
    const update = await checkUpdate();
    expect(update).toMatchObject({ currentVersion: "1.0.0", version: "1.1.0" });
    const events: string[] = [];
    await update!.downloadAndInstall((e) => events.push(e.event));
    expect(events).toEqual(["Started", "Finished"]);
    expect(shell.calls.at(-1)!.args.rid).toBe(7);
  });
});

// The shell's own transport: each post's promise gives the reply text. `answer` makes that reply
// from the message sent.
function shellTransport(answer: (message: { id: number; cmd: string }) => unknown) {
  globalThis.__MURMELIX_IPC__ = {
    label: "settings",
    onMessage: null,
    post: (text: string) => Promise.resolve().then(() => JSON.stringify(answer(JSON.parse(text)))),
  };
}

describe("shell bridge, replies that do not name their call", () => {
  it("fails a call whose message was answered without its id, and only that call", async () => {
    shellTransport((m) =>
      m.cmd === "get_settings"
        ? { kind: "reply", id: null, ok: false, value: "malformed message" }
        : { kind: "reply", id: m.id, ok: true, value: m.cmd },
    );
    const [unmatched, fine] = await Promise.allSettled([invoke("get_settings"), invoke("get_platform_key")]);
    expect(unmatched).toEqual({ status: "rejected", reason: "malformed message" });
    expect(fine).toEqual({ status: "fulfilled", value: "get_platform_key" });
  });

  it("fails the call when its reply is no refusal of its own or its message could not be sent", async () => {
    shellTransport((m) => ({ kind: "reply", id: m.id + 1, ok: true, value: 1 }));
    await expect(invoke("get_settings")).rejects.toThrow("the shell's reply did not name the call");
    shellTransport(() => "not a reply");
    await expect(invoke("get_settings")).rejects.toThrow("the shell's reply could not be read");
    const going = new Error("the page is going away");
    for (const post of [
      () => Promise.reject(going),
      () => {
        throw going;
      },
    ]) {
      globalThis.__MURMELIX_IPC__ = { label: "settings", onMessage: null, post };
      await expect(invoke("get_platform_key")).rejects.toBe(going);
    }
  });
});
