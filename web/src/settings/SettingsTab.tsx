// Shortcuts, languages, input device, permissions and launch at login; every change is stored
// at once.
import { useCallback, useEffect, useRef, useState, type ReactNode } from "react";
import { t, useLanguageListener } from "../shared/i18n";
import type { TranslationKey } from "../shared/translations";
import { invoke, listenUntilStopped } from "../shared/ipc";
import { profileOf } from "./auth";
import { INTERFACE_LANGUAGES } from "./languages";
import {
  accessibilityGranted,
  checkPermissions,
  deviceChoices,
  microphoneGranted,
  readLaunchAtLogin,
  settingOr,
  toggleLaunchAtLogin,
  useSettings,
  type Permissions,
} from "./settingsTab";
import { captureShortcut, cutShort, DEFAULT_HOTKEY, DICTATION_RULE, PASTE_RULE } from "./shortcut";
import { CapsHeading } from "./CapsHeading";
import { listenForTakenChords, takenWords } from "./chordTaken";
import { useIsMac } from "./platform";
import { ShortcutCapture } from "./ShortcutCapture";
import {
  applyShortcut,
  refusalWords,
  shortcutRefusal,
  type ShortcutKind,
  type ShortcutRefusal,
} from "./shortcutRegistration";
import { VoiceLanguageSelect } from "./VoiceLanguageSelect";

const SELECT =
  "rounded-[0.5rem] border border-[#e0d8ce] bg-white px-3 py-1.5 text-sm text-[#3d3529] disabled:opacity-50";

export function SettingsSection({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="mt-8">
      <CapsHeading
        level="h2"
        className="border-b border-[#e0d8ce] pb-2 text-xs font-semibold tracking-wider text-[#5a5044]"
      >
        {title}
      </CapsHeading>
      <div className="mt-4 flex flex-col gap-4">{children}</div>
    </section>
  );
}

export function SettingRow({
  label,
  description,
  error,
  children,
}: {
  label: string;
  description?: string;
  /** Refusals shown right under the control they concern, across the row's width, a line each. */
  error?: string | string[] | null;
  children: ReactNode;
}) {
  const lines = (Array.isArray(error) ? error : [error]).filter((line): line is string => !!line);
  return (
    <div data-setting-row="">
      <div className="flex items-center justify-between gap-4">
        <div className="min-w-0">
          <div className="text-sm font-medium text-[#3d3529]">{label}</div>
          {description && <div className="text-xs text-[#a09080]">{description}</div>}
        </div>
        <div className="shrink-0">{children}</div>
      </div>
      {lines.length > 0 && (
        <div
          role="alert"
          data-testid="setting-error"
          className="mt-1 text-right text-xs text-red-600 [overflow-wrap:anywhere]"
        >
          {lines.length === 1 ? lines[0] : lines.map((line, i) => <div key={i}>{line}</div>)}
        </div>
      )}
    </div>
  );
}

export function PermissionRow({
  title,
  description,
  granted,
  onRequest,
}: {
  title: string;
  description: string;
  granted: boolean;
  onRequest: () => void;
}) {
  return (
    <div
      className={`flex items-center justify-between gap-4 ${granted ? "" : "cursor-pointer"}`}
      onClick={() => !granted && onRequest()}
    >
      <div className="min-w-0">
        <div className="text-sm font-medium text-[#3d3529]">{title}</div>
        <div className="text-xs text-[#a09080]">{description}</div>
      </div>
      <span className={`shrink-0 text-xs font-medium ${granted ? "text-green-600" : "text-indigo-600"}`}>
        {granted ? t("permission.allowed") : t("permission.grant")}
      </span>
    </div>
  );
}

type Capture = ShortcutKind | null;
// A refused capture: the core's text, or the page's own words for a key it could not name.
type Refusal = { core: ShortcutRefusal } | { page: TranslationKey };

// At most three lines of the tab's width.
const REFUSAL_CHARS = 120;

const SHOWN_WHEN_MISSING: Record<ShortcutKind, string> = {
  hotkey: DEFAULT_HOTKEY,
  paste_hotkey: "CmdOrCtrl+Shift+V",
};

