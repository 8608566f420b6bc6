// Page side of the shell bridge. The shell injects `__MURMELIX_IPC__` before any page script
// runs; everything here is JSON text over its `post` and `onMessage`.
import type { AnswerOf, CallArgs, CommandName } from "./commands";

export interface Transport {
  label: string;
  /** Sends one message; resolves with the shell's reply text to it. */
  post(message: string): PromiseLike<string>;
  /** Takes the shell's channel messages. */
  onMessage: null | ((message: string) => void);
}

declare global {
  // eslint-disable-next-line no-var
  var __MURMELIX_IPC__: Transport | undefined;
}

type Reply = { kind?: string; id?: unknown; ok?: boolean; value?: unknown };

const channels = new Map<number, (message: unknown) => void>();
let nextInvokeId = 1;
let nextChannelId = 1;
let bound: Transport | null = null;

function receive(text: string): void {
  let message: { kind?: string; id?: number; message?: unknown };
  try {
    message = JSON.parse(text);
  } catch {
    console.error("[ipc] unreadable message from the shell");
    return;
  }
  if (message.kind === "channel" && typeof message.id === "number") {
    channels.get(message.id)?.(message.message);
  }
}

/**
 * Settles call `id` by the shell's reply text to its message. A refusal rejects even without the
 * call's id (the shell could not read the message); a value only comes with it.
 */
function settle(id: number, text: string, resolve: (value: unknown) => void, reject: (reason: unknown) => void) {
  let reply: Reply | null = null;
  try {
    reply = JSON.parse(text);
  } catch {
    // not a reply at all
  }
  if (reply?.kind !== "reply") reject(new Error("the shell's reply could not be read"));
  else if (reply.ok === false) reject(reply.value);
  else if (reply.ok === true && reply.id === id) resolve(reply.value ?? null);
  else reject(new Error("the shell's reply did not name the call"));
}

function transport(): Transport {
  const t = globalThis.__MURMELIX_IPC__;
  if (!t) throw new Error("the shell bridge is missing");
  if (bound !== t || t.onMessage !== receive) {
    t.onMessage = receive;
    bound = t;
  }
  return t;
}

/** The label of the window this page runs in ("settings" or "recorder"). */
export function currentLabel(): string {
  return transport().label;
}

/** One command call; resolves with its answer, rejects with the refusal as given. */
export function invoke<C extends CommandName>(cmd: C, ...args: CallArgs<C>): Promise<AnswerOf<C>> {
  return send(cmd, args[0] ?? {}) as Promise<AnswerOf<C>>;
}

/** Resolves with the value (null when none), rejects with the refusal as given. */
function send(cmd: string, args: object): Promise<unknown> {
  return new Promise<unknown>((resolve, reject) => {
    const id = nextInvokeId++;
    let reply: PromiseLike<string>;
    try {
      reply = transport().post(JSON.stringify({ kind: "invoke", id, cmd, args }));
    } catch (e) {
      reject(e);
      return;
    }
    Promise.resolve(reply).then((text) => settle(id, String(text), resolve, reject), reject);
  });
}

/** A channel the shell can send messages on; pass it as an argument value. */
export class Channel<T = unknown> {
  readonly id: number;
  onmessage: (message: T) => void;

  constructor(onMessage: (message: T) => void = () => {}) {
    this.id = nextChannelId++;
    this.onmessage = onMessage;
    channels.set(this.id, (m) => this.onmessage(m as T));
  }

