// Typed access to the fake shell for unit tests (node): installs it on globalThis.
import "./fake-shell.js";
import { COMMAND_ARGUMENTS, type CommandName } from "../commands";

export interface Call {
  cmd: string;
  args: Record<string, any>;
  at: number;
}

export interface FakeShell {
  label: string;
  calls: Call[];
  clipboard: string | null;
  clipboardWrites: { text: string | null; at: number }[];
  /** What the core keeps of the user's clipboard while a paste's text is on it. */
  kept: { value: string | null } | null;
  focused: string | null;
  /** The refusals of calls with a name or argument the command table does not know. */
  faults: string[];
  handle(cmd: CommandName, fn: (args: Record<string, any>, shell: FakeShell) => unknown): FakeShell;
  refuse(cmd: CommandName, value: unknown): FakeShell;
  emit(event: string, payload?: unknown): void;
  listenerCount(event?: string): number;
  commands(): string[];
  sendChannel(id: number, message: unknown): void;
}

declare global {
  // eslint-disable-next-line no-var
  var MurmelixFakeShell: {
    install(options?: { label?: string; commands?: typeof COMMAND_ARGUMENTS }): FakeShell;
    /** Every fault of every shell installed, until taken. */
    faults: string[];
  };
}

export function installFakeShell(label = "recorder"): FakeShell {
  return globalThis.MurmelixFakeShell.install({ label, commands: COMMAND_ARGUMENTS });
}

/** The faults seen since the last call, removed from the list. */
export function takeFakeShellFaults(): string[] {
  return globalThis.MurmelixFakeShell.faults.splice(0);
}

/** The script that gives an injected fake shell the command table (run it before the fake's source). */
export const COMMAND_TABLE_SCRIPT = `globalThis.MurmelixCommands = ${JSON.stringify(COMMAND_ARGUMENTS)};`;

/** The source text of the fake, for injecting into a browser page before its scripts run. */
export const FAKE_SHELL_PATH = new URL("./fake-shell.js", import.meta.url);