export function SettingsTab() {
  // The tab's settings read applies the interface language; the tab itself only listens.
  const { changeLanguage } = useLanguageListener();
  const { settings, saving, update } = useSettings();
  const { isSignedIn } = profileOf(settings);
  const [capturing, setCapturing] = useState<Capture>(null);
  // A chord pressed in the capture that another program holds, while the capture listens on.
  const [taken, setTaken] = useState<Partial<Record<ShortcutKind, string>>>({});
  const mac = useIsMac();
  const [refusals, setRefusals] = useState<Partial<Record<ShortcutKind, Refusal>>>({});
  // Why a stored shortcut is not in force (refused at start, its key gone or held by another
  // program), as the core says; read again whenever that may have changed.
  const [notInForce, setNotInForce] = useState<Partial<Record<ShortcutKind, ShortcutRefusal | null>>>({});
  // A shortcut in force on another key than the one it was set on: it followed its label to
  // the layout or group in use now.
  const [moved, setMoved] = useState<Partial<Record<ShortcutKind, ShortcutRefusal | null>>>({});
  const [devices, setDevices] = useState<{ name: string }[]>([]);
  const [permissions, setPermissions] = useState<Permissions>({ microphone: "unknown", accessibility: null });
  const [launchAtLogin, setLaunchAtLogin] = useState(false);
  const stopCapture = useRef<(() => void) | null>(null);

  const readHotkeyStatus = useCallback(() => {
    invoke("get_hotkey_status").then(
      (status) => {
        setNotInForce({
          hotkey: status?.hotkey ? shortcutRefusal(status.hotkey) : null,
          paste_hotkey: status?.paste_hotkey ? shortcutRefusal(status.paste_hotkey) : null,
        });
        setMoved({
          hotkey: status?.hotkey_moved ? shortcutRefusal(status.hotkey_moved) : null,
          paste_hotkey: status?.paste_hotkey_moved ? shortcutRefusal(status.paste_hotkey_moved) : null,
        });
      },
      (e) => console.error("get_hotkey_status failed:", e),
    );
  }, []);

  const recheck = useCallback(() => {
    void checkPermissions().then(setPermissions);
    readHotkeyStatus();
  }, [readHotkeyStatus]);

  useEffect(() => {
    invoke("list_audio_devices").then(
      (list) => setDevices(Array.isArray(list) ? list : []),
      (e) => console.error("list_audio_devices failed:", e),
    );
    void readLaunchAtLogin().then(setLaunchAtLogin);
    recheck();
    window.addEventListener("focus", recheck);
    const onShown = () => document.visibilityState === "visible" && readHotkeyStatus();
    document.addEventListener("visibilitychange", onShown);
    const stopListening = listenUntilStopped("accessibility:reset-needed", recheck);
    const stopHotkeys = listenUntilStopped("hotkeys:changed", readHotkeyStatus);
    return () => {
      window.removeEventListener("focus", recheck);
      document.removeEventListener("visibilitychange", onShown);
      stopListening();
      stopHotkeys();
      // A capture still listening must not store a shortcut once the tab is gone.
      stopCapture.current?.();
      stopCapture.current = null;
    };
  }, [recheck, readHotkeyStatus]);

  const shortcut = (kind: ShortcutKind) => settingOr(settings, kind, SHOWN_WHEN_MISSING[kind]);

  const storeShortcut = (kind: ShortcutKind, accelerator: string) => {
    setRefusals((r) => ({ ...r, [kind]: undefined }));
    void applyShortcut(kind, accelerator, update).then((refusal) => {
      // A success in either field may have settled the other's refusal ("… is already the
      // dictation shortcut"); what still holds, the core says anew.
      setRefusals(refusal === null ? {} : (r) => ({ ...r, [kind]: { core: refusal } }));
      readHotkeyStatus();
    });
  };

  const startCapture = (kind: ShortcutKind, openedBy?: Event) => {
    stopCapture.current?.();
    setCapturing(kind);
    const rule = kind === "hotkey" ? DICTATION_RULE : PASTE_RULE;
    const stopHearing = listenForTakenChords(rule, (accelerator) => setTaken({ [kind]: accelerator }));
    const ended = () => {
      stopHearing();
      setTaken({});
      stopCapture.current = null;
      setCapturing(null);
    };
    const stop = captureShortcut(
      rule,
      (accelerator) => {
        ended();
        storeShortcut(kind, accelerator);
      },
      {
        openedBy,
        onCancel: ended,
        onRefused: (why) => {
          ended();
          setRefusals((r) => ({ ...r, [kind]: { page: why } }));
        },
      },
    );
    stopCapture.current = () => {
      stop();
      ended();
    };
  };

  // A refused capture, and why the shortcut shown is not in force (its key gone with the
  // layout, say), each on a line of its own: the one says the user's shortcut was not set, the
  // other that the one shown does not work now. The core's texts carry the refused value, which
  // may be any length.
  const refusal = (kind: ShortcutKind) => {
    const takenChord = capturing === kind ? taken[kind] : undefined;
    const refused = refusals[kind];
    const inForce = notInForce[kind];
    const whys = new Map<string, string>();
    if (refused) whys.set("page" in refused ? t(refused.page) : refusalWords(refused.core), t("keyboard.refused"));
    if (inForce && !whys.has(refusalWords(inForce))) whys.set(refusalWords(inForce), t("keyboard.not_working"));
    const lines = [...whys].map(([why, said]) => `${said} ${cutShort(why, REFUSAL_CHARS)}`);
    const elsewhere = moved[kind];
    if (elsewhere) lines.push(cutShort(refusalWords(elsewhere), REFUSAL_CHARS));
    return takenChord ? [takenWords(takenChord, mac), ...lines] : lines;
  };

  const interfaceLanguage = settingOr(settings, "interface_language", "en");
  const device = settingOr(settings, "audio_device", "default");
  const deviceNames = deviceChoices(devices);

  return (
    <div className="p-8">
      <h1 className="text-lg font-semibold text-[#3d3529]">{t("settings.title")}</h1>
      <p className="mt-1 text-sm text-[#8a7e72]">{t("settings.description")}</p>

      <SettingsSection title={t("keyboard.title")}>
        <SettingRow label={t("keyboard.hotkey")} description={t("keyboard.hotkey.desc")} error={refusal("hotkey")}>
          <ShortcutCapture
            hotkey={shortcut("hotkey")}
            recording={capturing === "hotkey"}
            disabled={saving}
            recordingLabel={t("keyboard.press")}
            emptyLabel={t("keyboard.empty")}
            onClick={(openedBy) => startCapture("hotkey", openedBy)}
            onClear={() => storeShortcut("hotkey", "")}
          />
        </SettingRow>
        <SettingRow
          label={t("keyboard.paste_hotkey")}
          description={t("keyboard.paste_hotkey.desc")}
          error={refusal("paste_hotkey")}
        >
          <ShortcutCapture
            hotkey={shortcut("paste_hotkey")}
            recording={capturing === "paste_hotkey"}
            disabled={saving}
            recordingLabel={t("keyboard.press")}
            emptyLabel={t("keyboard.empty")}
            onClick={(openedBy) => startCapture("paste_hotkey", openedBy)}
            onClear={() => storeShortcut("paste_hotkey", "")}
          />
        </SettingRow>
      </SettingsSection>

      <SettingsSection title={t("language.title")}>
        <SettingRow label={t("language.voice_input")} description={t("language.voice_input.desc")}>
          <VoiceLanguageSelect
            value={settingOr(settings, "language", "")}
            onChange={(code) => void update("language", code)}
            disabled={saving}
            placeholder={t("language.voice_input.select")}
          />
        </SettingRow>
        <SettingRow label={t("language.interface")} description={t("language.interface.desc")}>
          <select
            aria-label={t("language.interface")}
            value={interfaceLanguage}
            disabled={saving}
            onChange={(e) => {
              const code = e.target.value;
              void update("interface_language", code);
              changeLanguage(code);
            }}
            className={SELECT}
          >
            {INTERFACE_LANGUAGES.map((l) => (
              <option key={l.code} value={l.code}>
                {l.label}
              </option>
            ))}
          </select>
        </SettingRow>
      </SettingsSection>

      {!isSignedIn && (
        <div className="mt-6 flex items-start gap-2 rounded-[0.5rem] border border-amber-200 bg-amber-50 px-3 py-2 text-xs text-amber-800">
          <span>⚠</span>
          <span>{t("settings.signin_warning")}</span>
        </div>
      )}

      <SettingsSection title={t("permission.title")}>
        <SettingRow label={t("audio.input")} description={t("audio.input.desc")}>
          <select
            aria-label={t("audio.input")}
            value={deviceNames.includes(device) ? device : "default"}
            disabled={saving}
            onChange={(e) => void update("audio_device", e.target.value)}
            className={`${SELECT} max-w-[280px] truncate`}
          >
            <option value="default">{t("audio.default")}</option>
            {deviceNames.map((name) => (
              <option key={name} value={name}>
                {name}
              </option>
            ))}
          </select>
        </SettingRow>
        <PermissionRow
          title={t("permission.mic.title")}
          description={t("permission.mic.desc")}
          granted={microphoneGranted(permissions)}
          onRequest={() => void invoke("open_microphone_settings").catch(() => {})}
        />
        <PermissionRow
          title={t("permission.ax.title")}
          description={t("permission.ax.desc")}
          granted={accessibilityGranted(permissions)}
          onRequest={() => void invoke("open_accessibility_settings").catch(() => {})}
        />
      </SettingsSection>

      <SettingsSection title={t("startup.title")}>
        <SettingRow label={t("startup.launch_at_login")} description={t("startup.launch_at_login.desc")}>
          <button
            type="button"
            role="switch"
            aria-checked={launchAtLogin}
            aria-label={t("startup.launch_at_login")}
            onClick={() => void toggleLaunchAtLogin(launchAtLogin, setLaunchAtLogin)}
            className={`relative inline-flex h-[24px] w-[44px] items-center rounded-full transition-colors ${
              launchAtLogin ? "bg-[#3d3529]" : "bg-[#d0c8be]"
            }`}
          >
            <span
              className={`inline-block h-[16px] w-[16px] rounded-full bg-white transition-transform ${
                launchAtLogin ? "translate-x-[24px]" : "translate-x-[4px]"
              }`}
            />
          </button>
        </SettingRow>
      </SettingsSection>
    </div>
  );
}
