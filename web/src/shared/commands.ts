// Every command a page sends over the shell bridge: its name, the arguments it takes and what it
// answers. `invoke` accepts only what is written here, and the tests' fake shell refuses anything
// else, so a page and the core cannot drift apart on a name or a key unnoticed.
import type { Channel, DialogFilter, EventMessage, EventTarget, UpdateEvent } from "./ipc";

/** The stored settings, key to text; a key never stored is absent. */
export type Settings = Partial<Record<string, string>>;

/** One stored dictation as `get_history` answers it. */
export interface HistoryEntry {
  id: number;
  raw_text: string;
  polished_text: string | null;
  language?: string | null;
  duration_ms?: number | null;
  source_app?: string | null;
  audio_path: string | null;
  created_at: string;
}

export type ModelStatus = "not_downloaded" | "downloading" | "ready";

/** Why the user's clipboard could not be kept whole for a paste. */
export type ClipboardNotKept = "too_large" | "owner_silent";

export interface ModelInfo {
  id: string;
  display_name: string;
  languages: string[];
  size_bytes: number;
  status: ModelStatus;
}

export interface AudioDevice {
  name: string;
}

interface ModelEntry {
  model_id: string;
  model_file: string;
  display_name: string;
  url: string;
  size_bytes: number;
}

export interface ModelsConfig {
  asr: ModelEntry;
  polish: ModelEntry & {
    template_prefix: string;
    template_suffix: string;
    stop_tokens: string[];
    system_prefix: string;
    system_suffix: string;
    context_history_count: number;
  };
}

export type DownloadEvent =
  | { event: "Progress"; data: { downloaded: number; total: number; percent: number } }
  | { event: "Extracting" }
  | { event: "Complete" }
  | { event: "Error"; data: { message: string } };

/** A newer version the updater found; `rid` names it for the download. */
export interface UpdateFound {
  rid: number;
  currentVersion: string;
  version: string;
  date?: string | null;
  body?: string | null;
}

/** Why the core refused a shortcut: its text, and for a known reason its name and the shortcut. */
export interface HotkeyRefusal {
  message: string;
  reason?: string;
  args?: { shortcut: string };
}

type NoArgs = Record<never, never>;
type Command<Args, Answer> = { args: Args; answer: Answer };
/** A window command: on the window named, else on the caller's own. */
type WindowCommand<Answer = null> = Command<{ label?: string }, Answer>;