  close(): void {
    channels.delete(this.id);
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

export function channel<T = unknown>(onMessage: (message: T) => void): Channel<T> {
  return new Channel<T>(onMessage);
}

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventTarget = { kind: "Any" } | { kind: "WebviewWindow"; label: string };
export type UnlistenFn = () => void;

/** Listens to a core event; resolves once the shell has registered the listener. */
export async function listen<T = unknown>(
  event: string,
  handler: (message: EventMessage<T>) => void,
  target: EventTarget = { kind: "Any" },
): Promise<UnlistenFn> {
  const ch = new Channel<EventMessage<T>>(handler);
  let eventId: number;
  try {
    eventId = await invoke("plugin:event|listen", { event, target, handler: ch });
  } catch (e) {
    ch.close();
    throw e;
  }
  let removed = false;
  return () => {
    if (removed) return;
    removed = true;
    ch.close();
    invoke("plugin:event|unlisten", { event, eventId }).catch(() => {});
  };
}

/**
 * Listens until the returned function is called. Registration is asynchronous: one that completes
 * after the call is removed at once, and nothing is delivered after it.
 */
export function listenUntilStopped<T = unknown>(
  event: string,
  handler: (payload: T) => void,
  onError: (error: unknown) => void = () => {},
): () => void {
  let stopped = false;
  let unlisten: UnlistenFn | null = null;
  listen<T>(event, (m) => {
    if (!stopped) handler(m.payload);
  }).then((u) => {
    if (stopped) u();
    else unlisten = u;
  }, onError);
  return () => {
    stopped = true;
    unlisten?.();
    unlisten = null;
  };
}

export function emit(event: string, payload?: unknown): Promise<null> {
  return invoke("plugin:event|emit", { event, payload: payload ?? null });
}

export function emitTo(label: string, event: string, payload?: unknown): Promise<null> {
  return invoke("plugin:event|emit_to", {
    target: { kind: "WebviewWindow", label },
    event,
    payload: payload ?? null,
  });
}

/** Operations on a window (this page's own by default). */
export function windowOps(label?: string) {
  const args = () => ({ label: label ?? currentLabel() });
  return {
    show: () => invoke("plugin:window|show", args()),
    hide: () => invoke("plugin:window|hide", args()),
    minimize: () => invoke("plugin:window|minimize", args()),
    maximize: () => invoke("plugin:window|maximize", args()),
    unmaximize: () => invoke("plugin:window|unmaximize", args()),
    center: () => invoke("plugin:window|center", args()),
    setFocus: () => invoke("plugin:window|set_focus", args()),
    startDragging: () => invoke("plugin:window|start_dragging", args()),
    close: () => invoke("plugin:window|close", args()),
    isMaximized: () => invoke("plugin:window|is_maximized", args()),
    isVisible: () => invoke("plugin:window|is_visible", args()),
  };
}

/** The clipboard's text; rejects when it holds no text. */
export function readClipboardText(): Promise<string> {
  return invoke("plugin:clipboard-manager|read_text");
}

export function writeClipboardText(text: string): Promise<null> {
  return invoke("plugin:clipboard-manager|write_text", { text });
}

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export function saveDialog(options: { defaultPath?: string; filters?: DialogFilter[] } = {}) {
  return invoke("plugin:dialog|save", { options });
}

export function openDialog(options: Record<string, unknown> = {}) {
  return invoke("plugin:dialog|open", { options });
}

export function messageDialog(message: string, options: { title?: string; kind?: string } = {}) {
  return invoke("plugin:dialog|message", { message, ...options });
}

export function openUrl(url: string): Promise<null> {
  return invoke("plugin:opener|open_url", { url });
}

export const autostart = {
  isEnabled: () => invoke("plugin:autostart|is_enabled"),
  enable: () => invoke("plugin:autostart|enable"),
  disable: () => invoke("plugin:autostart|disable"),
};

export function getVersion(): Promise<string> {
  return invoke("plugin:app|version");
}

export function relaunch(): Promise<null> {
  return invoke("plugin:process|restart");
}

export function exitProcess(code = 0): Promise<null> {
  return invoke("plugin:process|exit", { code });
}

export type UpdateEvent =
  | { event: "Started"; data: { contentLength?: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

export interface Update {
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
  downloadAndInstall(onEvent?: (event: UpdateEvent) => void): Promise<void>;
}

/** Asks the updater for a newer version; null when there is none. */
export async function checkUpdate(): Promise<Update | null> {
  const found = await invoke("plugin:updater|check");
  if (!found) return null;
  const { rid, ...info } = found;
  return {
    ...info,
    async downloadAndInstall(onEvent) {
      const ch = new Channel<UpdateEvent>((e) => onEvent?.(e));
      try {
        await invoke("plugin:updater|download_and_install", { rid, onEvent: ch });
      } finally {
        ch.close();
      }
    },
  };
}
