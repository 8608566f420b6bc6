// A fake shell for the settings page with a real settings map behind get_settings/set_setting.
import { afterAll, beforeAll, beforeEach, vi } from "vitest";
import { startStandIn } from "../../../tests/standin/standin.mjs";
import { installFakeShell, type FakeShell } from "../../src/shared/testing";

export interface SettingsShell {
  shell: FakeShell;
  store: Record<string, string>;
  /** The set_setting calls in order, as [key, value]. */
  writes(): [string, string][];
  /** Commands (without event plumbing) with their decisive argument, e.g. "set_setting hotkey=X". */
  log(): string[];
  /** set_setting of `key` refuses with `message` from now on. */
  failWrite(key: string, message?: string): void;
}

export function settingsShell(initial: Record<string, string> = {}): SettingsShell {
  const shell = installFakeShell("settings");
  const store: Record<string, string> = { ...initial };
  const failing = new Map<string, string>();
  shell.handle("get_settings", () => ({ ...store }));
  shell.handle("set_setting", ({ key, value }) => {
    if (failing.has(key)) throw { message: failing.get(key) };
    store[key] = value;
    return null;
  });
  return {
    shell,
    store,
    writes: () =>
      shell.calls.filter((c) => c.cmd === "set_setting").map((c) => [c.args.key, c.args.value] as [string, string]),
    log: () =>
      shell.calls
        .filter((c) => !c.cmd.startsWith("plugin:event|"))
        .map((c) => {
          if (c.cmd === "set_setting") return `set_setting ${c.args.key}=${c.args.value}`;
          if (c.cmd === "write_prompt_file") return `write_prompt_file ${c.args.key}=${c.args.content}`;
          if (c.cmd === "load_asr_model") return `load_asr_model ${c.args.modelType}`;
          if (c.cmd === "update_hotkey") return `update_hotkey ${c.args.newHotkey}`;
          return c.cmd;
        }),
    failWrite: (key, message = "disk full") => void failing.set(key, message),
  };
}

export async function settle(): Promise<void> {
  for (let i = 0; i < 200; i++) await Promise.resolve();
}

/**
 * Starts the loopback stand-in service for this test file and points the page's requests at it;
 * each test starts with its queues, records and dictionary reset.
 */
export function useStandInService(): { current: any } {
  const service: { current: any } = { current: null };
  beforeAll(async () => {
    service.current = await startStandIn();
    vi.stubEnv("VITE_SERVICE_BASE_URL", service.current.baseUrl);
  });
  afterAll(async () => {
    vi.unstubAllEnvs();
    await service.current?.stop();
  });
  beforeEach(async () => {
    await service.current.reset();
  });
  return service;
}