/** The core's own commands, then the shell's ("plugin:<part>|<command>"). */
export interface Commands {
  get_settings: Command<NoArgs, Settings>;
  set_setting: Command<{ key: string; value: string }, null>;
  get_history: Command<{ limit?: number | null; offset?: number | null }, HistoryEntry[]>;
  /**
   * Answers the new entry's id; null while another program holds the database: the entry is kept
   * with its recording and written as soon as the database is free.
   */
  save_history: Command<
    { rawText: string; polishedText?: string | null; sourceApp?: string | null; audioPath?: string | null },
    number | null
  >;
  delete_history: Command<{ id: number }, null>;
  clear_history: Command<NoArgs, null>;
  /** Answers the new text. */
  retry_history: Command<{ id: number }, string>;
  save_history_audio: Command<{ fileName: string; targetPath: string }, null>;
  get_proper_nouns: Command<NoArgs, string[]>;
  set_proper_nouns: Command<{ nouns: string[] }, null>;
  update_hotkey: Command<{ newHotkey: string }, null>;
  update_paste_hotkey: Command<{ newPasteHotkey: string }, null>;
  reset_hotkey_state: Command<NoArgs, null>;
  /**
   * Tries the shortcuts waiting for their keys again, then answers, for each one, null while it is
   * in force (or disabled), else why it is not: the core's text, and for a known reason its name
   * and the shortcut it concerns (as in a refusal of update_hotkey).
   */
  get_hotkey_status: Command<
    NoArgs,
    {
      hotkey: HotkeyRefusal | null;
      paste_hotkey: HotkeyRefusal | null;
      // In force on another key than the one it was set on; absent while it is not.
      hotkey_moved?: HotkeyRefusal;
      paste_hotkey_moved?: HotkeyRefusal;
    }
  >;
  /**
   * While a capture waits for a chord in the calling window, which has the keyboard: the
   * program's own shortcuts let go of their keys, so the page hears them too. They come back on
   * resume_shortcuts, with the next update, or when the window loses the focus. Meanwhile a chord
   * that another program's grab took is told to that window as "shortcut:taken" (a TakenChord).
   */
  pause_shortcuts: Command<NoArgs, null>;
  resume_shortcuts: Command<NoArgs, null>;
  /**
   * The name a shortcut gives the key a key event calls `code` ("Digit5"), as the keyboard's
   * layout has it without Shift or AltGr ("5"); null for a key no shortcut can name.
   */
  get_key_name: Command<{ code: string }, string | null>;
  show_recorder: Command<NoArgs, null>;
  hide_recorder: Command<NoArgs, null>;
  resize_recorder: Command<{ height: number }, null>;
  get_platform_key: Command<NoArgs, string>;
  get_frontmost_app: Command<NoArgs, string>;
  open_microphone_settings: Command<NoArgs, null>;
  open_accessibility_settings: Command<NoArgs, null>;
  update_tray_language: Command<
    {
      settingsText: string;
      historyText: string;
      accountText: string;
      aboutText: string;
      checkUpdatesText: string;
      quitText: string;
    },
    null
  >;
  /**
   * Answers once it is known whether the application in front took the clipboard's text: true,
   * false when it did not ask for it in time or no keystroke went out (keys still held), null when
   * another program took the clipboard (whatever the application got, the clipboard is that
   * program's now).
   */
  simulate_paste: Command<NoArgs, boolean | null>;
  /** Ends the last keystroke's wait for its application now: simulate_paste answers false. */
  /**
   * A paste begins: the core keeps the user's clipboard, whole, and puts the text in its place;
   * answers once the text is on the clipboard, refuses when it could not be put there. Null when
   * the user's clipboard was kept whole, else why not: it was too large, or its owner did not
   * hand it all over in time.
   */
  put_paste_text: Command<{ text: string }, ClipboardNotKept | null>;
  /**
   * The paste is over: the core gives the user's clipboard back once the keystroke has been
   * delivered (it does so by itself too), at once when no keystroke is on its way.
   */
  restore_clipboard: Command<NoArgs, null>;
  check_microphone_permission: Command<NoArgs, string>;
  check_accessibility_permission: Command<NoArgs, boolean>;
  load_asr_model: Command<{ modelType: string }, null>;
  start_recording: Command<NoArgs, null>;
  stop_recording: Command<NoArgs, null>;
  cancel_recording: Command<NoArgs, null>;
  start_recording_stream: Command<NoArgs, null>;
  set_dictate_options: Command<{ polishPreset: string; translateTo?: string | null }, null>;
  list_audio_devices: Command<NoArgs, AudioDevice[]>;
  get_models_config: Command<NoArgs, ModelsConfig>;
  get_available_models: Command<NoArgs, ModelInfo[]>;
  get_model_status: Command<{ modelId: string }, ModelStatus>;
  /** Answers once the last progress message has been sent. */
  download_model: Command<{ modelId: string; onProgress: Channel<DownloadEvent> }, null>;
  polish_text: Command<{ text: string; translateTo?: string | null; polishPreset?: string | null }, string>;
  load_polish_model: Command<NoArgs, null>;
  write_prompt_file: Command<{ key: string; content: string }, null>;
  get_prompts_version: Command<NoArgs, string | null>;

  // A listener's channel carries the messages of any payload.
  "plugin:event|listen": Command<{ event: string; target: EventTarget; handler: Channel<EventMessage<never>> }, number>;
  "plugin:event|unlisten": Command<{ event: string; eventId: number }, null>;
  "plugin:event|emit": Command<{ event: string; payload: unknown }, null>;
  "plugin:event|emit_to": Command<{ target: EventTarget; event: string; payload: unknown }, null>;
  "plugin:window|show": WindowCommand;
  "plugin:window|hide": WindowCommand;
  "plugin:window|minimize": WindowCommand;
  "plugin:window|maximize": WindowCommand;
  "plugin:window|unmaximize": WindowCommand;
  "plugin:window|center": WindowCommand;
  "plugin:window|set_focus": WindowCommand;
  "plugin:window|start_dragging": WindowCommand;
  "plugin:window|close": WindowCommand;
  "plugin:window|is_maximized": WindowCommand<boolean>;
  "plugin:window|is_visible": WindowCommand<boolean>;
  "plugin:window|set_focusable": Command<{ label?: string; value: boolean }, null>;
  "plugin:clipboard-manager|read_text": Command<NoArgs, string>;
  "plugin:clipboard-manager|write_text": Command<{ text: string }, null>;
  "plugin:dialog|save": Command<{ options: { defaultPath?: string; filters?: DialogFilter[] } }, string | null>;
  "plugin:dialog|open": Command<{ options: Record<string, unknown> }, string | string[] | null>;
  "plugin:dialog|message": Command<{ message: string; title?: string; kind?: string }, null>;
  "plugin:opener|open_url": Command<{ url: string }, null>;
  "plugin:autostart|is_enabled": Command<NoArgs, boolean>;
  "plugin:autostart|enable": Command<NoArgs, null>;
  "plugin:autostart|disable": Command<NoArgs, null>;
  "plugin:app|version": Command<NoArgs, string>;
  "plugin:process|restart": Command<NoArgs, null>;
  "plugin:process|exit": Command<{ code: number }, null>;
  "plugin:updater|check": Command<NoArgs, UpdateFound | null>;
  "plugin:updater|download_and_install": Command<{ rid: number; onEvent: Channel<UpdateEvent> }, null>;
}

