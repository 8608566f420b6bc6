// The settings tab's data: its copy of the settings map, permission answers, launch at login.
import { useCallback, useEffect, useState } from "react";
import { applyStoredLanguage } from "../shared/i18n";
import type { Settings } from "../shared/commands";
import { autostart, invoke } from "../shared/ipc";
import { authListeners } from "./auth";

/**
 * The tab's one read of the settings per opening: the map also carries the interface language
 * and the sign-in state, so the tab asks for neither again. A sign-in or sign-out elsewhere in
 * the window reads the map anew.
 */
export function useSettings() {
  const [settings, setSettings] = useState<Settings>({});
  const [saving, setSaving] = useState(false);
  const reload = useCallback(async () => {
    try {
      const map = await invoke("get_settings");
      setSettings(map ?? {});
      applyStoredLanguage(map);
    } catch (e) {
      console.error("get_settings failed:", e);
    }
  }, []);
  const update = useCallback(async (key: string, value: string) => {
    setSaving(true);
    try {
      await invoke("set_setting", { key, value });
      setSettings((old) => ({ ...old, [key]: value }));
    } catch (e) {
      console.error(`set_setting ${key} failed:`, e);
    } finally {
      setSaving(false);
    }
  }, []);
  useEffect(() => {
    authListeners.add(reload);
    void reload();
    return () => void authListeners.delete(reload);
  }, [reload]);
  return { settings, saving, update, reload };
}

/** A stored value, or the fallback only when the key is missing (a stored "" stays ""). */
export function settingOr(settings: Settings, key: string, fallback: string): string {
  const value = settings[key];
  return typeof value === "string" ? value : fallback;
}

/**
 * The device names a microphone drop-down lists after its first entry, which is the system's
 * default device ("default"). The audio system lists that device by the same name, and the
 * same choice must not be offered twice; nor any other name twice.
 */
export function deviceChoices(devices: readonly { name: string }[]): string[] {
  return [...new Set(devices.map((d) => d.name))].filter((name) => name !== "default");
}

export interface Permissions {
  microphone: string;
  accessibility: boolean | null;
}

/** Both checks together; a failed check counts as allowed. */
export async function checkPermissions(): Promise<Permissions> {
  const [microphone, accessibility] = await Promise.all([
    invoke("check_microphone_permission").catch(() => "unknown"),
    invoke("check_accessibility_permission").catch(() => null),
  ]);
  return { microphone, accessibility };
}

export const microphoneGranted = (p: Permissions) => p.microphone !== "denied";
export const accessibilityGranted = (p: Permissions) => p.accessibility !== false;

export function readLaunchAtLogin(): Promise<boolean> {
  return autostart.isEnabled().then(
    (on) => on === true,
    () => false,
  );
}

/** Flips the switch at once; a refusal of the shell puts it back. */
export async function toggleLaunchAtLogin(current: boolean, setOn: (on: boolean) => void): Promise<void> {
  const next = !current;
  setOn(next);
  try {
    if (next) await autostart.enable();
    else await autostart.disable();
  } catch (e) {
    console.error("toggle autostart failed:", e);
    setOn(current);
  }
}
