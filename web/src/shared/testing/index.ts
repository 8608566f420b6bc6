// Typed access to the fake shell for unit tests (node): installs it on globalThis.
import "./fake-shell.js";

export interface Call {
  cmd: string;
  args: Record<string, any>;
  at: number;
}

export interface FakeShell {
  label: string;
  calls: Call[];
  clipboard: string | null;
  clipboardWrites: { text: string; at: number }[];
  focused: string | null;
  handle(cmd: string, fn: (args: Record<string, any>, shell: FakeShell) => unknown): FakeShell;
  refuse(cmd: string, value: unknown): FakeShell;
  emit(event: string, payload?: unknown): void;
  listenerCount(event?: string): number;
  commands(): string[];
  sendChannel(id: number, message: unknown): void;
}

declare global {
  // eslint-disable-next-line no-var
  var MurmelixFakeShell: { install(options?: { label?: string }): FakeShell };
}

export function installFakeShell(label = "recorder"): FakeShell {
  return globalThis.MurmelixFakeShell.install({ label });
}

/** The source text of the fake, for injecting into a browser page before its scripts run. */
export const FAKE_SHELL_PATH = new URL("./fake-shell.js", import.meta.url);