export type CommandName = keyof Commands;
export type ArgsOf<C extends CommandName> = Commands[C]["args"];
export type AnswerOf<C extends CommandName> = Commands[C]["answer"];
/** The arguments after the name: none, an optional object when every key may be left out, else the object. */
export type CallArgs<C extends CommandName> = [keyof ArgsOf<C>] extends [never]
  ? []
  : NoArgs extends ArgsOf<C>
    ? [args?: ArgsOf<C>]
    : [args: ArgsOf<C>];

export type ArgKeys<A> = [keyof A] extends [never]
  ? Record<string, never>
  : { readonly [K in keyof A]-?: undefined extends A[K] ? "optional" : "required" };

/**
 * The same table at run time: each command's argument keys and whether each must be given. The
 * core's block (between the marks) is read by the build's test that compares it with the core's
 * own command table.
 */
export const COMMAND_ARGUMENTS = {
  // core commands: begin
  get_settings: {},
  set_setting: { key: "required", value: "required" },
  get_history: { limit: "optional", offset: "optional" },
  save_history: { rawText: "required", polishedText: "optional", sourceApp: "optional", audioPath: "optional" },
  delete_history: { id: "required" },
  clear_history: {},
  retry_history: { id: "required" },
  save_history_audio: { fileName: "required", targetPath: "required" },
  get_proper_nouns: {},
  set_proper_nouns: { nouns: "required" },
  update_hotkey: { newHotkey: "required" },
  update_paste_hotkey: { newPasteHotkey: "required" },
  reset_hotkey_state: {},
  get_hotkey_status: {},
  pause_shortcuts: {},
  resume_shortcuts: {},
  get_key_name: { code: "required" },
  show_recorder: {},
  hide_recorder: {},
  resize_recorder: { height: "required" },
  get_platform_key: {},
  get_frontmost_app: {},
  open_microphone_settings: {},
  open_accessibility_settings: {},
  update_tray_language: {
    settingsText: "required",
    historyText: "required",
    accountText: "required",
    aboutText: "required",
    checkUpdatesText: "required",
    quitText: "required",
  },
  simulate_paste: {},
  put_paste_text: { text: "required" },
  restore_clipboard: {},
  check_microphone_permission: {},
  check_accessibility_permission: {},
  load_asr_model: { modelType: "required" },
  start_recording: {},
  stop_recording: {},
  cancel_recording: {},
  start_recording_stream: {},
  set_dictate_options: { polishPreset: "required", translateTo: "optional" },
  list_audio_devices: {},
  get_models_config: {},
  get_available_models: {},
  get_model_status: { modelId: "required" },
  download_model: { modelId: "required", onProgress: "required" },
  polish_text: { text: "required", translateTo: "optional", polishPreset: "optional" },
  load_polish_model: {},
  write_prompt_file: { key: "required", content: "required" },
  get_prompts_version: {},
  // core commands: end

  "plugin:event|listen": { event: "required", target: "required", handler: "required" },
  "plugin:event|unlisten": { event: "required", eventId: "required" },
  "plugin:event|emit": { event: "required", payload: "optional" },
  "plugin:event|emit_to": { target: "required", event: "required", payload: "optional" },
  "plugin:window|show": { label: "optional" },
  "plugin:window|hide": { label: "optional" },
  "plugin:window|minimize": { label: "optional" },
  "plugin:window|maximize": { label: "optional" },
  "plugin:window|unmaximize": { label: "optional" },
  "plugin:window|center": { label: "optional" },
  "plugin:window|set_focus": { label: "optional" },
  "plugin:window|start_dragging": { label: "optional" },
  "plugin:window|close": { label: "optional" },
  "plugin:window|is_maximized": { label: "optional" },
  "plugin:window|is_visible": { label: "optional" },
  "plugin:window|set_focusable": { label: "optional", value: "required" },
  "plugin:clipboard-manager|read_text": {},
  "plugin:clipboard-manager|write_text": { text: "required" },
  "plugin:dialog|save": { options: "required" },
  "plugin:dialog|open": { options: "required" },
  "plugin:dialog|message": { message: "required", title: "optional", kind: "optional" },
  "plugin:opener|open_url": { url: "required" },
  "plugin:autostart|is_enabled": {},
  "plugin:autostart|enable": {},
  "plugin:autostart|disable": {},
  "plugin:app|version": {},
  "plugin:process|restart": {},
  "plugin:process|exit": { code: "required" },
  "plugin:updater|check": {},
  "plugin:updater|download_and_install": { rid: "required", onEvent: "required" },
} as const satisfies { [C in CommandName]: ArgKeys<ArgsOf<C>> };
